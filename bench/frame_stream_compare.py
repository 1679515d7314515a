#!/usr/bin/env python3
"""Side by side: bounded DataFrame streams (frame_stream_bench) against pyarrow's streaming
readers, pyarrow.csv.open_csv and ParquetFile.iter_batches, with the same filter
(a > 500000 and b < 0.5) and projection (a*2+1 as x, s) through pyarrow.compute, over a 10M-row
CSV file and its Parquet copy, in one run. Each side runs in its own process so that its peak
resident set (VmHWM, reset after a short warm-up) is its own. Times are the best of --reps.
Opt-in; never run by CI.
Usage: frame_stream_compare.py --bench BUILD/bench/frame_stream_bench [--rows N] [--reps N]"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq

from frame_peer import random_texts

PEER = r'''
import sys, time
import pyarrow as pa, pyarrow.compute as pc, pyarrow.csv as pacsv, pyarrow.parquet as pq
fmt, path, reps, limit = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

def kib(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1])
    return 0

def batches(n=None):
    if fmt == "csv":
        reader = pacsv.open_csv(path, read_options=pacsv.ReadOptions(use_threads=True))
        for b in reader:
            yield b
    else:
        for b in pq.ParquetFile(path).iter_batches(batch_size=8192):
            yield b

def run(stop=None):
    rows = 0
    for b in batches():
        keep = pc.and_kleene(pc.greater(b["a"], 500000), pc.less(b["b"], 0.5))
        f = b.filter(keep)
        out = pa.record_batch([pc.add_checked(pc.multiply_checked(f["a"], 2), 1), f["s"]],
                              names=["x", "s"])
        rows += out.num_rows
        if stop is not None and rows >= stop:
            break
    return rows

run(stop=1000)
open("/proc/self/clear_refs", "w").write("5")
base = kib("VmRSS:")
best = None
for _ in range(reps):
    t = time.perf_counter()
    rows = run()
    took = time.perf_counter() - t
    best = took if best is None else min(best, took)
print(fmt, "%.4f" % best, rows, max(0, kib("VmHWM:") - base) * 1024)
'''


def write_files(csv_path, pq_path, rows):
    rng = np.random.default_rng(7)
    a = rng.integers(0, 1_000_000, rows, dtype=np.int64)
    b = rng.random(rows)
    s = random_texts(rng, rows, b"ghijklmnopqrstuv")
    table = pa.table({"a": a, "b": b, "s": s})
    pq.write_table(table, pq_path, row_group_size=65536)
    pacsv.write_csv(table, csv_path, write_options=pacsv.WriteOptions(quoting_style="none"))


def parse(line):
    fmt, secs, rows, rss = line.split()
    return float(secs), int(rows), int(rss)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True)
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--limit", type=int, default=64 << 20)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        csv_path = os.path.join(d, "t.csv")
        pq_path = os.path.join(d, "t.parquet")
        write_files(csv_path, pq_path, args.rows)
        print(f"{args.rows} rows; csv {os.path.getsize(csv_path) >> 20} MiB, "
              f"parquet {os.path.getsize(pq_path) >> 20} MiB; limit {args.limit >> 20} MiB")
        for fmt, path in (("csv", csv_path), ("parquet", pq_path)):
            ours = subprocess.run([args.bench, fmt, path, "--reps", str(args.reps), "--limit",
                                   str(args.limit)], check=True, capture_output=True, text=True)
            peer = subprocess.run([sys.executable, "-c", PEER, fmt, path, str(args.reps),
                                   str(args.limit)], check=True, capture_output=True, text=True)
            o_s, o_rows, o_rss = parse(ours.stdout.strip().splitlines()[-1])
            p_s, p_rows, p_rss = parse(peer.stdout.strip().splitlines()[-1])
            if o_rows != p_rows:
                sys.exit(f"{fmt}: row counts differ: ours {o_rows}, pyarrow {p_rows}")
            print(f"{fmt}: ours {o_s:.3f} s ({args.rows / o_s / 1e6:.2f} M rows/s, rss "
                  f"+{o_rss >> 20} MiB); pyarrow {p_s:.3f} s ({args.rows / p_s / 1e6:.2f} M rows/s, "
                  f"rss +{p_rss >> 20} MiB)")
            print(f"{fmt}: vs pyarrow {p_s / o_s:.2f}x, rss +{o_rss >> 20} MiB")


if __name__ == "__main__":
    main()
