# The two commands: `make demo` and `make check`. Both install what they need first.
# Further targets: fuzz, soak, bench, package, artifact, swu, raucb (each installs its own needs).
BUILD ?= build
JOBS ?= $(shell nproc)

PACKAGES_BUILD := cmake make g++ pkg-config libgtest-dev libgmock-dev libssl-dev libdbus-1-dev util-linux
# mender-client and mender-artifact: the Mender Update Module's tests run the real client.
# modemmanager, dbus (dbus-daemon, dbus-send) and polkitd: the tests of keeping ModemManager off the
# modem run the real daemon on a private bus.
# swupdate, cpio, openssl: the SWUpdate handler's tests build signed .swu images and run swupdate -i.
# rauc, squashfs-tools, dbus-daemon, dbus-bin: the RAUC hook's tests build bundles and run the RAUC
# service on a private bus. Services of these packages are neither started nor enabled (deps.sh).
PACKAGES_SWU := swupdate cpio openssl
PACKAGES_RAUCB := rauc squashfs-tools openssl
PACKAGES_CHECK := $(PACKAGES_BUILD) lrzsz mender-client mender-artifact modemmanager dbus polkitd \
                  $(PACKAGES_SWU) $(PACKAGES_RAUCB) dbus-daemon dbus-bin

.PHONY: demo check build deps-build deps-check check-unit check-slow check-sanitize check-fuzz check-aarch64 check-armhf \
        fuzz fuzz-build soak bench package artifact swu raucb

demo: deps-build build
	scripts/demo.sh $(BUILD)

# The packages take about 3 minutes more (three builds without the tests, lintian), so check builds
# and proves them too; the whole check took 22 minutes on 2 cores from a fresh clone.
check: deps-check check-unit check-sanitize check-fuzz check-aarch64 check-armhf package

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

deps-build:
	scripts/deps.sh $(PACKAGES_BUILD)

deps-check:
	scripts/deps.sh $(PACKAGES_CHECK)

check-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE slow

# The end-to-end cases with the real 120 s restart watch (a few minutes; not part of check).
check-slow: deps-check build
	cd $(BUILD) && ctest --output-on-failure -L slow

# --- filled in by the reliability work ---
# Sanitizer build of everything (ASan + UBSan) and the whole test suite run in it.
ASAN_BUILD ?= build-asan
SANITIZER_ENV := ASAN_OPTIONS=abort_on_error=0:detect_leaks=1:strict_string_checks=1 \
                 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# libFuzzer targets, built with clang into their own tree.
FUZZ_BUILD ?= build-fuzz
FUZZ_TARGETS := fuzz_read_until fuzz_xmodem_receive fuzz_package_inputs
FUZZ_SECONDS ?= 60
FUZZ_CHECK_SECONDS ?= 8
PACKAGES_FUZZ := clang libclang-rt-14-dev
# Soak: many simulated updates with randomised faults.
SOAK_RUNS ?= 500
SOAK_SEED ?= 1
SOAK_JOBS ?= 4
PACKAGES_SOAK := python3 util-linux

check-sanitize: deps-check
	cmake -S . -B $(ASAN_BUILD) -DMF_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) -LE slow

fuzz-build:
	scripts/deps.sh $(PACKAGES_FUZZ)
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DMF_FUZZ=ON \
	      -DMF_SIM=OFF -DMF_MODEMMANAGER=OFF -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)

check-fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_CHECK_SECONDS) $(FUZZ_TARGETS)

fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

soak: deps-check build
	scripts/deps.sh $(PACKAGES_SOAK)
	python3 soak/soak.py $(BUILD) $(SOAK_RUNS) $(SOAK_SEED) $(SOAK_JOBS)

# --- filled in by the target-architecture work ---
# ARM boards: cross builds (Debian's g++-aarch64-linux-gnu for 64-bit AArch64, g++-arm-linux-gnueabihf
# for 32-bit ARMv7) and the simulated updates run under qemu-aarch64 and qemu-arm.
AARCH64_BUILD ?= build-aarch64
ARMHF_BUILD ?= build-armhf

check-aarch64: deps-check build
	JOBS=$(JOBS) scripts/check-cross.sh aarch64 $(AARCH64_BUILD) $(BUILD)

check-armhf: deps-check build
	JOBS=$(JOBS) scripts/check-cross.sh armhf $(ARMHF_BUILD) $(BUILD)

# Debian packages: modem-flasher (the updater) and modem-flasher-tools (simulator, XMODEM tools)
# for each architecture in the list, built in $(PACKAGE_WORK)/<arch> with Debian's build flags,
# written to $(PACKAGE_DIR), checked with lintian (no error, no warning) and, for this machine's
# architecture, installed into a throwaway root, run and removed. scripts/package.sh.
PACKAGE_ARCHITECTURES := amd64 arm64 armhf
PACKAGE_DIR ?= build-packages
PACKAGE_WORK ?= build-deb
PACKAGES_PACKAGE := dpkg-dev gzip lintian fakeroot

package:
	scripts/deps.sh $(PACKAGES_BUILD) $(PACKAGES_PACKAGE)
	scripts/package.sh --jobs $(JOBS) $(PACKAGE_DIR) $(PACKAGE_WORK) $(PACKAGE_ARCHITECTURES)

# A Mender artifact for the modem-firmware Update Module from an update package directory
# (docs/ota.md): make artifact PACKAGE=dir NAME=modem-fw-2.0 DEVICE_TYPE=board [OUTPUT=file]
artifact:
	scripts/deps.sh mender-artifact
	mender/modem-firmware-artifact -n '$(NAME)' -t '$(DEVICE_TYPE)' $(if $(OUTPUT),-o '$(OUTPUT)') '$(PACKAGE)'

# A signed SWUpdate image for the modem-firmware handler from an update package directory
# (docs/ota.md): make swu PACKAGE=dir HW=board:revision DEVICE=/dev/ttyACM0 KEY=key.pem CERT=cert.pem
#                [VERSION=2.0] [OUTPUT=file]
swu:
	scripts/deps.sh $(PACKAGES_SWU)
	swupdate/modem-firmware-swu -H '$(HW)' -d '$(DEVICE)' -k '$(KEY)' -c '$(CERT)' \
	    $(if $(VERSION),-v '$(VERSION)') $(if $(OUTPUT),-o '$(OUTPUT)') '$(PACKAGE)'

# A signed RAUC bundle (format plain) for the modem slot from an update package directory
# (docs/ota.md): make raucb PACKAGE=dir COMPATIBLE=my-board KEY=key.pem CERT=cert.pem
#                [VERSION=2.0] [OUTPUT=file]
raucb:
	scripts/deps.sh $(PACKAGES_RAUCB)
	rauc/modem-firmware-bundle -t '$(COMPATIBLE)' -k '$(KEY)' -c '$(CERT)' \
	    $(if $(VERSION),-v '$(VERSION)') $(if $(OUTPUT),-o '$(OUTPUT)') '$(PACKAGE)'

# --- filled in by the performance work ---
# Transfer throughput and CPU per MiB over a pseudo-terminal (ours beside lrzsz and a plain
# stop-and-wait loop), CRC speed, and a simulated update on a 115200-baud line. docs/performance.md.
BENCH_BUILD ?= build-bench
bench:
	scripts/deps.sh $(PACKAGES_BUILD) libbenchmark-dev lrzsz
	cmake -S . -B $(BENCH_BUILD) -DMF_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target crc_bench xmodem_bench modem-flasher modem-sim
	@echo "== CRC-16/XMODEM on 1024-byte blocks (bytes_per_second is per core)"
	$(BENCH_BUILD)/crc_bench --benchmark_min_time=0.5
	@echo "== XMODEM transfers over a pseudo-terminal"
	$(BENCH_BUILD)/xmodem_bench --size-mib 8 --reps 5
	@echo "== Simulated update on an emulated serial line"
	bench/line_efficiency.sh $(BENCH_BUILD) 384 115200
