# The two commands: `make demo` and `make check`. Both install what they need first.
# Further targets: fuzz, soak, bench, package (each installs its own needs).
BUILD ?= build
JOBS ?= $(shell nproc)

PACKAGES_BUILD := cmake make g++ libgtest-dev libgmock-dev libssl-dev util-linux
PACKAGES_CHECK := $(PACKAGES_BUILD) lrzsz

.PHONY: demo check build deps-build deps-check check-unit check-slow check-sanitize check-fuzz check-aarch64 check-armhf \
        fuzz fuzz-build soak bench package

demo: deps-build build
	scripts/demo.sh $(BUILD)

check: deps-check check-unit check-sanitize check-fuzz check-aarch64 check-armhf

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
	      -DMF_SIM=OFF -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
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
# Packages: .deb for amd64 (from $(BUILD)), arm64 (from $(AARCH64_BUILD)) and armhf (from $(ARMHF_BUILD)).
AARCH64_BUILD ?= build-aarch64
ARMHF_BUILD ?= build-armhf
PACKAGE_DIR ?= build-packages
PACKAGES_PACKAGE := dpkg-dev gzip

check-aarch64: deps-check build
	JOBS=$(JOBS) scripts/check-cross.sh aarch64 $(AARCH64_BUILD) $(BUILD)

check-armhf: deps-check build
	JOBS=$(JOBS) scripts/check-cross.sh armhf $(ARMHF_BUILD) $(BUILD)

package: deps-build build
	scripts/deps.sh $(PACKAGES_PACKAGE)
	JOBS=$(JOBS) scripts/check-cross.sh --build-only aarch64 $(AARCH64_BUILD)
	JOBS=$(JOBS) scripts/check-cross.sh --build-only armhf $(ARMHF_BUILD)
	rm -rf $(PACKAGE_DIR)
	cpack --config $(BUILD)/CPackConfig.cmake -B $(abspath $(PACKAGE_DIR)) >/dev/null
	cpack --config $(AARCH64_BUILD)/CPackConfig.cmake -B $(abspath $(PACKAGE_DIR)) >/dev/null
	cpack --config $(ARMHF_BUILD)/CPackConfig.cmake -B $(abspath $(PACKAGE_DIR)) >/dev/null
	rm -rf $(PACKAGE_DIR)/_CPack_Packages
	for deb in $(PACKAGE_DIR)/*.deb; do \
	  echo "== $$deb"; dpkg-deb --field $$deb Package Version Architecture Depends; dpkg-deb -c $$deb; \
	done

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
