#!/usr/bin/env python3
"""agg_bench beside DuckDB: runs build/bench/agg_bench (ours serial and parallel, and SQLite, in
one process), then DuckDB over the same rows (built by the same formula in DuckDB's own SQL) and
the same aggregate queries, each result fetched whole as an Arrow table, best of three; DuckDB
once on one thread and once on all threads. Prints each query's figures and the speed ratios
DuckDB / ours (DuckDB's time over ours: above 1 means ours is faster). Not run by CI.

    python3 bench/agg_peers.py [path/to/agg_bench] [--rows N]
"""
import sys

from duckdb_peer import both_thread_counts, bench_arguments, run_ours

QUERIES = [
    ("group 100", "SELECT k100, count(*), sum(v), avg(d) FROM t GROUP BY k100"),
    ("group 100k", "SELECT k100k, count(*), sum(v), avg(d) FROM t GROUP BY k100k"),
    ("count and sum", "SELECT count(*), sum(v) FROM t"),
]


def main() -> int:
    binary, opts = bench_arguments("build/bench/agg_bench", {"rows": 1000000})
    rows = opts["rows"]
    ours = run_ours([binary, "--rows", str(rows)], r"serial\s+([\d.]+) ms\s+parallel\s+([\d.]+) ms")
    setup = [
        "CREATE TABLE t AS SELECT (i % 100)::INTEGER AS k100, (i * 7919 % 100000)::INTEGER AS k100k, "
        f"(i % 1000)::INTEGER AS v, ((i % 977) / 4.0)::DOUBLE AS d FROM range({rows}) r(i)"
    ]
    one, many = both_thread_counts(setup, QUERIES)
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
