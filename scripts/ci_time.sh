#!/usr/bin/env bash
# Runs the stages of `make test` one after the other, each as its own make target, and prints
# the wall time of each (also when a stage fails, then naming it), with the processor time its
# processes used: on a shared machine the wall time follows the load, while processor time over
# the core count bounds what the stage costs on dedicated cores. Stops at the first failure.
# The stages: set-up, format check, include check, release build, release suites, Python
# package, Python tests, sanitizer build, sanitizer suites (C++ and Python), fuzzing. JOBS and
# the make variables are passed through from the environment.
set -uo pipefail
cd "$(dirname "$0")/.."
# The timer itself comes with the set-up.
[ -x /usr/bin/time ] || bash scripts/install-deps.sh || exit 1

# The release build compiles only the tests that check more without the sanitizers (the
# sanitizer build compiles and runs them all).
export RELEASE_TESTS="${RELEASE_TESTS:-checks}"

# Each stage runs after the ones before it have passed, so it need not redo their work (see
# STAGED in the Makefile): the release suites, the package install and the Python tests no
# longer configure and check the release tree again, nor the sanitizer suites theirs.
export STAGED=1

stages=(deps format-check check-includes build test-release python test-python asan-build test-asan fuzz)
names=()
walls=()
cpus=()
failed=""
timing="$(mktemp)"
trap 'rm -f "$timing"' EXIT
total_start=$(date +%s)
for stage in "${stages[@]}"; do
  echo "== $stage"
  if ! /usr/bin/time -o "$timing" -f '%e %U %S' make --no-print-directory "$stage"; then
    failed="$stage"
  fi
  read -r wall user sys < <(tail -1 "$timing")
  names+=("$stage")
  walls+=("${wall%.*}")
  cpus+=("$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%d", u + s }')")
  [ -n "$failed" ] && break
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
if [ -n "$failed" ]; then
  echo "ci: stage '$failed' failed"
  exit 1
fi
