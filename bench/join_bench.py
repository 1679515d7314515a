#!/usr/bin/env python3
"""Joins side by side through Python: _morvel against sqlite3 and DuckDB (one thread), in
memory, on the same rows, the engines interleaved task by task, each task repeated (--reps) and
reported as the median milliseconds with the spread (min-max), and peer / ours (above 1: ours is
faster) with the spread of the per-repetition ratios.

Tables: fact(id, k, v, a, b, c) of --fact rows (k takes --dim values, a, b and c 1,000 each),
dim(id, w) of --dim rows, d1, d2, d3(id, x) of 1,000 rows, self(id, k, v) of 20,000 rows, and
t1 .. t9 (a, b, c, d, e, x) of 100 rows.
Tasks: a comma join and the same JOIN ... ON of fact and dim on k with a filter on each side
(and the comma join written with fact last); a star join of fact with d1, d2, d3 (and the same
written with d1 first, and grouped by a fact column with d1 first); a three-table chain written in its worst order (two large
tables first, joined only through the small third); a self-join of 20,000 rows with a filter and
a key equality; the five-table and seven-table comma joins of 100-row tables with chains of
equalities in WHERE.
--memory: instead, under memory_limit_bytes = 64 MiB, each statement of the memory table in a
child process of its own: its outcome, seconds, the child's peak RSS growth over its RSS before
the statement, and whether the next statement succeeds.
Opt-in; never run by CI.
Usage: PYTHONPATH=BUILD/python join_bench.py [--fact N] [--dim N] [--reps N] [--tasks a,b]
       [--memory]"""
import argparse
import json
import random
import resource
import sqlite3
import statistics
import subprocess
import sys
import time

import duckdb

import _morvel

FACT = "CREATE TABLE fact (id INTEGER, k INTEGER, v INTEGER, a INTEGER, b INTEGER, c INTEGER)"
DIM = "CREATE TABLE dim (id INTEGER, w INTEGER)"
SMALL = "CREATE TABLE {} (id INTEGER, x INTEGER)"
SELF = "CREATE TABLE self (id INTEGER, k INTEGER, v INTEGER)"
TINY = "CREATE TABLE t{0} (a{0} INTEGER, b{0} INTEGER, c{0} INTEGER, d{0} INTEGER, e{0} INTEGER, x{0} TEXT)"

TASKS = {
    "comma_join": "SELECT count(*), sum(f.v + d.w) FROM fact AS f, dim AS d "
                  "WHERE f.k = d.id AND f.v < 500 AND d.w < 50",
    "join_on": "SELECT count(*), sum(f.v + d.w) FROM fact AS f JOIN dim AS d ON f.k = d.id "
               "WHERE f.v < 500 AND d.w < 50",
    "star_join": "SELECT count(*), sum(d1.x + d2.x + d3.x) FROM fact AS f, d1, d2, d3 "
                 "WHERE f.a = d1.id AND f.b = d2.id AND f.c = d3.id AND d1.x < 500 AND d2.x < 500 "
                 "AND d3.x < 500",
    "comma_join_big_right": "SELECT count(*), sum(f.v + d.w) FROM dim AS d, fact AS f "
                            "WHERE f.k = d.id AND f.v < 500 AND d.w < 50",
    "star_dim_first": "SELECT count(*), sum(d1.x + d2.x + d3.x) FROM d1, fact AS f, d2, d3 "
                      "WHERE f.a = d1.id AND f.b = d2.id AND f.c = d3.id AND d1.x < 500 "
                      "AND d2.x < 500 AND d3.x < 500",
    "star_group_by": "SELECT f.c, count(*), sum(f.v) FROM d1, fact AS f, d2 WHERE f.a = d1.id "
                     "AND f.b = d2.id AND d1.x < 500 AND d2.x < 500 GROUP BY f.c",
    "worst_order_chain": "SELECT count(*), sum(p.v + q.w) FROM fact AS p, dim AS q, d1 "
                         "WHERE p.a = d1.id AND q.id = d1.x AND d1.id < 10",
    "self_join_20k": "SELECT count(*), sum(a.v + b.v) FROM self AS a, self AS b "
                     "WHERE a.k = b.id AND a.v < 50",
    "five_tables": "SELECT x1, x9, x6, x3, x2 FROM t1, t9, t6, t3, t2 "
                   "WHERE d6 IN (1, 2, 3, 488) AND 488 = d2 AND a3 = b9 AND c9 = 688 AND a1 = d9",
    "seven_tables": "SELECT count(*), min(x1), max(x7) FROM t1, t2, t3, t4, t5, t6, t7 "
                    "WHERE a1 = b2 AND a2 = b3 AND a3 = b4 AND a4 = b5 AND a5 = b6 AND a6 = b7",
}

# Each statement's rows are made inside the statement, so the store holds none of them.
def generated(rows_a, rows_b, name):
    return (f"(SELECT a.g * {rows_b} + b.g AS k, a.g AS v FROM generate_series(0, {rows_a - 1}) "
            f"AS a(g), generate_series(0, {rows_b - 1}) AS b(g)) AS {name}")


MEMORY = {
    "hash_join_2m_x_2m": f"SELECT count(*) FROM {generated(100000, 20, 'x')} JOIN "
                         f"{generated(100000, 20, 'y')} ON x.k = y.k",
    "group_by_5m_groups": f"SELECT count(*) FROM (SELECT k, count(*) FROM "
                          f"{generated(100000, 50, 'x')} GROUP BY k) AS s",
    "distinct_5m_rows": f"SELECT count(*) FROM (SELECT DISTINCT k FROM {generated(100000, 50, 'x')}) AS s",
    "recursive_cte_doubling_text": "WITH RECURSIVE t(n, s) AS (SELECT 1, 'ab' UNION ALL "
                                   "SELECT n + 1, s || s FROM t WHERE n < 40) SELECT max(length(s)) FROM t",
    "window_partitions_2m_rows": f"SELECT max(r) FROM (SELECT row_number() OVER (PARTITION BY k % 1000 "
                                 f"ORDER BY v) AS r FROM {generated(100000, 20, 'x')}) AS w",
    "union_2m_and_2m": f"SELECT count(*) FROM (SELECT k FROM {generated(100000, 20, 'x')} UNION "
                       f"SELECT k + 1 FROM {generated(100000, 20, 'y')}) AS u",
    "four_table_join_100_rows": "SELECT count(*) FROM t1 AS a, t2 AS b, t3 AS c, t4 AS d "
                                "WHERE a.a1 = b.a2 AND b.a2 = c.a3 AND c.a3 = d.a4",
    # The dimension's texts, 24 MB, are held as the rows of both sides that read it; vectors of
    # them for the aggregate would pass the limit, so the chain hands it rows.
    "star_join_wide_texts": "SELECT count(*), count(w.t), count(v.t) FROM wf AS f, wide AS w, "
                            "wide AS v WHERE f.a = w.id AND f.b = v.id",
}

WIDE = ["CREATE TABLE wf (a INTEGER, b INTEGER)", "CREATE TABLE wide (id INTEGER, t TEXT)",
        "INSERT INTO wf SELECT g % 3000, g % 1000 FROM generate_series(0, 49999) AS s(g)",
        "INSERT INTO wide SELECT g, repeat('x', 8000) FROM generate_series(0, 2999) AS s(g)"]


def tables(args):
    rng = random.Random(72)
    fact = [(i, (i * 7919) % args.dim, i % 1000, i % 1000, (i * 31) % 1000, (i * 17) % 1000)
            for i in range(args.fact)]
    dim = [(i, i % 100) for i in range(args.dim)]
    small = {n: [(i, rng.randint(0, 999)) for i in range(1000)] for n in ("d1", "d2", "d3")}
    self_rows = [(i, rng.randint(0, 20000), rng.randint(0, 100)) for i in range(20000)]
    tiny = {t: [(rng.randint(1, 30), rng.randint(1, 30), rng.choice([688] + list(range(1, 10))),
                 rng.choice([488] + list(range(1, 10))), rng.randint(1, 1000), f"row {t}-{i}")
                for i in range(100)] for t in range(1, 10)}
    out = [(FACT, "fact", fact), (DIM, "dim", dim), (SELF, "self", self_rows)]
    out += [(SMALL.format(n), n, rows) for n, rows in small.items()]
    out += [(TINY.format(t), f"t{t}", rows) for t, rows in tiny.items()]
    return out


def literal(v):
    return f"'{v}'" if isinstance(v, str) else str(v)


class Morvel:
    name = "morvel"

    def __init__(self):
        self.db = _morvel.database.Database.open_in_memory()

    def load(self, ddl, table, rows):
        self.db.execute_sql(ddl)
        for i in range(0, len(rows), 5000):
            values = ",".join("(" + ",".join(literal(v) for v in r) + ")" for r in rows[i:i + 5000])
            self.db.execute_sql(f"INSERT INTO {table} VALUES {values}")

    def run(self, sql):
        return sorted(tuple(r.values()) for r in self.db.execute_sql(sql))


class Sqlite:
    name = "sqlite3"

    def __init__(self):
        self.db = sqlite3.connect(":memory:")

    def load(self, ddl, table, rows):
        self.db.execute(ddl)
        marks = ",".join("?" * len(rows[0]))
        self.db.executemany(f"INSERT INTO {table} VALUES ({marks})", rows)
        self.db.commit()

    def run(self, sql):
        return sorted(self.db.execute(sql).fetchall())


class Duck(Sqlite):
    name = "duckdb"

    def __init__(self):
        self.db = duckdb.connect()
        self.db.execute("SET threads = 1")

    def load(self, ddl, table, rows):
        self.db.execute(ddl)
        self.db.executemany(f"INSERT INTO {table} VALUES ({','.join('?' * len(rows[0]))})", rows)


def same(a, b):
    return len(a) == len(b) and all(
        all(x == y or (isinstance(x, float) and abs(x - y) < 1e-6) for x, y in zip(r, s))
        for r, s in zip(a, b))


def spread(ts):
    return f"{statistics.median(ts) * 1000:9.2f} ({min(ts) * 1000:.2f}-{max(ts) * 1000:.2f})"


def ratios(peer, ours):
    r = [p / o for p, o in zip(peer, ours)]
    return f"{statistics.median(r):6.2f} ({min(r):.2f}-{max(r):.2f})"


def timed_tasks(args):
    engines = [Morvel(), Sqlite(), Duck()]
    for ddl, table, rows in tables(args):
        for e in engines:
            e.load(ddl, table, rows)
    names = [t for t in TASKS if not args.tasks or t in args.tasks.split(",")]
    print(f"fact {args.fact} rows, dim {args.dim} rows, {args.reps} repetitions; ms median (min-max); "
          "peer / ours median (min-max)")
    print(f"{'task':20} {'morvel ms':>24} {'sqlite3 ms':>24} {'duckdb ms':>24} "
          f"{'sqlite3/ours':>20} {'duckdb/ours':>20}")
    for name in names:
        times = {e.name: [] for e in engines}
        answers = {}
        for _ in range(args.reps):
            for e in engines:  # interleaved
                start = time.perf_counter()
                answers[e.name] = e.run(TASKS[name])
                times[e.name].append(time.perf_counter() - start)
        agree = same(answers["morvel"], answers["sqlite3"]) and same(answers["morvel"], answers["duckdb"])
        m, s, d = times["morvel"], times["sqlite3"], times["duckdb"]
        print(f"{name:20} {spread(m):>24} {spread(s):>24} {spread(d):>24} {ratios(s, m):>20} "
              f"{ratios(d, m):>20}{'' if agree else '  ROWS DIFFER'}")


def memory_child(name):
    db = _morvel.database.Database.open_with_config(
        _morvel.types.EmbeddedConfig(memory_limit_bytes=64 << 20))
    if name == "four_table_join_100_rows":
        for ddl, table, rows in tables(argparse.Namespace(fact=1, dim=1)):
            if table.startswith("t"):
                Morvel.load(argparse.Namespace(db=db), ddl, table, rows)
    if name == "star_join_wide_texts":
        for sql in WIDE:
            db.execute_sql(sql)
    db.execute_sql("CREATE TABLE keep (a INTEGER)")
    db.execute_sql("INSERT INTO keep VALUES (1), (2)")
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    try:
        outcome = f"ok {list(db.execute_sql(MEMORY[name])[0].values())}"
    except Exception as e:  # the resource error is the expected outcome past the limit
        outcome = str(e)
    seconds = time.perf_counter() - start
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024
    next_ok = db.execute_sql("SELECT sum(a) AS s FROM keep") == [{"s": 3}]
    print(json.dumps({"outcome": outcome, "seconds": seconds, "grown_mib": grown, "next": next_ok}))


def memory_table():
    print("memory_limit_bytes = 64 MiB; peak RSS growth over the RSS before the statement")
    for name in MEMORY:
        out = subprocess.run([sys.executable, __file__, "--memory-child", name], capture_output=True,
                             text=True, timeout=600)
        if out.returncode != 0:
            print(f"{name:30} child failed: {out.stderr.strip()[-200:]}")
            continue
        r = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"{name:30} {r['seconds']:7.2f} s  +{r['grown_mib']:6.1f} MiB  next statement "
              f"{'ok' if r['next'] else 'FAILED'}  {r['outcome'][:110]}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fact", type=int, default=1_000_000)
    ap.add_argument("--dim", type=int, default=100_000)
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--tasks", default="")
    ap.add_argument("--memory", action="store_true")
    ap.add_argument("--memory-child", default="")
    args = ap.parse_args()
    if args.memory_child:
        memory_child(args.memory_child)
    elif args.memory:
        memory_table()
    else:
        timed_tasks(args)


if __name__ == "__main__":
    main()
