#!/usr/bin/env python3
"""Opt-in peer figure for parse_bench: SQLite's statement compiler (sqlite3_prepare through the
standard library's sqlite3 module, statement cache off) on the same generated corpora, over
tables that have the corpus's columns. Each statement is compiled as EXPLAIN <statement> and
stepped once, so nothing of it runs. Not run by CI; the Python call adds about a microsecond per
statement.

    build/bench/parse_bench --corpus select --print > /tmp/select.sql
    python3 bench/parse_peer_sqlite.py /tmp/select.sql [seconds]

Statements SQLite rejects (dialect differences) are left out and counted. Prints
"MBps=X stmts_per_s=Y skipped=N best_MBps=B" like parse_bench, B from the fastest pass over
the corpus.
"""
import sqlite3
import sys
import time

COLUMNS = "id, name, price, created_at, status, amount, customer_id, order_id, score, tier, " \
    "quantity, updated_at"
TABLES = ["orders", "customers", "products", "events", "line_items"]


def main() -> int:
    path = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
    conn = sqlite3.connect(":memory:", cached_statements=0)
    for t in TABLES:
        conn.execute(f"CREATE TABLE {t} ({COLUMNS})")
    corpus = []
    skipped = 0
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            params = (1,) * line.count("?")
            try:
                conn.execute("EXPLAIN " + line, params)
                corpus.append(("EXPLAIN " + line, params, len(line)))
            except sqlite3.Error:
                skipped += 1
    if not corpus:
        print("no statement compiled")
        return 1
    total_bytes = 0
    count = 0
    pass_bytes = sum(size for _, _, size in corpus)
    best = float("inf")
    start = time.perf_counter()
    while True:
        pass_start = time.perf_counter()
        for sql, params, size in corpus:
            conn.execute(sql, params)
        now = time.perf_counter()
        best = min(best, now - pass_start)
        total_bytes += pass_bytes
        count += len(corpus)
        elapsed = now - start
        if elapsed >= seconds:
            break
    print(f"MBps={total_bytes / elapsed / 1e6:.1f} stmts_per_s={count / elapsed:.0f} "
          f"skipped={skipped} best_MBps={pass_bytes / best / 1e6:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
