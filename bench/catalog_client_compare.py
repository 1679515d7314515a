#!/usr/bin/env python3
"""Side by side in one run: Catalog.write_table and Catalog.scan_table against the polars calls
a user would make directly on the same files. (overwrite) a 1M-row frame written to a registered
table, against df.write_parquet; (scan) scan_table(...).collect() of it, against
pl.scan_parquet(path).collect(); (append) 100k rows appended onto the 1M-row table, against the
same read, concat and write by hand. Ours and the peer alternate, each from the same starting
file; a figure is the best of --reps. A ratio is the peer's time over ours (above 1: we are
faster). Opt-in; never run by CI.
Usage: PYTHONPATH=BUILD/python catalog_client_compare.py [--rows N] [--append-rows N] [--reps N]"""
import argparse
import os
import shutil
import tempfile
import time

import numpy as np
import polars as pl

from _morvel import Catalog


def frame(rows, start, seed):
    rng = np.random.default_rng(seed)
    return pl.DataFrame({
        "id": np.arange(start, start + rows, dtype=np.int64),
        "x": rng.random(rows),
        "s": [f"name{i % 10_000:05d}" for i in range(rows)],
    })


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def compare(reps, ours, peer, reset=None):
    """Best of `reps` for each side, alternating; `reset` runs untimed before every call."""
    best_ours = best_peer = float("inf")
    for _ in range(reps):
        for side in ("ours", "peer"):
            if reset is not None:
                reset()
            took = timed(ours if side == "ours" else peer)
            if side == "ours":
                best_ours = min(best_ours, took)
            else:
                best_peer = min(best_peer, took)
    return best_ours, best_peer


def line(name, ours, peer):
    print(f"{name}: ours {ours:.3f} s, polars {peer:.3f} s; vs polars {peer / ours:.2f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--append-rows", type=int, default=100_000)
    ap.add_argument("--reps", type=int, default=7)
    args = ap.parse_args()
    base = frame(args.rows, 0, 1)
    extra = frame(args.append_rows, args.rows, 2)
    with tempfile.TemporaryDirectory() as d:
        ours_path = os.path.join(d, "ours.parquet")
        peer_path = os.path.join(d, "peer.parquet")
        seed_path = os.path.join(d, "seed.parquet")
        Catalog.create_catalog("bench")
        Catalog.create_namespace("bench", "default")
        Catalog.write_table(base, "bench", "default", "t", delta_mode="overwrite",
                            storage_location=ours_path)

        line("overwrite", *compare(
            args.reps,
            lambda: Catalog.write_table(base, "bench", "default", "t", delta_mode="overwrite"),
            lambda: base.write_parquet(peer_path)))

        ours_rows = Catalog.scan_table("bench", "default", "t").collect()
        assert ours_rows.equals(pl.scan_parquet(peer_path).collect()) and ours_rows.equals(base)
        line("scan", *compare(
            args.reps,
            lambda: Catalog.scan_table("bench", "default", "t").collect(),
            lambda: pl.scan_parquet(peer_path).collect()))

        base.write_parquet(seed_path)

        def reset():
            shutil.copyfile(seed_path, ours_path)
            shutil.copyfile(seed_path, peer_path)

        def peer_append():
            existing = pl.scan_parquet(peer_path).collect()
            pl.concat([existing, extra]).write_parquet(peer_path)

        line("append", *compare(
            args.reps,
            lambda: Catalog.write_table(extra, "bench", "default", "t", delta_mode="append"),
            peer_append, reset))
        reset()
        Catalog.write_table(extra, "bench", "default", "t", delta_mode="append")
        peer_append()
        assert pl.read_parquet(ours_path).equals(pl.read_parquet(peer_path))
        assert pl.read_parquet(ours_path).height == args.rows + args.append_rows
        Catalog.delete_catalog("bench")


if __name__ == "__main__":
    main()
