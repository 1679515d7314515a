"""Writers beside readers and beside each other, Morvel (on disk) and sqlite3 (WAL,
synchronous=NORMAL) side by side in one run, engines interleaved per repetition.

1. Commits per second of one writer thread (autocommit single-row INSERTs) while another
   thread keeps a result stream open on the same table, as a fraction of the rate without it.
2. Eight threads of autocommit INSERTs of distinct keys for --insert-seconds: rows and errors.
3. Eight threads of transfers between 1,000 accounts in explicit transactions: commits,
   conflicts, and whether the sum of the balances is preserved.

Medians over --repeat runs with the spread (min-max). Run: .venv/bin/python
bench/concurrent_commit_bench.py [--seconds 2] [--repeat 5] [--insert-seconds 30].
"""

import argparse
import os
import random
import sqlite3
import statistics
import tempfile
import threading
import time

import _morvel

Database = _morvel.database.Database
TxnMode = _morvel.types.TxnMode


class Morvel:
    name = "morvel"

    def __init__(self, directory):
        self.path = os.path.join(directory, "bench.morvel")
        self.db = Database.open(self.path)

    def setup(self, rows):
        self.db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)")
        self.db.execute_sql(
            "INSERT INTO t VALUES " + ", ".join(f"({-i - 1}, {i})" for i in range(rows))
        )

    def writer(self):
        return lambda i: self.db.execute_sql("INSERT INTO t VALUES (?, ?)", [i, i])

    def open_stream(self):
        s = self.db.execute_sql_stream("SELECT id, v FROM t")
        it = iter(s)
        next(it)
        return s.close

    def close(self):
        self.db.close()


class Sqlite:
    name = "sqlite3"

    def __init__(self, directory):
        self.path = os.path.join(directory, "bench.sqlite")
        self.db = self._connect()

    def _connect(self):
        c = sqlite3.connect(self.path, isolation_level=None, check_same_thread=False, timeout=60)
        c.execute("PRAGMA journal_mode=WAL")
        c.execute("PRAGMA synchronous=NORMAL")
        return c

    def setup(self, rows):
        self.db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)")
        self.db.execute("BEGIN")
        self.db.executemany("INSERT INTO t VALUES (?, ?)", [(-i - 1, i) for i in range(rows)])
        self.db.execute("COMMIT")

    def writer(self):
        c = self._connect()
        return lambda i: c.execute("INSERT INTO t VALUES (?, ?)", (i, i))

    def open_stream(self):
        c = self._connect()
        cur = c.execute("SELECT id, v FROM t")
        cur.fetchone()  # the read transaction stays open while the cursor is unfinished
        return lambda: (cur.close(), c.close())

    def close(self):
        self.db.close()


def commit_rate(engine, seconds, base, with_stream):
    write = engine.writer()
    close_stream = engine.open_stream() if with_stream else None
    done = [0]

    def run():
        end = time.perf_counter() + seconds
        i = base
        while time.perf_counter() < end:
            write(i)
            i += 1
        done[0] = i - base

    t = threading.Thread(target=run)
    began = time.perf_counter()
    t.start()
    t.join()
    elapsed = time.perf_counter() - began
    if close_stream:
        close_stream()
    return done[0] / elapsed


def spread(samples):
    return statistics.median(samples), min(samples), max(samples)


def stream_fractions(args):
    fractions = {"morvel": [], "sqlite3": []}
    rates = {(n, s): [] for n in fractions for s in (False, True)}
    with tempfile.TemporaryDirectory() as d:
        os.makedirs(os.path.join(d, "m"))
        os.makedirs(os.path.join(d, "s"))
        engines = [Morvel(os.path.join(d, "m")), Sqlite(os.path.join(d, "s"))]
        for e in engines:
            e.setup(2000)
        base = 0
        for rep in range(args.repeat):
            for e in engines if rep % 2 == 0 else reversed(engines):
                commit_rate(e, args.seconds / 4, base, False)  # warm-up
                base += 10_000_000
                order = (False, True) if rep % 2 == 0 else (True, False)
                got = {}
                for with_stream in order:
                    got[with_stream] = commit_rate(e, args.seconds, base, with_stream)
                    base += 10_000_000
                free, held = got[False], got[True]
                rates[(e.name, False)].append(free)
                rates[(e.name, True)].append(held)
                fractions[e.name].append(held / free)
        for e in engines:
            e.close()
    print("1. one writer's commits/s, alone and beside an open stream of another thread")
    for name, f in fractions.items():
        free, held = spread(rates[(name, False)]), spread(rates[(name, True)])
        fr = spread(f)
        print(
            f"   {name:8} alone {free[0]:8.0f}/s ({free[1]:.0f}-{free[2]:.0f})  "
            f"with stream {held[0]:8.0f}/s ({held[1]:.0f}-{held[2]:.0f})  "
            f"fraction {fr[0]:.2f} ({fr[1]:.2f}-{fr[2]:.2f})"
        )


def run_threads(target, count=8):
    threads = [threading.Thread(target=target, args=(n,)) for n in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def parallel_inserts(args):
    with tempfile.TemporaryDirectory() as d:
        db = Database.open(os.path.join(d, "ins.morvel"))
        db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, w INTEGER)")
        counts, errors = [0] * 8, []
        end = time.perf_counter() + args.insert_seconds

        def run(w):
            i = 0
            while time.perf_counter() < end:
                try:
                    db.execute_sql("INSERT INTO t VALUES (?, ?)", [w * 100_000_000 + i, w])
                    counts[w] += 1
                except _morvel.MorvelError as e:
                    errors.append(e.code)
                i += 1

        run_threads(run)
        stored = db.execute_sql("SELECT count(*) AS n FROM t")[0]["n"]
        db.close()
    print(
        f"2. 8 threads of autocommit INSERTs for {args.insert_seconds} s: {sum(counts)} "
        f"acknowledged, {stored} stored, {len(errors)} errors {sorted(set(errors))}"
    )


def transfers(args):
    with tempfile.TemporaryDirectory() as d:
        db = Database.open(os.path.join(d, "acct.morvel"))
        db.execute_sql("CREATE TABLE acct (id INTEGER PRIMARY KEY, balance INTEGER)")
        db.execute_sql("INSERT INTO acct VALUES " + ", ".join(f"({i}, 100)" for i in range(1000)))
        committed, conflicts = [0], [0]
        lock = threading.Lock()
        end = time.perf_counter() + args.transfer_seconds

        def run(seed):
            rng = random.Random(seed)
            while time.perf_counter() < end:
                a, b = rng.sample(range(1000), 2)
                t = db.begin(TxnMode.READ_WRITE)
                t.execute_sql("UPDATE acct SET balance = balance - 1 WHERE id = ?", [a])
                t.execute_sql("UPDATE acct SET balance = balance + 1 WHERE id = ?", [b])
                try:
                    t.commit()
                    with lock:
                        committed[0] += 1
                except _morvel.MorvelError:
                    with lock:
                        conflicts[0] += 1

        run_threads(run)
        total = db.execute_sql("SELECT sum(balance) AS s FROM acct")[0]["s"]
        db.close()
    print(
        f"3. 8 threads of transfers between 1,000 accounts for {args.transfer_seconds} s: "
        f"{committed[0]} committed, {conflicts[0]} conflicts, sum {total} (expected 100000)"
    )


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--seconds", type=float, default=2.0)
    p.add_argument("--repeat", type=int, default=5)
    p.add_argument("--insert-seconds", type=float, default=30.0)
    p.add_argument("--transfer-seconds", type=float, default=10.0)
    args = p.parse_args()
    stream_fractions(args)
    parallel_inserts(args)
    transfers(args)


if __name__ == "__main__":
    main()
