#!/usr/bin/env bash
# Side-by-side run of db_bench and the same driver over RocksDB (Debian's librocksdb-dev,
# default options, write-ahead log on, one synced WriteBatch per transaction). Opt-in, never
# part of CI: it installs librocksdb-dev when missing. Both programs get the same flags; the
# script prints both outputs and our figure over RocksDB's for each line.
#   [ROUNDS=N] bench/rocksdb_compare.sh [--num N] [--benchmarks a,b] [--value_size B] [--batch K] ...
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
WORK=${WORK:-/tmp/rocksdb_compare.$$}
mkdir -p "$WORK"

if ! dpkg -s librocksdb-dev >/dev/null 2>&1; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get install -y librocksdb-dev
fi
cmake --build "$BUILD" --target db_bench >/dev/null
g++ -std=c++20 -O2 -I. bench/rocksdb/db_bench_rocksdb.cc -o "$WORK/db_bench_rocksdb" -lrocksdb

args=(--num 1000000 --value_size 100 --batch 1000 --key_size 16
      --benchmarks fillseq,fillrandom,overwrite,readrandom,readseq,seekrandom "$@")
# ROUNDS=N runs both programs N times in turn, the first of each pair alternating (ours first
# in odd rounds), so that a change in the machine's load meets both sides; the ratios are
# taken round by round and their median printed.
ROUNDS=${ROUNDS:-1}
run_ours() {
  "$BUILD/bench/db_bench" --db "$WORK/morvel" "${args[@]}" > "$WORK/morvel.$1.txt"
  echo "disk_kib=$(du -sk "$WORK/morvel" | cut -f1)" >> "$WORK/morvel.$1.txt"
  rm -rf "$WORK/morvel"
}
run_rocksdb() {
  "$WORK/db_bench_rocksdb" --db "$WORK/rocksdb" "${args[@]}" > "$WORK/rocksdb.$1.txt"
  echo "disk_kib=$(du -sk "$WORK/rocksdb" | cut -f1)" >> "$WORK/rocksdb.$1.txt"
  rm -rf "$WORK/rocksdb"
}
for ((r = 1; r <= ROUNDS; r++)); do
  if ((r % 2 == 1)); then run_ours "$r"; run_rocksdb "$r"; else run_rocksdb "$r"; run_ours "$r"; fi
  echo "--- round $r: morvel"; cat "$WORK/morvel.$r.txt"
  echo "--- round $r: rocksdb"; cat "$WORK/rocksdb.$r.txt"
done
echo "--- ratios (morvel / rocksdb; ops/sec above 1 is faster, peak_rss below 1 is smaller)"
for ((r = 1; r <= ROUNDS; r++)); do
  awk -v round="$r" '
    FNR == NR { if ($2 == ":") ours[$1] = $5; else if ($1 ~ /^peak_rss_kib=/) { split($1, a, "="); our_rss = a[2] } else if ($1 ~ /^disk_kib=/) { split($1, a, "="); our_disk = a[2] } next }
    $2 == ":" { if ($5 > 0) printf "%s %s %.3f\n", round, $1, ours[$1] / $5 }
    $1 ~ /^peak_rss_kib=/ { split($1, a, "="); printf "%s peak_rss %.3f\n", round, our_rss / a[2] }
    $1 ~ /^disk_kib=/ { split($1, a, "="); if (a[2] > 0) printf "%s disk %.3f\n", round, our_disk / a[2] }
  ' "$WORK/morvel.$r.txt" "$WORK/rocksdb.$r.txt"
done | awk '
  { if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 } v[$2] = v[$2] " " $3 }
  END {
    for (i = 1; i <= n; i++) {
      k = order[i]; m = split(substr(v[k], 2), a, " ")
      for (x = 1; x <= m; x++) for (y = x + 1; y <= m; y++) if (a[y] < a[x]) { t = a[x]; a[x] = a[y]; a[y] = t }
      med = (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
      printf "%-12s %.2f  (rounds:%s)\n", k, med, v[k]
    }
  }'
