#!/usr/bin/env python3
"""Side by side: the DataFrame engine (frame_bench) against polars and pyarrow.compute on one
Parquet file of 10M rows (a: int64, b: float64, s: 16-byte utf8), in one run. Times are the best
of --reps runs after the file is loaded; the scan is the eager read of the whole file.
Opt-in; never run by CI. Usage: frame_compare.py --bench BUILD/bench/frame_bench [--rows N]"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

from frame_peer import best, random_texts



def write_file(path, rows):
    rng = np.random.default_rng(7)
    a = rng.integers(0, 1_000_000, rows, dtype=np.int64)
    b = rng.random(rows)
    s = random_texts(rng, rows)
    pq.write_table(pa.table({"a": a, "b": b, "s": s}), path)


def polars_times(path, reps):
    df = pl.read_parquet(path)
    f = best(reps, lambda: df.filter((pl.col("a") > 500000) & (pl.col("b") < 0.5)))
    p = best(reps, lambda: df.select((pl.col("a") * 2 + 1).alias("x"),
                                     pl.concat_str([pl.col("s"), pl.col("s")], separator="-")))
    s = best(reps, lambda: pl.read_parquet(path))
    return {"filter": f, "projection": p, "scan": s}


def pyarrow_times(path, reps):
    t = pq.read_table(path)
    f = best(reps, lambda: t.filter(pc.and_kleene(pc.greater(t["a"], 500000), pc.less(t["b"], 0.5))))
    p = best(reps, lambda: (pc.add(pc.multiply(t["a"], 2), 1),
                            pc.binary_join_element_wise(t["s"], t["s"], "-")))
    s = best(reps, lambda: pq.read_table(path))
    return {"filter": f, "projection": p, "scan": s}


def ours(bench, path, reps):
    # One process per op, so that no op runs over the memory another one left behind.
    times = {}
    for op in ("filter", "projection", "scan"):
        out = subprocess.run([bench, path, "--reps", str(reps), "--only", op], check=True,
                             capture_output=True, text=True).stdout
        times[op] = dict(line.split() for line in out.splitlines())[op]
    return {k: float(v) for k, v in times.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True, help="path of the frame_bench binary")
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--reps", type=int, default=5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "frame.parquet")
        write_file(path, args.rows)
        me = ours(args.bench, path, args.reps)
        po = polars_times(path, args.reps)
        pa_ = pyarrow_times(path, args.reps)
    print(f"rows {args.rows}, best of {args.reps}; seconds: ours / polars / pyarrow")
    for op in ("filter", "projection", "scan"):
        print(f"  {op}: {me[op]:.4f} / {po[op]:.4f} / {pa_[op]:.4f}")
    for op in ("filter", "projection", "scan"):
        print(f"{op}: vs polars {po[op] / me[op]:.2f}x, vs pyarrow {pa_[op] / me[op]:.2f}x")


if __name__ == "__main__":
    sys.exit(main())
