# Entry points: `make demo` and `make test` do all set-up on a fresh Debian machine.
SHELL := /bin/bash
JOBS  ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?=

.PHONY: all deps configure build demo test test-release test-asan fuzz bench format format-check check-includes clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

build: configure
	@start=$$(date +%s); \
	cmake --build $(BUILD) -j $(JOBS) && \
	echo "build wall time: $$(( $$(date +%s) - start )) s"

# Only the demo program and what it links.
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target morvel_demo && $(BUILD)/demo/morvel_demo

test-release: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	@start=$$(date +%s); \
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVEL_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null && \
	cmake --build $(ASAN_BUILD) -j $(JOBS) && \
	echo "asan build wall time: $$(( $$(date +%s) - start )) s" && \
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# A bounded fuzzing run of each fuzz target (scripts/fuzz.sh).
FUZZ_SECONDS ?= 60
fuzz: deps
	@bash scripts/fuzz.sh $(FUZZ_SECONDS)

# Every C++ file must be formatted with the root .clang-format; `make format` fixes them.
format-check: deps
	@bash scripts/format.sh --check

format: deps
	@bash scripts/format.sh

# Every include points down the data's path (scripts/check_includes.sh).
check-includes:
	@bash scripts/check_includes.sh

# Every test: the format and include checks, the release suite, the same suite under the
# sanitizers, then a
# bounded fuzzing run. Each step runs only when the one before it passed.
test: format-check check-includes
	@$(MAKE) --no-print-directory test-release
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory fuzz

bench: build
	@ls $(BUILD)/bench

# A long crash-recovery run of the disk store (the test suite runs 20 rounds).
ROUNDS ?= 1000
.PHONY: crash-test
crash-test: build
	@MORVEL_CRASH_ROUNDS=$(ROUNDS) $(BUILD)/core/core_tests --gtest_filter='LsmCrash.*'

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
