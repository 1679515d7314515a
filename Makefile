# Entry points: `make demo` and `make test` do all set-up on a fresh Debian machine.
SHELL := /bin/bash
JOBS  ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?=

.PHONY: all deps build demo test test-release test-asan fuzz bench clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@start=$$(date +%s); \
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null && \
	cmake --build $(BUILD) -j $(JOBS) && \
	echo "build wall time: $$(( $$(date +%s) - start )) s"

demo: build
	@$(BUILD)/demo/morvel_demo

test-release: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	@start=$$(date +%s); \
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVEL_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null && \
	cmake --build $(ASAN_BUILD) -j $(JOBS) && \
	echo "asan build wall time: $$(( $$(date +%s) - start )) s" && \
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# A bounded fuzzing run of each fuzz target (scripts/fuzz.sh), when the script exists.
FUZZ_SECONDS ?= 60
fuzz: deps
	@if [ -f scripts/fuzz.sh ]; then bash scripts/fuzz.sh $(FUZZ_SECONDS); fi

# Every test: the release suite, the same suite under the sanitizers, then a bounded fuzzing run.
test: test-release test-asan fuzz

bench: build
	@ls $(BUILD)/bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
