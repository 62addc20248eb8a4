# Thin front for CMake. `make setup` installs what is missing (Debian packages as root, the checked models);
# `make` builds build/ostrel-ocr; `make test` runs every test; `make sanitize` runs them under ASan and UBSan.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all setup configure build test sanitize examples bench clean deb

all: build

setup:
	scripts/install-deps.sh

configure: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

sanitize:
	$(MAKE) test BUILD=build-sanitize CMAKE_FLAGS="-DOSTREL_SANITIZE=ON -DOSTREL_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo"

examples: build
	$(BUILD)/ostrel-ocr examples/*.png examples/*.jpg

# The Debian package build/ostrel-ocr_VERSION_ARCH.deb, from a tree of its own with the prefix /usr (build/deb).
deb: configure
	cmake --build $(BUILD) --target deb

clean:
	rm -rf build build-sanitize
