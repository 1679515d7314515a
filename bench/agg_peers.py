#!/usr/bin/env python3
"""agg_bench beside DuckDB: runs build/bench/agg_bench (ours serial and parallel, and SQLite, in
one process), then DuckDB over the same rows (built by the same formula in DuckDB's own SQL) and
the same aggregate queries, each result fetched whole as an Arrow table, best of three; DuckDB
once on one thread and once on all threads. Prints each query's figures and the speed ratios
DuckDB / ours (DuckDB's time over ours: above 1 means ours is faster). Not run by CI.

    python3 bench/agg_peers.py [path/to/agg_bench] [--rows N]
"""
import os
import re
import subprocess
import sys
import time

import duckdb

QUERIES = [
    ("group 100", "SELECT k100, count(*), sum(v), avg(d) FROM t GROUP BY k100"),
    ("group 100k", "SELECT k100k, count(*), sum(v), avg(d) FROM t GROUP BY k100k"),
    ("count and sum", "SELECT count(*), sum(v) FROM t"),
]


def duckdb_times(rows: int, threads: int) -> dict:
    con = duckdb.connect(":memory:")
    con.execute(f"SET threads = {threads}")
    con.execute(
        "CREATE TABLE t AS SELECT (i % 100)::INTEGER AS k100, (i * 7919 % 100000)::INTEGER AS k100k, "
        f"(i % 1000)::INTEGER AS v, ((i % 977) / 4.0)::DOUBLE AS d FROM range({rows}) r(i)")
    out = {}
    for name, sql in QUERIES:
        best = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            table = con.sql(sql).to_arrow_table()
            best = min(best, time.perf_counter() - start)
        out[name] = (best * 1e3, table.num_rows)
    con.close()
    return out


def main() -> int:
    binary = "build/bench/agg_bench"
    rows = 1000000
    args = sys.argv[1:]
    if args and not args[0].startswith("--"):
        binary = args.pop(0)
    if "--rows" in args:
        rows = int(args[args.index("--rows") + 1])
    ours_text = subprocess.run([binary, "--rows", str(rows)], check=True, capture_output=True,
                               text=True).stdout
    print(ours_text, end="")
    ours = {}
    for line in ours_text.splitlines():
        m = re.match(r"(.+?)\s+serial\s+([\d.]+) ms\s+parallel\s+([\d.]+) ms", line)
        if m:
            ours[m.group(1).strip()] = (float(m.group(2)), float(m.group(3)))
    one = duckdb_times(rows, 1)
    many = duckdb_times(rows, os.cpu_count())
    print(f"\nDuckDB {duckdb.__version__}, best of 3, results fetched as Arrow tables")
    for name, _ in QUERIES:
        t1, n = one[name]
        tn, _ = many[name]
        line = f"{name:<14} duckdb 1 thread {t1:8.1f} ms   all threads {tn:8.1f} ms   ({n} rows)"
        if name in ours:
            serial, parallel = ours[name]
            line += (f"   ratio duckdb/ours: serial vs 1 thread {t1 / serial:.2f}, "
                     f"parallel vs all threads {tn / parallel:.2f}")
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
