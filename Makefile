# The two commands: `make demo` and `make check`. Both install what they need first.
# Further targets: fuzz, soak, bench, package (each installs its own needs).
BUILD ?= build
JOBS ?= $(shell nproc)

PACKAGES_BUILD := cmake make g++ libgtest-dev libgmock-dev libssl-dev util-linux
PACKAGES_CHECK := $(PACKAGES_BUILD) lrzsz

.PHONY: demo check build deps-build deps-check check-unit check-sanitize check-fuzz check-aarch64 \
        fuzz soak bench package

demo: deps-build build
	scripts/demo.sh $(BUILD)

check: deps-check check-unit check-sanitize check-fuzz check-aarch64

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

deps-build:
	scripts/deps.sh $(PACKAGES_BUILD)

deps-check:
	scripts/deps.sh $(PACKAGES_CHECK)

check-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# --- filled in by the reliability work ---
check-sanitize:
check-fuzz:
fuzz:
soak:

# --- filled in by the target-architecture work ---
check-aarch64:
package:

# --- filled in by the performance work ---
bench:
