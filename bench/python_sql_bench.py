#!/usr/bin/env python3
"""The statement path through Python, side by side in one run: _morvel against sqlite3 and
DuckDB on the same rows, in memory and on disk, the engines interleaved task by task, each task
repeated (--reps) and reported as the median time with its spread (min-max), and the ratio
sqlite3 / ours (> 1: ours is faster) with the spread of the per-repetition ratios.

Tasks (a table t(id INTEGER PRIMARY KEY, k INTEGER, v DOUBLE, s TEXT) of --rows rows first):
point SELECTs by primary key through execute with a parameter and through a prepared statement,
and inside one read-write transaction,
single-row INSERTs inside one transaction and in autocommit, UPDATE ... WHERE id = ? inside one
transaction and in autocommit, a bulk load as 100-row INSERTs with parameters in one
transaction, rows through a prepared statement in autocommit on disk (beside sqlite3's
executemany in one transaction), and a SELECT of every row into Python. The UPDATEs run again
in memory beside 1,000 other indexed tables ([mem1k]): a statement's cost should not grow with
the catalog.

Durability on disk: a commit of ours returns once its log record is forced to disk; counted
with strace, 3,000 single-row autocommit INSERTs made 3,013 fsync calls, one per commit. That is
sqlite3's WAL with synchronous=FULL (a force at every commit), the peer at equal durability;
synchronous=NORMAL (no force at commit, a power loss may drop the latest commits) is run beside
it. DuckDB runs with its defaults.
Opt-in; never run by CI.
Usage: PYTHONPATH=BUILD/python python_sql_bench.py [--rows N] [--ops N] [--bulk N]
       [--prepared N] [--reps N] [--tasks a,b,...] [--peers sqlite3,duckdb]"""
import argparse
import os
import random
import shutil
import sqlite3
import statistics
import tempfile
import time

import duckdb

import _morvel

READ_WRITE = _morvel.types.TxnMode.READ_WRITE
SCHEMA = "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, v DOUBLE, s TEXT)"
POINT = "SELECT k, v, s FROM t WHERE id = ?"
INSERT = "INSERT INTO t VALUES (?, ?, ?, ?)"
UPDATE = "UPDATE t SET v = ? WHERE id = ?"
INSERT_100 = "INSERT INTO t VALUES " + ", ".join(["(?, ?, ?, ?)"] * 100)


def row(i):
    return [i, i % 1000, i * 0.5, "s%d" % i]


class Morvel:
    def __init__(self, path):
        self.db = (_morvel.database.Database.open(path) if path
                   else _morvel.database.Database.open_in_memory())

    def execute(self, sql, params=None):
        return self.db.execute_sql(sql, params)

    def begin(self):
        self.txn = self.db.begin(READ_WRITE)
        return self.txn.execute_sql

    def commit(self):
        self.txn.commit()

    def begin_queries(self):
        return self.begin()

    def prepared(self, sql):
        ps = self.db.prepare(sql)

        def run(params):
            for i, value in enumerate(params, 1):
                ps.bind(i, value)
            return ps.execute()
        return run

    def executemany(self, sql, rows):
        run = self.prepared(sql)
        for r in rows:
            run(r)

    def close(self):
        self.db.close()


class Peer:
    """A DB-API connection (sqlite3, DuckDB) under the same five operations as ours."""
    BEGIN = "BEGIN"

    def execute(self, sql, params=None):
        cur = self.con.execute(sql, params) if params else self.con.execute(sql)
        return cur.fetchall() if cur.description else None

    def begin(self):
        self.con.execute(self.BEGIN)
        return lambda sql, params: self.con.execute(sql, params)

    def commit(self):
        self.con.execute("COMMIT")

    def begin_queries(self):
        self.con.execute(self.BEGIN)
        return lambda sql, params: self.con.execute(sql, params).fetchall()

    def prepared(self, sql):
        # Both keep the compiled statement of a repeated text: the nearest to a prepared one.
        return lambda params: self.con.execute(sql, params).fetchall()

    def executemany(self, sql, rows):
        self.con.execute(self.BEGIN)
        self.con.executemany(sql, rows)
        self.con.execute("COMMIT")

    def close(self):
        self.con.close()


class Sqlite(Peer):
    def __init__(self, path, synchronous):
        self.con = sqlite3.connect(path or ":memory:", isolation_level=None)
        if path:
            self.con.execute("PRAGMA journal_mode=WAL")
            self.con.execute(f"PRAGMA synchronous={synchronous}")


class Duck(Peer):
    BEGIN = "BEGIN TRANSACTION"

    def __init__(self, path):
        self.con = duckdb.connect(path or ":memory:")


def load(engine, rows):
    engine.execute(SCHEMA)
    run = engine.begin()
    for base in range(0, rows, 100):
        params = []
        for i in range(base, min(base + 100, rows)):
            params += row(i)
        n = len(params) // 4
        sql = INSERT_100 if n == 100 else "INSERT INTO t VALUES " + ", ".join(
            ["(?, ?, ?, ?)"] * n)
        run(sql, params)
    engine.commit()


# Each task: (name, where, body(engine, ctx)); ctx has keys, fresh ids and sizes.
def point_execute(e, c):
    for k in c["keys"]:
        e.execute(POINT, [k])


def point_prepared(e, c):
    run = e.prepared(POINT)
    for k in c["keys"]:
        run([k])


def point_txn(e, c):
    run = e.begin_queries()
    for k in c["keys"]:
        run(POINT, [k])
    e.commit()


def insert_txn(e, c):
    run = e.begin()
    for i in c["fresh"]:
        run(INSERT, row(i))
    e.commit()


def insert_autocommit(e, c):
    for i in c["fresh"]:
        e.execute(INSERT, row(i))


def update_txn(e, c):
    run = e.begin()
    for k in c["keys"]:
        run(UPDATE, [k * 1.5, k])
    e.commit()


def update_autocommit(e, c):
    for k in c["keys"]:
        e.execute(UPDATE, [k * 1.5, k])


def bulk_100(e, c):
    run = e.begin()
    first = c["fresh"][0]
    for base in range(first, first + c["bulk"], 100):
        params = []
        for i in range(base, base + 100):
            params += row(i)
        run(INSERT_100, params)
    e.commit()


def prepared_rows(e, c):
    e.executemany(INSERT, [row(i) for i in c["fresh"][:c["prepared"]]])


def fetch_all(e, c):
    assert len(e.execute("SELECT id, k, v, s FROM t")) >= c["rows"]


TASKS = [
    ("point_select", "mem", point_execute, "ops"),
    ("point_select_prepared", "mem", point_prepared, "ops"),
    ("point_select", "disk", point_execute, "ops"),
    ("point_select_in_txn", "mem", point_txn, "ops"),
    ("insert_in_txn", "mem", insert_txn, "ops"),
    ("insert_autocommit", "mem", insert_autocommit, "ops"),
    ("insert_autocommit", "disk", insert_autocommit, "ops"),
    ("update_in_txn", "mem", update_txn, "ops"),
    ("update_autocommit", "disk", update_autocommit, "ops"),
    ("update_in_txn", "mem1k", update_txn, "ops"),
    ("update_autocommit", "mem1k", update_autocommit, "ops"),
    ("bulk_100_row_inserts", "mem", bulk_100, "bulk"),
    ("prepared_rows_autocommit", "disk", prepared_rows, "prepared"),
    ("select_all_rows", "mem", fetch_all, "rows"),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000, help="rows of t before the tasks")
    ap.add_argument("--ops", type=int, default=10_000, help="statements per point task")
    ap.add_argument("--bulk", type=int, default=200_000, help="rows of the bulk load")
    ap.add_argument("--prepared", type=int, default=20_000, help="rows of the prepared task")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--tasks", default="", help="comma-separated task names (default all)")
    ap.add_argument("--peers", default="sqlite3,duckdb",
                    help="comma-separated peers run beside ours (sqlite3, duckdb)")
    args = ap.parse_args()
    peers = set(filter(None, args.peers.split(",")))
    if unknown := peers - {"sqlite3", "duckdb"}:
        ap.error(f"unknown peers: {', '.join(sorted(unknown))}")
    wanted = set(filter(None, args.tasks.split(",")))
    tasks = [t for t in TASKS if not wanted or t[0] in wanted]
    work = tempfile.mkdtemp(prefix="morvel-pybench-")
    engines = {
        "mem": {"ours": Morvel(None), "sqlite3": Sqlite(None, None), "duckdb": Duck(None)},
        "disk": {"ours": Morvel(os.path.join(work, "m.morvel")),
                 "sqlite3 NORMAL": Sqlite(os.path.join(work, "n.db"), "NORMAL"),
                 "sqlite3 FULL": Sqlite(os.path.join(work, "f.db"), "FULL"),
                 "duckdb": Duck(os.path.join(work, "d.duckdb"))},
        "mem1k": {"ours": Morvel(None), "sqlite3": Sqlite(None, None)},
    }
    for group in engines.values():
        for label in [k for k in group if k != "ours" and k.split()[0] not in peers]:
            group.pop(label).close()
    used = {where for _, where, _, _ in tasks}
    try:
        for where in used:
            for e in engines[where].values():
                load(e, args.rows)
                if where == "mem1k":
                    for i in range(1000):
                        e.execute(f"CREATE TABLE o{i} (id INTEGER PRIMARY KEY, x INTEGER)")
                        e.execute(f"CREATE INDEX o{i}_x ON o{i} (x)")
        rng = random.Random(74)
        times = {}  # (task, where, engine) -> [seconds]
        next_id = args.rows
        for rep in range(args.reps):
            for name, where, body, unit in tasks:
                size = {"ops": args.ops, "bulk": args.bulk, "prepared": args.prepared,
                        "rows": args.rows}[unit]
                ctx = {"keys": [rng.randrange(args.rows) for _ in range(args.ops)],
                       "fresh": list(range(next_id, next_id + max(size, args.ops))),
                       "bulk": args.bulk, "prepared": args.prepared, "rows": args.rows}
                next_id += max(size, args.ops)
                for label, e in engines[where].items():
                    start = time.perf_counter()
                    body(e, ctx)
                    times.setdefault((name, where, label), []).append(
                        time.perf_counter() - start)
        report(tasks, engines, times, args)
    finally:
        for group in engines.values():
            for e in group.values():
                e.close()
        shutil.rmtree(work, ignore_errors=True)


def fmt_times(ts):
    med = statistics.median(ts) * 1e3
    return f"{med:9.1f} ms ({min(ts) * 1e3:.0f}-{max(ts) * 1e3:.0f})"


def report(tasks, engines, times, args):
    print(f"t: {args.rows} rows; {args.ops} statements per point task; bulk {args.bulk} rows; "
          f"prepared {args.prepared} rows; {args.reps} repetitions; median (min-max)")
    for name, where, _, unit in tasks:
        ours = times[(name, where, "ours")]
        print(f"\n{name} [{where}]  ours {fmt_times(ours)}")
        for label in engines[where]:
            if label == "ours":
                continue
            peer = times[(name, where, label)]
            ratios = sorted(p / o for p, o in zip(peer, ours))
            print(f"  {label:<15}{fmt_times(peer)}   {label}/ours "
                  f"{statistics.median(ratios):6.2f} ({ratios[0]:.2f}-{ratios[-1]:.2f})")
    print("\nratio = peer time / our time: > 1 means ours is faster. prepared_rows_autocommit: "
          "ours commits each row, the peers run executemany in one transaction.")


if __name__ == "__main__":
    main()
