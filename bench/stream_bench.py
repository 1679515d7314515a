#!/usr/bin/env python3
"""Result streams side by side through Python, in one run over the same rows: N rows of
(id INTEGER PRIMARY KEY, s TEXT of 200 bytes, x INTEGER = id % 10), the query
`SELECT id, s FROM t WHERE x > ?` with 4 (half the rows pass), consumed row by row.
  ours/sync     Database.execute_sql_stream, one dict per row
  sqlite3       cursor iteration (in-memory database)
  duckdb        fetchmany(1024) batches (in-memory database)
  ours/async    the native asynchronous stream from an asyncio loop, as the asyncio facade
                drives it: poll_next_raw on the loop and deliver_python there; only when nothing
                is ready, one next_raw on an executor thread (--prefetch rows produced ahead)
Each leg runs --rounds times, alternating; the best round counts. Prints rows per second and
ours / peer ratios. Opt-in; never run by CI.
Usage: PYTHONPATH=BUILD/python stream_bench.py [--rows N] [--rounds R] [--prefetch P]"""
import argparse
import asyncio
import sqlite3
import time

import duckdb

import _morvel

QUERY = "SELECT id, s FROM t WHERE x > ?"
TEXT = "x" * 200


class CsvRows:
    """A binary file object producing the bench rows as CSV on demand."""

    def __init__(self, n):
        self.next_id, self.n, self.buf = 1, n, b""

    def read(self, size):
        while len(self.buf) < size and self.next_id <= self.n:
            last = min(self.n, self.next_id + 4999)
            self.buf += b"".join(
                b"%d,%s,%d\n" % (i, TEXT.encode(), i % 10) for i in range(self.next_id, last + 1)
            )
            self.next_id = last + 1
        out, self.buf = self.buf[:size], self.buf[size:]
        return out


def load_ours(n):
    db = _morvel.database.Database.open_in_memory()
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, x INTEGER)")
    assert db.copy_from_csv("t", CsvRows(n)) == n
    return db


def load_sqlite(n):
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, x INTEGER)")
    con.executemany("INSERT INTO t VALUES (?, ?, ?)", ((i, TEXT, i % 10) for i in range(1, n + 1)))
    con.commit()
    return con


def load_duckdb(n):
    con = duckdb.connect(":memory:")
    con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, x INTEGER)")
    con.execute(
        "INSERT INTO t SELECT i, repeat('x', 200), i % 10 FROM range(1, ?) r(i)", [n + 1]
    )
    return con


def ours_sync(db):
    count = 0
    for _row in db.execute_sql_stream(QUERY, [4]):
        count += 1
    return count


PREFETCH = 256


def next_raw_or_none(stream):
    # StopIteration cannot cross a Future: the executor side turns the end into None.
    try:
        return stream.next_raw()
    except StopIteration:
        return None


async def ours_async_rows(db):
    loop = asyncio.get_running_loop()
    stream = db._open_native_async_sql_stream(
        QUERY, [4], prefetch_batches=PREFETCH, max_buffered_batches=PREFETCH
    )
    count = 0
    while True:
        try:
            payload = stream.poll_next_raw()
        except StopIteration:
            return count
        except _morvel.MorvelError as e:
            if e.code != "stream_pending":
                raise
            payload = await loop.run_in_executor(None, next_raw_or_none, stream)
            if payload is None:
                return count
        payload.deliver_python()
        count += 1


def ours_async(db):
    return asyncio.run(ours_async_rows(db))


def sqlite_rows(con):
    count = 0
    for _row in con.execute(QUERY, [4]):
        count += 1
    return count


def duckdb_rows(con):
    cur = con.execute(QUERY, [4])
    count = 0
    while True:
        batch = cur.fetchmany(1024)
        if not batch:
            return count
        for _row in batch:
            count += 1


def main():
    global PREFETCH
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--prefetch", type=int, default=PREFETCH)
    args = ap.parse_args()
    PREFETCH = args.prefetch
    n = args.rows
    expected = sum(1 for i in range(1, n + 1) if i % 10 > 4)
    ours, lite, duck = load_ours(n), load_sqlite(n), load_duckdb(n)
    legs = [
        ("ours/sync", ours_sync, ours),
        ("ours/async", ours_async, ours),
        ("sqlite3", sqlite_rows, lite),
        ("duckdb", duckdb_rows, duck),
    ]
    best = {name: 0.0 for name, _, _ in legs}
    for _ in range(args.rounds):
        for name, fn, target in legs:
            start = time.perf_counter()
            got = fn(target)
            elapsed = time.perf_counter() - start
            assert got == expected, (name, got, expected)
            best[name] = max(best[name], got / elapsed)
    print(f"{n} rows, {expected} pass the filter; best of {args.rounds} rounds")
    for name, _, _ in legs:
        print(f"  {name:<12} {best[name]:>14,.0f} rows/s")
    for peer in ("sqlite3", "duckdb"):
        print(f"  ours/sync / {peer}: {best['ours/sync'] / best[peer]:.2f}x")
    print(f"  ours/async / ours/sync: {best['ours/async'] / best['ours/sync']:.2f}x "
          f"(prefetch {PREFETCH})")
    ours.close()


if __name__ == "__main__":
    main()
