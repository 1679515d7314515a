#!/usr/bin/env python3
"""window_bench beside DuckDB: runs build/bench/window_bench (ours and SQLite in one process),
then DuckDB over the same rows (built by the same formula in DuckDB's own SQL) and the same
window queries, each result fetched whole as an Arrow table, best of three; DuckDB once on one
thread (as our operators run) and once on all threads. Prints each query's figures and the speed
ratios ours / DuckDB (DuckDB's time over ours). Not run by CI.

    python3 bench/window_peers.py [path/to/window_bench] [--rows N]
"""
import sys

from duckdb_peer import both_thread_counts, bench_arguments, print_ratios, run_ours

QUERIES = [
    ("scan", "SELECT x FROM t"),
    ("row_number", "SELECT row_number() OVER (PARTITION BY g ORDER BY x) FROM t"),
    ("running sum", "SELECT sum(v) OVER (PARTITION BY g ORDER BY x) FROM t"),
    ("lag", "SELECT lag(v) OVER (PARTITION BY g ORDER BY x) FROM t"),
    ("three windows",
     "SELECT row_number() OVER (PARTITION BY g ORDER BY x), sum(v) OVER (PARTITION BY g ORDER "
     "BY x), lag(v) OVER (PARTITION BY g ORDER BY x) FROM t"),
]


def main() -> int:
    binary, opts = bench_arguments("build/bench/window_bench", {"rows": 1000000})
    rows = opts["rows"]
    ours = run_ours([binary, "--rows", str(rows)], r"ours\s+([\d.]+) ms\s+sqlite\s+([\d.]+) ms")
    setup = [
        "CREATE TABLE t AS SELECT (i % 1000)::INTEGER AS g, (i * 7919 % 1000003)::INTEGER AS x, "
        f"(i % 97)::INTEGER AS v FROM range({rows}) r(i)"
    ]
    one, many = both_thread_counts(setup, QUERIES)
    print_ratios(QUERIES, ours, one, many, 16)
    return 0


if __name__ == "__main__":
    sys.exit(main())
