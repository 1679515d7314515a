"""What the *_peers.py scripts share: run one of our bench programs (ours and SQLite in one
process) and DuckDB over the same rows and queries, each result fetched whole as an Arrow table,
best of three, once on one thread and once on all threads."""
import os
import re
import subprocess
import sys
import time

import duckdb


def duckdb_times(setup: list, queries: list, threads: int) -> dict:
    """name -> (best milliseconds, result rows) of each (name, sql) after the setup statements."""
    con = duckdb.connect(":memory:")
    con.execute(f"SET threads = {threads}")
    for sql in setup:
        con.execute(sql)
    out = {}
    for name, sql in queries:
        best = float("inf")
        for _ in range(3):
            start = time.perf_counter()
            table = con.sql(sql).to_arrow_table()
            best = min(best, time.perf_counter() - start)
        out[name] = (best * 1e3, table.num_rows)
    con.close()
    return out


def bench_arguments(default_binary: str, defaults: dict):
    """The bench program (first argument unless it is an option) and --NAME VALUE integers."""
    args = sys.argv[1:]
    binary = default_binary
    if args and not args[0].startswith("--"):
        binary = args.pop(0)
    values = dict(defaults)
    for name in defaults:
        if f"--{name}" in args:
            values[name] = int(args[args.index(f"--{name}") + 1])
    return binary, values


def run_ours(command: list, pattern: str) -> dict:
    """Runs our bench program, prints its output, and returns name -> the floats `pattern`
    captures after the name on each line it matches."""
    text = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    print(text, end="")
    ours = {}
    for line in text.splitlines():
        m = re.match(r"(.+?)\s+" + pattern, line)
        if m:
            ours[m.group(1).strip()] = tuple(float(g) for g in m.groups()[1:])
    return ours


def both_thread_counts(setup: list, queries: list):
    one = duckdb_times(setup, queries, 1)
    many = duckdb_times(setup, queries, os.cpu_count())
    print(f"\nDuckDB {duckdb.__version__}, best of 3, results fetched as Arrow tables")
    return one, many


def print_ratios(queries: list, ours: dict, one: dict, many: dict, width: int) -> None:
    """One line a query: DuckDB's times and DuckDB's time over ours (above 1: ours is faster)."""
    for name, _ in queries:
        t1, n = one[name]
        tn, _ = many[name]
        line = f"{name:<{width}} duckdb 1 thread {t1:9.1f} ms   all threads {tn:9.1f} ms   ({n} rows)"
        if name in ours:
            mine = ours[name][0]
            line += f"   ratio ours/duckdb {t1 / mine:.2f} (1 thread), {tn / mine:.2f} (all)"
        print(line)
