#!/usr/bin/env bash
# Bounded fuzzing run of every fuzz target: each AREA/fuzz/NAME_fuzz.cpp is built as a libFuzzer
# target with clang (address and undefined-behaviour sanitizers) into build-fuzz/, and the
# targets share SECONDS seconds of fuzzing between them (at least 1 s each), running side by
# side, one per core. Optional beside each target: NAME_fuzz.seeds (one seed input per line)
# and NAME_fuzz.dict (a libFuzzer dictionary).
# Exits non-zero on any crash, leak, time-out or sanitizer report. Usage: scripts/fuzz.sh [SECONDS]
# `scripts/fuzz.sh --build-only` only builds the targets (scripts/ci_time.sh does so early, in
# the cores' idle time).
set -euo pipefail

build_only=""
if [ "${1:-}" = "--build-only" ]; then build_only=1; shift; fi
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-fuzz"
cd "$root"

mapfile -t targets < <(git ls-files --cached --others --exclude-standard -- '*/fuzz/*_fuzz.cpp' |
                       while read -r f; do [ -f "$f" ] && echo "$f"; done | sort)
# Targets listed in scripts/fuzz-skip.txt (with the reason there) are left out, loudly.
if [ -f "$root/scripts/fuzz-skip.txt" ]; then
  mapfile -t skip < <(grep -v '^\s*#' "$root/scripts/fuzz-skip.txt" | awk 'NF {print $1}')
  kept=()
  for t in "${targets[@]}"; do
    if printf '%s\n' "${skip[@]}" | grep -qxF "$t"; then
      echo "fuzz: $t skipped (scripts/fuzz-skip.txt says why)"
    else
      kept+=("$t")
    fi
  done
  targets=("${kept[@]}")
fi
if [ "${#targets[@]}" -eq 0 ]; then
  echo "fuzz: no fuzz targets"
  exit 0
fi

# The set-up (scripts/install-deps.sh, the first stage of `make test`) installs clang 19; this
# script installs nothing, as it builds beside other stages' compiles.
if ! command -v clang++-19 >/dev/null; then
  echo "fuzz: clang++-19 is missing: run scripts/install-deps.sh" >&2
  exit 1
fi
start=$(date +%s)
if [ ! -f "$out/build.ninja" ]; then
  cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVEL_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
fi
names=()
for t in "${targets[@]}"; do names+=("$(basename "${t%.cpp}")"); done
cmake --build "$out" -j "$(nproc)" --target "${names[@]}" > "$out/build.log" 2>&1 ||
  { tail -60 "$out/build.log"; echo "fuzz: build failed"; exit 1; }
echo "fuzz: ${#targets[@]} target(s) built in $(( $(date +%s) - start )) s"
if [ -n "$build_only" ]; then exit 0; fi

# The budget is a fixed total shared evenly, so that more targets do not lengthen the run.
per=$(( seconds / ${#targets[@]} ))
if [ "$per" -lt 1 ]; then per=1; fi

# One target's run; its exit status goes to $out/NAME.status. Targets run side by side, one per
# core: each still gets its full share of the total, and the run takes the total over the cores.
run_target() {
  local src="$1" name dir corpus log status=0 i line
  name="$(basename "${src%.cpp}")"
  dir="$(dirname "$src")"
  corpus="$out/corpus/$name"
  mkdir -p "$corpus"
  if [ -f "$dir/$name.seeds" ]; then
    i=0
    while IFS= read -r line; do
      printf '%s' "$line" > "$corpus/seed_$i"
      i=$((i + 1))
    done < "$dir/$name.seeds"
  fi
  local args=(-max_total_time="$per" -max_len=4096 -timeout=20 -rss_limit_mb=2048
              -print_final_stats=1 -artifact_prefix="$out/$name-")
  if [ -f "$dir/$name.dict" ]; then args+=(-dict="$dir/$name.dict"); fi
  log="$out/$name.log"
  # clang 15 and later find stack use after return by default, through a fake stack that the
  # runtime sweeps whole after every thrown exception; the parsers reject most fuzz inputs by
  # throwing, so with the default fake stack (sized from the 8 MiB thread stack) the sweeps
  # took half the run. A 64 KiB fake stack per frame size keeps the check at twice the inputs/s.
  ASAN_OPTIONS=detect_leaks=1:max_uar_stack_size_log=16 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$out/$name" "${args[@]}" "$corpus" > "$log" 2>&1 || status=$?
  echo "$status" > "$out/$name.status"
}

slots=$(nproc)
running=0
for src in "${targets[@]}"; do
  rm -f "$out/$(basename "${src%.cpp}").status"
  run_target "$src" &
  running=$((running + 1))
  if [ "$running" -ge "$slots" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=0
for src in "${targets[@]}"; do
  name="$(basename "${src%.cpp}")"
  log="$out/$name.log"
  status="$(cat "$out/$name.status" 2>/dev/null || echo 'no status')"
  execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')"
  if [ "$status" != "0" ]; then
    echo "fuzz: $name FAILED after ${execs} runs (exit $status); last lines of $log:"
    tail -40 "$log"
    failed=1
  else
    echo "fuzz: $name ran ${execs} inputs in ${per} s: no crash, leak or sanitizer report"
  fi
done
exit "$failed"
