# Entry points: `make demo` and `make test` do all set-up on a fresh Debian machine.
SHELL := /bin/bash
JOBS  ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
CMAKE_FLAGS ?=
# The release build's test code: all, or checks (what only a build without the sanitizers can
# check; `make test` passes checks, the sanitizer build compiles and runs every test).
RELEASE_TESTS ?= all
# Whether the release build compiles the benchmarks (bench/): ON, or OFF where nothing runs them
# (`make test` passes OFF; `make bench` always builds them).
RELEASE_BENCH ?= ON
# The sanitizer build runs each test binary as up to this many processes (GoogleTest shards)
# instead of one process per case, whose start-up under the sanitizers outweighed most cases;
# 0 registers every case with CTest.
TEST_SHARDS ?= 16

.PHONY: all deps configure build demo test test-release python test-python asan-build test-asan fuzz \
        wheel wheel-check bench format format-check check-includes clean

all: build

# scripts/ci_time.sh runs the stages one after another, each only once the one before it passed,
# and sets STAGED=1: a stage then leaves out the prerequisites that the stages before it have
# just made (the set-up, a configured and built tree, the installed package), which each stage
# otherwise checks again (a CMake configure, a no-op build, a pip install, each some seconds).
after = $(if $(STAGED),,$(1))

# pip through the environment's interpreter: scikit-build-core configures the build with the
# interpreter pip runs under, and .venv/bin/pip may name another spelling of it (python3) than
# the one the build was configured with (python), which recompiled what embeds the path.
PIP = .venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps

deps:
	@bash scripts/install-deps.sh

configure: $(call after,deps)
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVEL_TESTS=$(RELEASE_TESTS) \
	  -DMORVEL_BUILD_BENCH=$(RELEASE_BENCH) $(CMAKE_FLAGS) >/dev/null

build: configure
	@start=$$(date +%s); \
	cmake --build $(BUILD) -j $(JOBS) && \
	echo "build wall time: $$(( $$(date +%s) - start )) s"

# The Python demo: the package installed into .venv/ (built with only what it needs), then
# demo/demo.py. The C++ demo program is built beside it so that it stays buildable.
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target morvel_demo _morvel morvel_sql_parser && \
	$(PIP) -Cbuild-dir=$(BUILD) . && \
	.venv/bin/python demo/demo.py

test-release: $(call after,build)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The Python package as `pip install .` builds it, into .venv/, from the release build's tree:
# pip reconfigures $(BUILD) and builds only what is not up to date there (the deliverables are
# already built by `make build`), so the module is compiled once per run.
python: $(call after,build)
	@$(PIP) -Cbuild-dir=$(BUILD) .

PYTEST = .venv/bin/python -m pytest python/tests -q -p no:cacheprovider
test-python: $(call after,python)
	@$(PYTEST)

# The sanitizer build: the C++ suites and the Python tests (against the module of this build,
# loaded into .venv's interpreter with the sanitizer runtime preloaded, and the C++ runtime with
# it: the interpreter does not link libstdc++, and without it loaded first the sanitizer cannot
# intercept a C++ throw inside the module). The interpreter frees not everything at exit, so leak
# checking is the C++ suites' (with scripts/lsan-suppressions.txt).
# Benchmarks are built in release only: nothing runs them here.
asan-build: $(call after,deps)
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVEL_SANITIZE=ON -DMORVEL_BUILD_BENCH=OFF -DMORVEL_TESTS=all \
	  -DMORVEL_TEST_SHARDS=$(TEST_SHARDS) $(CMAKE_FLAGS) >/dev/null && \
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# The deepest statements the decoder accepts recurse some 4,100 levels; at -O0 with the
# sanitizers each level's frame is several times its release size, so the C++ suites get a
# 64 MiB stack here (release builds pass within the default 8 MiB).
# The Python tests run beside the C++ suites, their output held until all are done.
# libstdc++ is preloaded beside the sanitizer runtime: the interpreter does not link it, and
# without it the runtime's throw interceptor finds no real __cxa_throw (every C++ throw aborts).
# The slow randomised tests run their cases with fewer random queries, rounds, repetitions and
# rows here (python/tests/scale.py, common/testing/test_scale.h: a quarter, or what still shows
# their faults); the release run does them all.
# The Python tests are split into ASAN_PY_PARTS parts (every n-th test, python/tests/conftest.py),
# each run by an interpreter of its own: one interpreter under the sanitizers outlasted the C++
# suites beside it by minutes.
ASAN_TEST_SCALE ?= 0.25
ASAN_PY_PARTS ?= 2
test-asan: $(call after,asan-build)
	@logs="$$(mktemp -d)"; trap 'rm -rf "$$logs"' EXIT; pids=""; \
	for k in $$(seq 0 $$(( $(ASAN_PY_PARTS) - 1 ))); do \
	  PYTHONPATH=$(CURDIR)/$(ASAN_BUILD)/python MORVEL_MODULE_DIR=$(CURDIR)/$(ASAN_BUILD)/python \
	    MORVEL_TEST_SCALE=$(ASAN_TEST_SCALE) MORVEL_TEST_PART=$$k/$(ASAN_PY_PARTS) \
	    LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
	    $(PYTEST) >"$$logs/$$k" 2>&1 & pids="$$pids $$!"; \
	done; \
	(ulimit -s 65536 && cd $(ASAN_BUILD) && MORVEL_TEST_SCALE=$(ASAN_TEST_SCALE) \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan-suppressions.txt:print_suppressions=0 \
	  ctest --output-on-failure -j $(JOBS)); suites=$$?; \
	python=0; for p in $$pids; do wait $$p || python=1; done; \
	for k in $$(seq 0 $$(( $(ASAN_PY_PARTS) - 1 ))); do \
	  echo "== Python tests against the sanitizer build, part $$k of $(ASAN_PY_PARTS)"; cat "$$logs/$$k"; \
	done; \
	[ $$suites -eq 0 ] && [ $$python -eq 0 ]

# A bounded fuzzing run of each fuzz target (scripts/fuzz.sh).
FUZZ_SECONDS ?= 60
fuzz: $(call after,deps)
	@bash scripts/fuzz.sh $(FUZZ_SECONDS)

# Every C++ file must be formatted with the root .clang-format; `make format` fixes them.
format-check: $(call after,deps)
	@bash scripts/format.sh --check

format: deps
	@bash scripts/format.sh

# Every include points down the data's path (scripts/check_includes.sh).
check-includes:
	@bash scripts/check_includes.sh

# Every test: the format and include checks, the release build (libraries, module and the tests
# that check more without the sanitizers; not the benchmarks, which nothing here runs) and those tests, the Python package and
# its tests, the repaired wheel in a fresh environment, every C++ suite and the Python tests under the sanitizers, then a bounded fuzzing
# run. The test code is compiled once, in the sanitizer build, to keep CI short on 2 cores. Each stage
# runs only when the one before it passed; scripts/ci_time.sh runs them and prints their times.
test:
	@bash scripts/ci_time.sh

# The wheel to give to another machine, in $(WHEEL_DIR)/: built from the release tree, then
# repaired by auditwheel, which copies into it (morvel.libs/) the shared libraries it links that
# are neither the manylinux base's nor pyarrow's (those the module finds in the installed pyarrow
# through its run path), and tags it for the oldest glibc it runs on. `auditwheel show` prints
# what it needs from the machine.
WHEEL_DIR ?= dist
AUDITWHEEL = PATH="$(CURDIR)/.venv/bin:$$PATH" .venv/bin/auditwheel
wheel: $(call after,build)
	@rm -rf $(BUILD)/wheel-raw $(WHEEL_DIR)/morvel-*.whl && \
	.venv/bin/python -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps \
	  -Cbuild-dir=$(BUILD) -w $(BUILD)/wheel-raw . && \
	{ $(AUDITWHEEL) repair -w $(WHEEL_DIR) --exclude 'libarrow*.so.*' --exclude 'libparquet.so.*' \
	  $(BUILD)/wheel-raw/morvel-*.whl > $(BUILD)/wheel-raw/repair.log 2>&1 || \
	  { cat $(BUILD)/wheel-raw/repair.log; exit 1; }; } && \
	grep -o "$(WHEEL_DIR)/.*whl" $(BUILD)/wheel-raw/repair.log && \
	$(AUDITWHEEL) show $(WHEEL_DIR)/morvel-*manylinux*.whl

# The repaired wheel in a fresh virtual environment, with the -dev packages' libraries hidden from
# the loader, against the unrepaired one (scripts/wheel_check.sh).
wheel-check: wheel
	@bash scripts/wheel_check.sh $(WHEEL_DIR)/morvel-*manylinux*.whl $(BUILD)/wheel-raw/morvel-*.whl

bench: RELEASE_BENCH = ON
bench: build
	@ls $(BUILD)/bench

# A long crash-recovery run of the disk store (the test suite runs 20 rounds).
ROUNDS ?= 1000
.PHONY: crash-test
crash-test: build
	@MORVEL_CRASH_ROUNDS=$(ROUNDS) $(BUILD)/core/core_tests --gtest_filter='LsmCrash.*'

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz build-pip $(WHEEL_DIR)
