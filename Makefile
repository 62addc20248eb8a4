# Thin front for CMake. `make setup` installs what is missing (Debian packages as root, the checked models);
# `make` builds build/ostrel-ocr; `make test` runs every test; `make sanitize` runs them under ASan and UBSan;
# `make pristine` runs the README's set-up on a fresh Debian 12; `make format-check` checks the C++ against
# .clang-format.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all setup configure build test sanitize examples bench clean deb pristine format-check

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
	$(MAKE) build BUILD=build-sanitize CMAKE_FLAGS="-DOSTREL_SANITIZE=ON -DOSTREL_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo"
	# The install and package tests check packaging, not memory: they run in the plain build only.
	ctest --test-dir build-sanitize --output-on-failure -j $(JOBS) -LE install

examples: build
	$(BUILD)/ostrel-ocr examples/*.jpg examples/*.png examples/*.webp

# Every C++ file that git tracks, as .clang-format writes it (Debian's clang-format 14).
format-check: setup
	git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

# `make pristine`: the README's set-up commands as written, as root in a fresh Debian 12 minbase root holding only
# a clean clone of HEAD (scripts/pristine-check.sh; the base root is kept in build-pristine/).
pristine:
	scripts/pristine-check.sh

# The Debian package build/ostrel-ocr_VERSION_ARCH.deb, from a tree of its own with the prefix /usr (build/deb).
deb: configure
	cmake --build $(BUILD) --target deb

clean:
	rm -rf build build-sanitize

# `make fuzz`: the libFuzzer targets (fuzz/) built with clang under ASan and UBSan in build-fuzz, each run for
# FUZZ_SECONDS from its seeds (fuzz/seeds/<target>/) into build-fuzz/corpus/<target>/; crashes land there too.
FUZZ_SECONDS ?= 60
FUZZ_BUILD ?= build-fuzz
FUZZ_TARGETS ?= fuzz_json fuzz_image_decode fuzz_recognize fuzz_model_load
.PHONY: fuzz
fuzz: setup
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_FUZZ=ON -DOSTREL_SANITIZE=ON \
	  -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)
	set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/crashes/$$t; \
	  $(FUZZ_BUILD)/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=4096 -timeout=60 \
	    -artifact_prefix=$(FUZZ_BUILD)/crashes/$$t/ $(FUZZ_BUILD)/corpus/$$t fuzz/seeds/$$t; \
	done

# `make bench`: ostrel-ocr (both levels) beside the PP-OCRv4 peer and Tesseract, accuracy by category, time per
# image at 1 and 2 threads, start-up and peak memory, oneDNN primitive creations per image; then the same on the
# screenshot bench (SHOTS, made once from bench/screenshots/pages.json by Debian's chromium) at 1 thread; report in
# bench/results/latest.md; then pages of the corpus turned a quarter, a half and three quarters, and vertical poems
# (bench/results/turned.md). BENCH_ARGS=--quick for 20 images, 10 screenshots and one timing run; BENCH_CORPUS,
# BENCH_LIMIT, BENCH_RUNS, BENCH_SHOT_RUNS as in bench/ocr_bench.py --help.
BENCH_ARGS ?=
SHOTS ?= $(BUILD)/screenshots
bench: build
	scripts/install-deps.sh bench
	$(MAKE) $(SHOTS)/gt.jsonl
	bench/ocr_bench.py --build $(BUILD) --screenshots $(SHOTS) $(BENCH_ARGS)
	bench/turned_pages.py --build $(BUILD)

$(SHOTS)/gt.jsonl: bench/screenshots/pages.json bench/screenshots/make_screenshots.mjs bench/screenshots/package-lock.json
	cd bench/screenshots && npm ci --no-audit --no-fund
	node bench/screenshots/make_screenshots.mjs --out $(SHOTS)
