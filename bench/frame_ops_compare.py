#!/usr/bin/env python3
"""Side by side: the DataFrame engine's whole-frame operations (frame_ops_bench) against polars
and pyarrow (Table.group_by, join, sort_by) on one Parquet file of 10M rows, in one run: group-by
of k with sum, mean and count (1,000 and 1,000,000 groups), an inner join with a 1M-row table on
an Int64 key, a sort by (i descending, s) and unique rows on k. Times are the best of --reps runs
after the load. Row counts and checksums are compared with polars'.
Opt-in; never run by CI. Usage: frame_ops_compare.py --bench BUILD/bench/frame_ops_bench"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq

from frame_peer import best_with_result as best, random_texts

OPS = ("groupby_small", "groupby_large", "join", "sort", "unique")


def write_files(path, right_path, rows):
    rng = np.random.default_rng(11)
    s = random_texts(rng, rows)
    pq.write_table(pa.table({
        "k_small": rng.integers(0, 1000, rows, dtype=np.int64),
        "k_large": rng.integers(0, 1_000_000, rows, dtype=np.int64),
        "v": rng.integers(0, 1000, rows, dtype=np.int64),
        "f": rng.random(rows),
        "i": rng.integers(0, 100_000, rows, dtype=np.int64),
        "s": s,
    }), path)
    n = 1_000_000
    pq.write_table(pa.table({"rk": np.arange(n, dtype=np.int64) * 2 % n,
                             "w": rng.integers(0, 1000, n, dtype=np.int64)}), right_path)


def polars_times(path, right_path, reps):
    df, r = pl.read_parquet(path), pl.read_parquet(right_path)
    out = {}
    for op, key in (("groupby_small", "k_small"), ("groupby_large", "k_large")):
        t, g = best(reps, lambda: df.group_by(key).agg(pl.col("v").sum(), pl.col("f").mean(),
                                                        pl.col("v").count().alias("n")))
        out[op] = (t, len(g), int(g["v"].sum()))
    t, j = best(reps, lambda: df.join(r, left_on="k_large", right_on="rk", how="inner"))
    out["join"] = (t, len(j), int(j["w"].sum()))
    t, s = best(reps, lambda: df.sort(["i", "s"], descending=[True, False], maintain_order=True))
    out["sort"] = (t, len(s), int(s["v"][0]))
    t, u = best(reps, lambda: df.unique(subset=["k_large"], keep="first", maintain_order=True))
    out["unique"] = (t, len(u), int(u["k_large"].sum()))
    return out


def pyarrow_times(path, right_path, reps):
    t, r = pq.read_table(path), pq.read_table(right_path)
    out = {}
    for op, key in (("groupby_small", "k_small"), ("groupby_large", "k_large")):
        out[op] = best(reps, lambda: t.group_by(key).aggregate(
            [("v", "sum"), ("f", "mean"), ("v", "count")]))[0]
    out["join"] = best(reps, lambda: t.join(r, "k_large", "rk", join_type="inner"))[0]
    out["sort"] = best(reps, lambda: t.sort_by([("i", "descending"), ("s", "ascending")]))[0]
    # pyarrow has no unique-rows call; the group-by of the key with the first row's index.
    out["unique"] = best(reps, lambda: t.group_by("k_large", use_threads=False).aggregate([]))[0]
    return out


def ours(bench, path, right_path, reps):
    times = {}
    for op in OPS:
        line = subprocess.run([bench, path, right_path, "--reps", str(reps), "--only", op],
                              check=True, capture_output=True, text=True).stdout.split()
        times[op] = (float(line[1]), int(line[2]), int(line[3]))
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench", required=True, help="path of the frame_ops_bench binary")
    ap.add_argument("--rows", type=int, default=10_000_000)
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        path, right_path = os.path.join(d, "ops.parquet"), os.path.join(d, "right.parquet")
        write_files(path, right_path, args.rows)
        me = ours(args.bench, path, right_path, args.reps)
        po = polars_times(path, right_path, args.reps)
        pa_ = pyarrow_times(path, right_path, args.reps)
    print(f"rows {args.rows}, best of {args.reps}; seconds: ours / polars / pyarrow")
    bad = 0
    for op in OPS:
        same = me[op][1:] == po[op][1:]
        bad += not same
        print(f"  {op}: {me[op][0]:.4f} / {po[op][0]:.4f} / {pa_[op]:.4f}"
              f"  rows, checksum {me[op][1:]} {'==' if same else '!='} polars {po[op][1:]}")
    for op in OPS:
        print(f"{op}: vs polars {po[op][0] / me[op][0]:.2f}x, vs pyarrow {pa_[op] / me[op][0]:.2f}x")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
