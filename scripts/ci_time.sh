#!/usr/bin/env bash
# Runs the stages of `make test` one after the other, each as its own make target, and prints
# the wall time of each (also when a stage fails, then naming it). Stops at the first failure.
# The stages: format check, release build, release suites, Python package, Python tests,
# sanitizer build, sanitizer suites (C++ and Python), fuzzing; the include check after the format check. JOBS and the make variables are
# passed through from the environment.
set -uo pipefail
cd "$(dirname "$0")/.."

stages=(deps format-check check-includes build test-release python test-python asan-build test-asan fuzz)
names=()
times=()
failed=""
total_start=$(date +%s)
for stage in "${stages[@]}"; do
  start=$(date +%s)
  echo "== $stage"
  if ! make --no-print-directory "$stage"; then
    failed="$stage"
  fi
  names+=("$stage")
  times+=($(( $(date +%s) - start )))
  [ -n "$failed" ] && break
done

echo
echo "stage wall times ($(nproc) cores visible, JOBS=${JOBS:-all}):"
for i in "${!names[@]}"; do
  printf '  %-14s %5d s\n' "${names[$i]}" "${times[$i]}"
done
printf '  %-14s %5d s\n' total $(( $(date +%s) - total_start ))
if [ -n "$failed" ]; then
  echo "ci: stage '$failed' failed"
  exit 1
fi
