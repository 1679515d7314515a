#!/usr/bin/env bash
# Bounded fuzzing run of the SQL parser: builds the libFuzzer target with clang (address and
# undefined-behaviour sanitizers) into build-fuzz/ and runs it for SECONDS seconds.
# Exits non-zero on any crash, leak or sanitizer report. Usage: scripts/fuzz.sh [SECONDS]
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-fuzz"

bash "$root/scripts/install-deps.sh" clang libclang-rt-14-dev

cxx="$(command -v clang++ || command -v clang++-14)"
mkdir -p "$out/obj" "$out/corpus"
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
       -fno-sanitize-recover=undefined -I"$root")

# Incremental build: one object per source, rebuilt when the source or a parser header changes.
newest_header="$(ls -t "$root"/parser/*.h | head -1)"
objects=()
for src in "$root"/parser/*.cpp "$root"/parser/fuzz/parse_sql_fuzz.cpp; do
  obj="$out/obj/$(basename "${src%.cpp}").o"
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ "$newest_header" -nt "$obj" ]; then
    "$cxx" "${flags[@]}" -c "$src" -o "$obj" &
  fi
  objects+=("$obj")
done
wait
"$cxx" -fsanitize=fuzzer,address,undefined "${objects[@]}" -o "$out/parse_sql_fuzz"

# Seed corpus: one statement per line of the seed file.
i=0
while IFS= read -r line; do
  printf '%s' "$line" > "$out/corpus/seed_$i"
  i=$((i + 1))
done < "$root/parser/fuzz/seeds.txt"

log="$out/fuzz.log"
status=0
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$out/parse_sql_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=20 \
  -rss_limit_mb=2048 -dict="$root/parser/fuzz/sql.dict" -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/corpus" > "$log" 2>&1 || status=$?

execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')"
if [ "$status" -ne 0 ]; then
  echo "fuzz: parse_sql_fuzz FAILED after ${execs} runs (exit $status); last lines of $log:"
  tail -40 "$log"
  exit 1
fi
echo "fuzz: parse_sql_fuzz ran ${execs} inputs in ${seconds} s: no crash, leak or sanitizer report"
