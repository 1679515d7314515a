#!/usr/bin/env python3
"""Opt-in peer figure for parse_bench: PostgreSQL's own parser (libpg_query through pglast)
on the same generated corpora, text in, serialized tree (JSON) out. Not run by CI.

    pip install pglast
    build/bench/parse_bench --corpus insert --print > /tmp/insert.sql
    python3 bench/parse_peer_pglast.py /tmp/insert.sql [seconds]

Statements PostgreSQL rejects (dialect differences such as ? parameters or VECTOR types) are
left out and counted. Prints "MBps=X stmts_per_s=Y skipped=N" like parse_bench.
"""
import sys
import time

from pglast import parser


def main() -> int:
    path = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
    corpus = []
    skipped = 0
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            try:
                parser.parse_sql_json(line)
                corpus.append(line)
            except Exception:
                skipped += 1
    if not corpus:
        print(f"MBps=0 stmts_per_s=0 skipped={skipped}")
        return 1
    sizes = [len(s.encode()) for s in corpus]
    total_bytes = 0
    statements = 0
    start = time.perf_counter()
    elapsed = 0.0
    while elapsed < seconds:
        for sql, size in zip(corpus, sizes):
            parser.parse_sql_json(sql)
            total_bytes += size
            statements += 1
        elapsed = time.perf_counter() - start
    print(f"MBps={total_bytes / elapsed / 1e6:.1f} stmts_per_s={statements / elapsed:.0f} "
          f"skipped={skipped}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
