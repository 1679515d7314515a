#!/usr/bin/env bash
# Side-by-side run of db_bench and the same driver over RocksDB (Debian's librocksdb-dev,
# default options, write-ahead log on, one synced WriteBatch per transaction). Opt-in, never
# part of CI: it installs librocksdb-dev when missing. Both programs get the same flags; the
# script prints both outputs and our figure over RocksDB's for each line.
#   bench/rocksdb_compare.sh [--num N] [--benchmarks a,b] [--value_size B] [--batch K] ...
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
"$BUILD/bench/db_bench" --db "$WORK/morvel" "${args[@]}" | tee "$WORK/morvel.txt"
echo "disk_kib=$(du -sk "$WORK/morvel" | cut -f1)" | tee -a "$WORK/morvel.txt"
echo "--- rocksdb"
"$WORK/db_bench_rocksdb" --db "$WORK/rocksdb" "${args[@]}" | tee "$WORK/rocksdb.txt"
echo "disk_kib=$(du -sk "$WORK/rocksdb" | cut -f1)" | tee -a "$WORK/rocksdb.txt"
echo "--- ratios (morvel / rocksdb; ops/sec above 1 is faster, peak_rss below 1 is smaller)"
awk '
  FNR == NR { if ($2 == ":") ours[$1] = $5; else if ($1 ~ /^peak_rss_kib=/) { split($1, a, "="); our_rss = a[2] } else if ($1 ~ /^disk_kib=/) { split($1, a, "="); our_disk = a[2] } next }
  $2 == ":" { if ($5 > 0) printf "%-12s ops/sec %.2f\n", $1, ours[$1] / $5 }
  $1 ~ /^peak_rss_kib=/ { split($1, a, "="); printf "peak_rss     %.2f\n", our_rss / a[2] }
  $1 ~ /^disk_kib=/ { split($1, a, "="); if (a[2] > 0) printf "disk         %.2f\n", our_disk / a[2] }
' "$WORK/morvel.txt" "$WORK/rocksdb.txt"
rm -rf "$WORK/morvel" "$WORK/rocksdb"
