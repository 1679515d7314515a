#!/usr/bin/env python3
"""Side by side in one run: the module's Python DataFrame classes against polars and pyarrow.
(a) a frame built from Python lists (1M ints and 1M strs); (b) a lazy Parquet scan of 10M rows
with a filter and a projection, collected; (c) a CSV file of 10M rows read batch by batch
(collect_batches of ours and of polars, pyarrow.csv.open_csv). Times are the best of --reps calls in this process;
a ratio is the peer's time over ours (above 1: we are faster). Opt-in; never run by CI.
Usage: PYTHONPATH=BUILD/python frame_py_compare.py [--rows N] [--build-rows N] [--reps N]"""
import argparse
import os
import tempfile

import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.csv as pacsv
import pyarrow.parquet as pq

from frame_peer import best, random_texts

import _morvel

T = _morvel.types



def write_file(path, rows):
    rng = np.random.default_rng(7)
    a = rng.integers(0, 1_000_000, rows, dtype=np.int64)
    s = random_texts(rng, rows)
    pq.write_table(pa.table({"a": a, "s": s}), path)


def part_a(rows, reps):
    ks = list(range(rows))
    ss = [f"s{i % 1000:06d}" for i in range(rows)]
    ours = best(reps, lambda: T.DataFrame({"k": ks, "s": ss}))
    polars = best(reps, lambda: pl.DataFrame({"k": ks, "s": ss}))
    arrow = best(reps, lambda: pa.table({"k": ks, "s": ss}))
    assert T.DataFrame({"k": ks, "s": ss}).height == rows
    return ours, polars, arrow


def part_b(path, reps):
    def ours_query():
        return (T.LazyFrame.scan_parquet(path).filter(T.col("a").gt(500000))
                .select("a", "s").collect())

    def polars_query():
        return pl.scan_parquet(path).filter(pl.col("a") > 500000).select("a", "s").collect()

    def arrow_query():
        return pq.read_table(path, columns=["a", "s"], filters=[("a", ">", 500000)])

    assert ours_query().height == polars_query().height == arrow_query().num_rows
    return best(reps, ours_query), best(reps, polars_query), best(reps, arrow_query)


def part_c(path, reps):
    def ours_batches():
        return sum(b.height for b in T.LazyFrame.scan_csv(path).collect_batches())

    def polars_batches():
        return sum(b.height for b in pl.scan_csv(path).collect_batches(chunk_size=8192))

    def arrow_batches():
        return sum(b.num_rows for b in pacsv.open_csv(path))

    assert ours_batches() == polars_batches() == arrow_batches()
    return best(reps, ours_batches), best(reps, polars_batches), best(reps, arrow_batches)


def line(name, ours, polars, arrow):
    print(f"{name}: ours {ours:.3f} s, polars {polars:.3f} s, pyarrow {arrow:.3f} s; "
          f"vs polars {polars / ours:.2f}x, vs pyarrow {arrow / ours:.2f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10_000_000, help="rows of the Parquet file")
    ap.add_argument("--build-rows", type=int, default=1_000_000, help="rows built from lists")
    ap.add_argument("--reps", type=int, default=5)
    args = ap.parse_args()
    line("a (DataFrame from lists)", *part_a(args.build_rows, args.reps))
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "frame.parquet")
        write_file(path, args.rows)
        line("b (scan_parquet, filter, select, collect)", *part_b(path, args.reps))
        csv_path = os.path.join(d, "frame.csv")
        pacsv.write_csv(pq.read_table(path), csv_path)
        line("c (CSV batch by batch)", *part_c(csv_path, args.reps))


if __name__ == "__main__":
    main()
