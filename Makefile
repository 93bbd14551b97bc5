# The two commands: `make demo` and `make check`. Both install what they need first.
# Further targets: check-slow, fuzz, soak, bench, package, format, artifact, swu, raucb (each
# installs its own needs).
JOBS ?= $(shell nproc)
# The tests wait on timers, lines and daemons far more than they compute: they run 8 at a time
# (the cases that must not run beside each other hold a lock: tests/case_locks.cmake). A case
# that fails fails the check: nothing is run again.
TEST_JOBS ?= 8
CTEST := ctest --output-on-failure -j $(TEST_JOBS)
NATIVE_ARCH := $(shell dpkg --print-architecture)

.PHONY: demo check build deps-build deps-check format format-check clang-tree check-clang check-fuzz check-configs \
        check-product tree-arm64 tree-armhf check-arm64 check-armhf check-slow fuzz soak bench package \
        artifact swu raucb ota-checker

# --- Debian packages the builds and the tests need ---
PACKAGES_BUILD := cmake make g++ pkg-config dpkg-dev libgtest-dev libgmock-dev libssl-dev libdbus-1-dev \
                  nlohmann-json3-dev util-linux
# clang: the checking tree (sanitizers, libFuzzer). clang-format: the committed style.
PACKAGES_CLANG := clang libclang-rt-14-dev clang-format
# Cross compilers and user-mode emulators for the ARM boards.
PACKAGES_CROSS := g++-aarch64-linux-gnu binutils-aarch64-linux-gnu g++-arm-linux-gnueabihf \
                  binutils-arm-linux-gnueabihf qemu-user
# mender-client and mender-artifact: the Mender Update Module's tests run the real client.
# python3-dbus, python3-gi: the OTA clients' tests run a stand-in for ModemManager on a private bus.
# modemmanager, dbus (dbus-daemon, dbus-send) and polkitd: the tests of keeping ModemManager off the
# modem run the real daemon on a private bus.
# swupdate, cpio, openssl: the SWUpdate handler's tests build signed .swu images and run swupdate -i.
# rauc, squashfs-tools, dbus-daemon, dbus-bin: the RAUC hook's tests build bundles and run the RAUC
# service on a private bus. Services of these packages are neither started nor enabled (deps.sh).
PACKAGES_SWU := swupdate cpio openssl
PACKAGES_RAUCB := rauc squashfs-tools openssl
PACKAGES_PACKAGE := dpkg-dev gzip lintian fakeroot
PACKAGES_CHECK := $(PACKAGES_BUILD) $(PACKAGES_CLANG) $(PACKAGES_CROSS) $(PACKAGES_PACKAGE) lrzsz \
                  mender-client mender-artifact modemmanager dbus polkitd $(PACKAGES_SWU) $(PACKAGES_RAUCB) \
                  dbus-daemon dbus-bin python3-dbus python3-gi

deps-build:
	scripts/deps.sh $(PACKAGES_BUILD)

deps-check:
	scripts/deps.sh $(PACKAGES_CHECK)

# --- The build trees ---
# One product tree per architecture, built with Debian's flags (scripts/tree.sh): the executables
# that the end-to-end tests run and the packages hold. This machine's is build/ (the one `make demo`
# runs); the ARM boards' are cross-built, their target libraries fetched once into the tree.
BUILD ?= build
ARM64_BUILD ?= build-arm64
ARMHF_BUILD ?= build-armhf
# The checking tree, built with clang: every part, tool and test with AddressSanitizer and
# UndefinedBehaviorSanitizer, and the libFuzzer targets. Its test programs run every test against
# its own executables, and the end-to-end tests against each product tree's.
CLANG_BUILD ?= build-clang
SANITIZER_ENV := ASAN_OPTIONS=abort_on_error=0:detect_leaks=1:strict_string_checks=1 \
                 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

build:
	scripts/tree.sh --jobs $(JOBS) $(NATIVE_ARCH) $(BUILD)

tree-arm64:
	scripts/tree.sh --jobs $(JOBS) arm64 $(ARM64_BUILD)

tree-armhf:
	scripts/tree.sh --jobs $(JOBS) armhf $(ARMHF_BUILD)

# The optional configurations, compiled (not tested) so that they keep building: the updater without
# ModemManager support (a board without D-Bus) and the tree without the simulated modem.
MINIMAL_BUILD ?= build-minimal

check-configs: deps-build
	cmake -S . -B $(MINIMAL_BUILD) -DMF_MODEMMANAGER=OFF -DMF_SIM=OFF -DBUILD_TESTING=OFF >/dev/null
	cmake --build $(MINIMAL_BUILD) -j $(JOBS)

# Its configuration is the preset "clang" (CMakePresets.json).
clang-tree:
	cmake --preset clang -B $(CLANG_BUILD) >/dev/null
	cmake --build $(CLANG_BUILD) -j $(JOBS)

# --- make demo ---
demo: deps-build build
	scripts/demo.sh $(BUILD)

# --- make check ---
# The style, every test under the sanitizers, the fuzz targets, the end-to-end tests against the
# product trees (the ARM ones under qemu) and the packages made from those trees. The product trees
# compile at the lowest priority while the sanitized tests and the fuzz targets run (the tests wait
# far more than they compute), and so does the tree of the optional configurations (check-configs);
# what they print goes to build-trees.log. The end-to-end tests of the three product trees then run
# side by side, and the packaging of those trees after them (about 10 s), so that lintian, the
# compression and dpkg's installs into a throwaway root do not run beside timed tests.
check: deps-check format-check clang-tree
	@nice -n 19 $(MAKE) --no-print-directory build tree-arm64 tree-armhf check-configs >build-trees.log 2>&1 & \
	trees=$$!; \
	$(MAKE) --no-print-directory check-clang check-fuzz; status=$$?; \
	wait $$trees || { cat build-trees.log; echo "make check: the product trees did not build" >&2; exit 1; }; \
	exit $$status
	$(MAKE) --no-print-directory -j 3 --output-sync=target check-product check-arm64 check-armhf
	$(MAKE) --no-print-directory package

# Every test but the slow ones and the OTA clients' (label clients: they run once, in check-product).
check-clang: deps-check clang-tree
	cd $(CLANG_BUILD) && $(SANITIZER_ENV) $(CTEST) -LE 'slow|clients'

# The end-to-end tests of the checking tree, run against a product tree's executables
# (MF_TEST_EXECUTABLES), under the tree's emulator for a foreign architecture (MF_TEST_EMULATOR),
# with the ctest options $(2) that select them.
E2E_TESTS = cd $(CLANG_BUILD) && MF_TEST_EXECUTABLES=$(abspath $(1)) MF_TEST_EMULATOR="$$(cat $(abspath $(1))/emulator)" \
            $(SANITIZER_ENV) $(CTEST) -LE slow $(2)
# Under emulation only the cases labelled cross run; tests/CMakeLists.txt lists them, and says why.
CROSS_E2E := --no-tests=error -L cross

check-product: deps-check clang-tree build
	$(call E2E_TESTS,$(BUILD),-L e2e)

check-arm64: deps-check clang-tree tree-arm64
	$(call E2E_TESTS,$(ARM64_BUILD),$(CROSS_E2E))

check-armhf: deps-check clang-tree tree-armhf
	$(call E2E_TESTS,$(ARMHF_BUILD),$(CROSS_E2E))

# The end-to-end cases with the real 120 s restart watch and the 2 GiB image (not part of check).
check-slow: deps-check clang-tree build
	cd $(CLANG_BUILD) && MF_TEST_EXECUTABLES=$(abspath $(BUILD)) ctest --output-on-failure -L slow

# --- The committed style (clang-format, .clang-format), and every tracked script executable ---
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h')

format:
	scripts/deps.sh clang-format
	clang-format -i $(FORMAT_FILES)

format-check:
	@echo "clang-format --dry-run --Werror (the tracked *.cpp and *.h)"
	@clang-format --dry-run --Werror $(FORMAT_FILES)
	@echo "every tracked script (a file starting with #!) is executable"
	@git ls-files -s | while read -r mode _ _ file; do \
	    if [ "$$mode" != 100755 ] && [ "$$(head -c 2 "$$file" 2>/dev/null)" = '#!' ]; then \
	        echo "$$file starts with #! but is not executable (git update-index --chmod=+x $$file)"; exit 1; \
	    fi; \
	done

# --- Fuzzing (libFuzzer targets of the checking tree) ---
FUZZ_TARGETS := fuzz_read_until fuzz_xmodem_receive fuzz_package_inputs
FUZZ_SECONDS ?= 60
FUZZ_CHECK_SECONDS ?= 8

check-fuzz: deps-check clang-tree
	fuzz/run.sh $(CLANG_BUILD) $(FUZZ_CHECK_SECONDS) $(FUZZ_TARGETS)

fuzz: deps-check clang-tree
	fuzz/run.sh $(CLANG_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# --- Soak: many simulated updates with randomised faults ---
SOAK_RUNS ?= 500
SOAK_SEED ?= 1
SOAK_JOBS ?= 4

soak: deps-check build
	scripts/deps.sh python3 util-linux
	python3 tools/soak/soak.py $(BUILD) $(SOAK_RUNS) $(SOAK_SEED) $(SOAK_JOBS)

# --- Benchmarks ---
# Transfer throughput and CPU per MiB over a pseudo-terminal (ours beside lrzsz and a plain
# stop-and-wait loop), CRC speed, the image's MD5 check, and a simulated update on a 115200-baud
# line. docs/performance.md.
BENCH_BUILD ?= build-bench

bench:
	scripts/deps.sh $(PACKAGES_BUILD) libbenchmark-dev lrzsz
	cmake -S . -B $(BENCH_BUILD) -DMF_BENCH=ON -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target crc_bench md5_bench xmodem_bench modem-flasher modem-sim
	@echo "== CRC-16/XMODEM on 1024-byte blocks (bytes_per_second is per core)"
	$(BENCH_BUILD)/crc_bench --benchmark_min_time=0.5
	@echo "== The image's MD5, checked before the tty is opened (bytes_per_second is per core)"
	$(BENCH_BUILD)/md5_bench --benchmark_min_time=0.5
	@echo "== XMODEM transfers over a pseudo-terminal"
	$(BENCH_BUILD)/xmodem_bench --size-mib 8 --reps 5
	@echo "== Simulated update on an emulated serial line"
	bench/line_efficiency.sh $(BENCH_BUILD) 384 115200

# --- Debian packages ---
# modem-flasher (the updater) and modem-flasher-tools (simulator, XMODEM tools) of each product
# tree, written to $(PACKAGE_DIR), checked with lintian (no error, no warning) and, for this
# machine's architecture, installed into a throwaway root, run and removed. packaging/package.sh.
PACKAGE_DIR ?= build-packages

package: deps-build build tree-arm64 tree-armhf
	scripts/deps.sh $(PACKAGES_PACKAGE) $(PACKAGES_CROSS)
	packaging/package.sh $(PACKAGE_DIR) $(NATIVE_ARCH)=$(BUILD) arm64=$(ARM64_BUILD) armhf=$(ARMHF_BUILD)

# --- Images for the OTA clients, from an update package directory (docs/ota.md) ---
# Each packer checks the package with modem-flasher-ota --check-package, the updater's own package
# code: that of this machine's product tree, first on the packer's PATH. It is built when it is not up
# to date (the whole tree, `make build`, when the tree is not configured yet).
OTA_PATH = PATH='$(abspath $(BUILD))':"$$PATH"

ota-checker:
	@if [ -f '$(BUILD)/CMakeCache.txt' ]; then \
	    echo "cmake --build $(BUILD) --target modem-flasher-ota"; \
	    out=$$(cmake --build '$(BUILD)' -j $(JOBS) --target modem-flasher-ota 2>&1) || { echo "$$out"; exit 1; }; \
	else \
	    $(MAKE) --no-print-directory deps-build build; \
	fi

# A Mender artifact for the modem-firmware Update Module:
#   make artifact PACKAGE=dir NAME=modem-fw-2.0 DEVICE_TYPE=board [OUTPUT=file]
artifact: ota-checker
	scripts/deps.sh mender-artifact
	$(OTA_PATH) ota/mender/modem-firmware-artifact -n '$(NAME)' -t '$(DEVICE_TYPE)' $(if $(OUTPUT),-o '$(OUTPUT)') \
	    '$(PACKAGE)'

# A signed SWUpdate image for the modem-firmware handler:
#   make swu PACKAGE=dir HW=board:revision DEVICE=/dev/ttyACM0 KEY=key.pem CERT=cert.pem
#            [VERSION=2.0] [OUTPUT=file]
swu: ota-checker
	scripts/deps.sh $(PACKAGES_SWU)
	$(OTA_PATH) ota/swupdate/modem-firmware-swu -H '$(HW)' -d '$(DEVICE)' -k '$(KEY)' -c '$(CERT)' \
	    $(if $(VERSION),-v '$(VERSION)') $(if $(OUTPUT),-o '$(OUTPUT)') '$(PACKAGE)'

# A signed RAUC bundle (format plain) for the modem slot:
#   make raucb PACKAGE=dir COMPATIBLE=my-board KEY=key.pem CERT=cert.pem [VERSION=2.0] [OUTPUT=file]
raucb: ota-checker
	scripts/deps.sh $(PACKAGES_RAUCB)
	$(OTA_PATH) ota/rauc/modem-firmware-bundle -t '$(COMPATIBLE)' -k '$(KEY)' -c '$(CERT)' \
	    $(if $(VERSION),-v '$(VERSION)') $(if $(OUTPUT),-o '$(OUTPUT)') '$(PACKAGE)'
