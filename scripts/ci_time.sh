#!/usr/bin/env bash
# Runs the stages of `make test` one after the other, each as its own make target, and prints
# the wall time of each (also when a stage fails, then naming it), with the processor time its
# processes used: on a shared machine the wall time follows the load, while processor time over
# the core count bounds what the stage costs on dedicated cores. Stops at the first failure.
# Then, from the build trees' logs, where the builds' time went by kind of step and by target
# (scripts/ninja_times.py).
# The stages: set-up, format check, include check, release build, release suites, Python
# package, Python tests, the repaired wheel in a fresh environment, sanitizer build, sanitizer suites (C++ and Python), fuzzing (whose
# build runs in the background from the set-up on, see start_fuzz_build). JOBS and the make
# variables are passed through from the environment.
set -uo pipefail
cd "$(dirname "$0")/.."
# The timer itself comes with the set-up.
[ -x /usr/bin/time ] || bash scripts/install-deps.sh || exit 1

# The release build compiles only the tests that check more without the sanitizers (the
# sanitizer build compiles and runs them all).
export RELEASE_TESTS="${RELEASE_TESTS:-checks}"
# Nor the benchmarks: nothing here runs them (`make bench` builds them).
export RELEASE_BENCH="${RELEASE_BENCH:-OFF}"

# Each stage runs after the ones before it have passed, so it need not redo their work (see
# STAGED in the Makefile): the release suites, the package install and the Python tests no
# longer configure and check the release tree again, nor the sanitizer suites theirs.
export STAGED=1

stages=(deps format-check check-includes build test-release python test-python wheel-check asan-build
        test-asan fuzz)
names=()
walls=()
cpus=()
failed=""
timing="$(mktemp)"
fuzz_log="$(mktemp)"
fuzz_timing="$(mktemp)"
fuzz_pid=""
cleanup() {
  if [ -n "$fuzz_pid" ]; then kill -- "-$fuzz_pid" 2>/dev/null; wait "$fuzz_pid" 2>/dev/null; fi
  rm -f "$timing" "$fuzz_log" "$fuzz_timing"
}
trap cleanup EXIT
cpu_of() { awk -v u="$2" -v s="$3" 'BEGIN { printf "%d", u + s }'; }

# The fuzz targets' build (clang, its own tree build-fuzz/) needs nothing but the set-up, so it
# starts right after it, in the background at idle priority (SCHED_IDLE): it gets only the
# processor time that the stages leave unused (one-interpreter Python runs, the tails of test
# runs and builds, the set-up's downloads), which on 2 cores was about as much as it needs, and
# takes next to none of theirs. The fuzz stage waits for what is left of it, then fuzzes. It runs
# in a process group of its own (so that a failed run stops it), but in this session: a new
# session would be a scheduling group of its own, which the kernel shares the cores with evenly
# (measured: the Python tests beside it took 70 s instead of 40).
start_fuzz_build() {
  local idle=(chrt --idle 0)
  "${idle[@]}" true 2>/dev/null || idle=(nice -n 19)
  set -m
  "${idle[@]}" /usr/bin/time -o "$fuzz_timing" -f '%e %U %S' \
    bash scripts/fuzz.sh --build-only >"$fuzz_log" 2>&1 &
  fuzz_pid=$!
  set +m
}

# Waits for the background fuzz build, at normal priority from now on (nothing else runs); sets
# waited (s) and fuzz_cpu, prints its output, fails when the build did.
finish_fuzz_build() {
  local from status=0 p wall user sys
  from=$(date +%s)
  for p in $(pgrep -g "$fuzz_pid"); do chrt --other -p 0 "$p" >/dev/null 2>&1; done
  wait "$fuzz_pid" || status=$?
  fuzz_pid=""
  waited=$(( $(date +%s) - from ))
  cat "$fuzz_log"
  read -r wall user sys < <(tail -1 "$fuzz_timing")
  fuzz_cpu="$(cpu_of "$wall" "$user" "$sys")"
  echo "fuzz: its build ran beside the stages from the set-up on (${wall%.*} s, ${fuzz_cpu} cpu s);" \
       "${waited} s of it were left to wait for here"
  return "$status"
}

total_start=$(date +%s)
for stage in "${stages[@]}"; do
  echo "== $stage"
  waited=0
  fuzz_cpu=0
  if [ "$stage" = fuzz ] && [ -n "$fuzz_pid" ] && ! finish_fuzz_build; then
    failed="$stage"
    names+=("$stage")
    walls+=("$waited")
    cpus+=("$fuzz_cpu")
    break
  fi
  if ! /usr/bin/time -o "$timing" -f '%e %U %S' make --no-print-directory "$stage"; then
    failed="$stage"
  fi
  read -r wall user sys < <(tail -1 "$timing")
  names+=("$stage")
  walls+=("$(( ${wall%.*} + waited ))")
  cpus+=("$(( $(cpu_of "$wall" "$user" "$sys") + fuzz_cpu ))")
  [ -n "$failed" ] && break
  if [ "$stage" = deps ]; then start_fuzz_build; fi
done

cores=$(nproc)
echo
echo "stage wall and processor times (${cores} cores visible, JOBS=${JOBS:-all}, load $(cut -d' ' -f1-3 /proc/loadavg)):"
printf '  %-15s %7s %9s\n' stage "wall s" "cpu s"
cpu_total=0
for i in "${!names[@]}"; do
  printf '  %-15s %7d %9d\n' "${names[$i]}" "${walls[$i]}" "${cpus[$i]}"
  cpu_total=$(( cpu_total + cpus[i] ))
done
printf '  %-15s %7d %9d  (processor time / %d cores: %d s)\n' total \
  $(( $(date +%s) - total_start )) "$cpu_total" "$cores" $(( cpu_total / cores ))
echo
echo "where the builds' time went (their steps since this run began, in seconds):"
python3 scripts/ninja_times.py "$total_start" "${BUILD:-build}" "${ASAN_BUILD:-build-asan}"
if [ -n "$failed" ]; then
  echo "ci: stage '$failed' failed"
  exit 1
fi
