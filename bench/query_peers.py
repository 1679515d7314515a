#!/usr/bin/env python3
"""query_bench beside DuckDB: runs build/bench/query_bench (ours and SQLite in one process), then
DuckDB over the same rows (built by the same formula in DuckDB's own SQL) and the same queries,
each result fetched whole as an Arrow table, best of three; DuckDB once on one thread (as our
operators run) and once on all threads. Prints each query's figures and the speed ratios
ours / DuckDB (DuckDB's time over ours). Not run by CI.

    python3 bench/query_peers.py [path/to/query_bench] [--rows N]
"""
import sys

from duckdb_peer import both_thread_counts, bench_arguments, print_ratios, run_ours

QUERIES = [
    ("filter+project", "SELECT id, s FROM t WHERE d < 0.1"),
    ("order by d limit 10", "SELECT id, d FROM t ORDER BY d LIMIT 10"),
    ("order by d", "SELECT id, d FROM t ORDER BY d"),
    ("hash join on k", "SELECT t.id, u.v FROM t JOIN u ON t.k = u.k"),
    ("union of k", "SELECT k FROM t UNION SELECT v FROM u"),
]


def main() -> int:
    binary, opts = bench_arguments("build/bench/query_bench", {"rows": 1000000, "right": 100000})
    rows, right = opts["rows"], opts["right"]
    ours = run_ours([binary, "--rows", str(rows), "--right", str(right)],
                    r"ours\s+([\d.]+) ms\s+sqlite\s+([\d.]+) ms")
    setup = [
        "CREATE TABLE t AS SELECT i::INTEGER AS id, (i * 7919 % 100000)::INTEGER AS k, "
        "'s' || (i * 31 % 1000000)::VARCHAR AS s, "
        "((i::UBIGINT * 2654435761) % 1000003)::DOUBLE / 1000003.0 AS d "
        f"FROM range({rows}) r(i)",
        f"CREATE TABLE u AS SELECT j::INTEGER AS k, (2 * j)::INTEGER AS v FROM range({right}) r(j)",
    ]
    one, many = both_thread_counts(setup, QUERIES)
    print_ratios(QUERIES, ours, one, many, 26)
    return 0


if __name__ == "__main__":
    sys.exit(main())
