# The two commands: `make demo` and `make check`. Both install what they need first.
BUILD ?= build
JOBS ?= $(shell nproc)

PACKAGES_BUILD := cmake make g++ libgtest-dev libgmock-dev libssl-dev util-linux
PACKAGES_CHECK := $(PACKAGES_BUILD) lrzsz

.PHONY: demo check build deps-build deps-check check-unit

demo: deps-build build
	scripts/demo.sh $(BUILD)

check: deps-check check-unit

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

deps-build:
	scripts/deps.sh $(PACKAGES_BUILD)

deps-check:
	scripts/deps.sh $(PACKAGES_CHECK)

check-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
