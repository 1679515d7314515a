"""Comma joins and JOIN ... ON chains of several small tables, with equalities and filters in
WHERE, against sqlite3: the same rows within a 64 MiB memory limit, where the written order
builds cross products of billions of rows (bench/python_sql_bench.py times them)."""

import random
import sqlite3

import _morvel

Database = _morvel.database.Database
EmbeddedConfig = _morvel.types.EmbeddedConfig


def load(dbs, rng, tables=9, rows=100):
    for t in range(1, tables + 1):
        ddl = f"CREATE TABLE t{t} (a{t} INTEGER, b{t} INTEGER, c{t} INTEGER, d{t} INTEGER, e{t} INTEGER, x{t} VARCHAR(40))"
        values = ",".join(
            f"({rng.randint(1, 30)}, {rng.randint(1, 30)}, {rng.choice([688] + list(range(1, 10)))}, "
            f"{rng.choice([488] + list(range(1, 10)))}, "
            f"{rng.randint(1, 1000)}, 'row {t}-{i}')"
            for i in range(rows)
        )
        for db in dbs:
            (db.execute if isinstance(db, sqlite3.Connection) else db.execute_sql)(ddl)
            (db.execute if isinstance(db, sqlite3.Connection) else db.execute_sql)(f"INSERT INTO t{t} VALUES {values}")


def run(db, sql):
    if isinstance(db, sqlite3.Connection):
        return sorted(db.execute(sql).fetchall())
    out = db.execute_sql(sql)
    return sorted(tuple(r.values()) for r in out) if isinstance(out, list) else out


QUERIES = [
    # The five-table query of the public test files: with the WHERE on top of cross joins, it
    # built 10^10 rows.
    "SELECT x1, x9, x6, x3, x2 FROM t1, t9, t6, t3, t2 "
    "WHERE d6 IN (1, 2, 488) AND 488 = d2 AND a3 = b9 AND c9 = 688 AND a1 = d9",
    "SELECT x1, x2, x3, x4 FROM t1, t2, t3, t4 WHERE a1 = a2 AND a2 = a3 AND a3 = a4 AND c1 = 688",
    # Seven tables, a chain of equalities written out of order.
    "SELECT count(*), min(x1), max(x7) FROM t7, t1, t5, t3, t2, t6, t4 "
    "WHERE a1 = b2 AND a2 = b3 AND a3 = b4 AND a4 = b5 AND a5 = b6 AND a6 = b7 AND d4 = 488",
    "SELECT x1, x2, x3 FROM t1 JOIN t2 ON a1 = a2 JOIN t3 ON b2 = b3 WHERE c3 = 5 AND e1 > 500",
    "SELECT x1, x2, x3 FROM t1, t2, t3 WHERE a1 = a2 AND (b2 = b3 OR c3 = 7) AND e3 < 100",
    "SELECT x1, x2, x3 FROM t1, t2, t3 WHERE a1 + b2 = c3 AND d1 = 1 AND d2 = 2",
    "SELECT x1, x2 FROM t1 LEFT JOIN t2 ON a1 = a2 AND c2 = 5 WHERE d1 = 3",
    "SELECT x1 FROM t1, t2, t3 WHERE a1 = a2 AND a2 IN (SELECT b3 FROM t3 WHERE c3 = 9) AND a3 = b1",
    # A JOIN ... ON after a comma binds tighter than the comma: its ON sees t2 and t3 only.
    "SELECT x1, x2, x3 FROM t1, t2 JOIN t3 ON b2 = b3 WHERE a1 = a2 AND c3 = 5",
    "SELECT x1, x2, x3, x4 FROM t1, t2 JOIN t3 ON b2 = b3 LEFT JOIN t4 ON a4 = a3, t5 "
    "WHERE a1 = a2 AND e5 = e1",
]


def test_chains_give_sqlites_rows_quickly_and_within_the_limit():
    rng = random.Random(72)
    ours = Database.open_with_config(EmbeddedConfig(memory_limit_bytes=64 << 20))
    lite = sqlite3.connect(":memory:")
    load([ours, lite], rng)
    for sql in QUERIES:
        assert run(ours, sql) == run(lite, sql), sql


def test_explain_shows_the_join_order_and_the_rows_keep_the_written_order():
    db = Database.open_in_memory()
    db.execute_sql("CREATE TABLE big (k INTEGER, v INTEGER)")
    db.execute_sql("CREATE TABLE mid (k INTEGER, w INTEGER)")
    db.execute_sql("CREATE TABLE small (k INTEGER, x INTEGER)")
    db.execute_sql("INSERT INTO big VALUES " + ",".join(f"({i % 50}, {i})" for i in range(2000)))
    db.execute_sql("INSERT INTO mid VALUES " + ",".join(f"({i % 50}, {i})" for i in range(200)))
    db.execute_sql("INSERT INTO small VALUES " + ",".join(f"({i}, {i})" for i in range(20)))
    # Written worst first: the two large tables meet only through the small one.
    sql = "SELECT v, w, x FROM big, mid, small WHERE big.k = small.k AND mid.k = small.x AND small.x < 3"
    plan = db.execute_sql("EXPLAIN " + sql)[0]["QUERY PLAN"]
    assert plan == (
        "Project\n  Join\n    Join\n      Scan table=big\n      Filter table=small\n"
        "        Scan table=small\n    Scan table=mid\n"
    )
    rows = [tuple(r.values()) for r in db.execute_sql(sql)]
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE big (k INTEGER, v INTEGER)")
    lite.execute("CREATE TABLE mid (k INTEGER, w INTEGER)")
    lite.execute("CREATE TABLE small (k INTEGER, x INTEGER)")
    lite.executemany("INSERT INTO big VALUES (?, ?)", [(i % 50, i) for i in range(2000)])
    lite.executemany("INSERT INTO mid VALUES (?, ?)", [(i % 50, i) for i in range(200)])
    lite.executemany("INSERT INTO small VALUES (?, ?)", [(i, i) for i in range(20)])
    assert sorted(rows) == sorted(lite.execute(sql).fetchall())
    # No ORDER BY: the rows come as the written nested loops give them, big's rows first.
    assert rows == sorted(rows, key=lambda r: (r[0], r[1]))
