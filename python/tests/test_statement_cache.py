"""Statements repeated with parameters (execute_sql with params, prepared statements) run from
the plans the database keeps per statement text: the same rows as sqlite3 over the same data,
the same errors as a fresh database given the bound text, and a changed table seen at once."""

import datetime
import random
import sqlite3

import numpy as np
import pytest

import _morvel
from outcomes import outcome

Database = _morvel.database.Database
SCHEMA = "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, v DOUBLE, s TEXT)"
TEXTS = ["a", "", "it's", "''", "?", "-- x", "/* y", "日本", "a\\b", "NULL", "1"]


def load(run, rows):
    run(SCHEMA)
    for i in range(rows):
        run("INSERT INTO t VALUES (?, ?, ?, ?)", [i, i % 7, i * 0.5, TEXTS[i % len(TEXTS)]])


def ours_rows(result):
    return sorted(tuple(r.values()) for r in result)


def test_repeated_statements_match_sqlite3():
    db = Database.open_in_memory()
    ref = sqlite3.connect(":memory:")
    load(db.execute_sql, 60)
    load(ref.execute, 60)
    point = db.prepare("SELECT k, v, s FROM t WHERE id = ?")
    rng = random.Random(74)
    next_id = 1000
    for step in range(1500):
        op = rng.randrange(7)
        key = rng.choice([rng.randrange(-3, 70), 2**31, -2**31 - 1, 2**62])
        if op == 0:
            point.bind(1, key)
            got, want = point.execute(), ref.execute(
                "SELECT k, v, s FROM t WHERE id = ?", [key]).fetchall()
        elif op == 1:
            sql = "SELECT id, s FROM t WHERE id BETWEEN ? AND ? OR s = ?"
            params = [key, key + rng.randrange(5), rng.choice(TEXTS)]
            got, want = db.execute_sql(sql, params), ref.execute(sql, params).fetchall()
        elif op == 2:
            sql = "SELECT id FROM t WHERE k IN (?, ?) AND v >= ?"
            params = [rng.randrange(7), rng.randrange(7), rng.choice([0, 2.5, -1.0, 10.25])]
            got, want = db.execute_sql(sql, params), ref.execute(sql, params).fetchall()
        elif op == 3:
            sql = "UPDATE t SET v = ?, s = ? WHERE id = ?"
            params = [rng.choice([1.5, -0.0, 1e21, 7]), rng.choice(TEXTS), key]
            # sqlite3 counts the rows matched; an UPDATE here counts only rows whose values change.
            unchanged = " AND NOT (v IS ? AND s IS ?)"
            got = db.execute_sql(sql, params)
            want = ref.execute(sql + unchanged, params + params[:2]).rowcount
        elif op == 4:
            sql = "DELETE FROM t WHERE id = ?"
            got, want = db.execute_sql(sql, [key]), ref.execute(sql, [key]).rowcount
        elif op == 5:
            sql = "INSERT INTO t VALUES (?, ?, ?, ?)"
            params = [next_id, rng.randrange(7), rng.randrange(100) * 0.25, rng.choice(TEXTS)]
            next_id += 1
            got, want = db.execute_sql(sql, params), ref.execute(sql, params).rowcount
        else:
            sql = "SELECT ?, ? AS b"
            params = [rng.choice(TEXTS), key]
            got = db.execute_sql(sql, params)
            assert [list(r.values()) for r in got] == [params], step
            continue
        if isinstance(got, list):
            assert ours_rows(got) == sorted(want), (step, op, key)
        else:
            assert got == want, (step, op, key)


# Errors that only the second text of a template meets, compared with a fresh database that is
# given the bound text: class, code and message unchanged.
ERROR_CASES = [
    ("INSERT INTO t VALUES (?, ?, ?, ?)", [2, 1, 1.0, "a"], [1, 2, 2.0, "b"]),
    ("SELECT k FROM t WHERE id = ?", [1], ["x"]),
    ("SELECT k FROM t WHERE s = ?", ["a"], [1]),
    ("UPDATE t SET k = ? WHERE id = ?", [5, 1], [2**40, 1]),
    ("INSERT INTO t VALUES (?, ?, ?, ?)", [7, 1, 1.0, "a"], [None, 2, 2.0, "b"]),
]


def error_of(call):
    with pytest.raises(Exception) as info:
        call()
    e = info.value
    return type(e), getattr(e, "code", None), str(e)


@pytest.mark.parametrize("sql,first,second", ERROR_CASES)
def test_errors_of_a_kept_statement_are_those_of_its_text(sql, first, second):
    def fresh():
        db = Database.open_in_memory()
        db.execute_sql(SCHEMA)
        db.execute_sql("INSERT INTO t VALUES (1, 1, 1.0, 'a')")
        return db

    kept, plain = fresh(), fresh()
    kept.execute_sql(sql, first)
    plain.execute_sql(_morvel._bind_sql_params(sql, first))
    bound = _morvel._bind_sql_params(sql, second)
    assert error_of(lambda: kept.execute_sql(sql, second)) == error_of(
        lambda: plain.execute_sql(bound))


def test_nearest_neighbour_vectors_of_every_form_match_their_text():
    # A kept nearest-neighbour query takes its vector as numbers; a twin database is given each
    # bound text to parse. Rows and refusals agree for every form of the vector.
    rng = np.random.default_rng(77)
    data = rng.standard_normal((300, 4))
    dbs = [Database.open_in_memory() for _ in range(2)]
    for db in dbs:
        db.execute_sql("CREATE TABLE v (id INTEGER PRIMARY KEY, e VECTOR(4, l2))")
        db.execute_sql("CREATE INDEX v_e ON v (e) USING HNSW")
        for i in range(0, len(data), 100):
            db.execute_sql("INSERT INTO v VALUES " + ", ".join(
                "(?, ?)" for _ in data[i:i + 100]),
                [x for j, e in enumerate(data[i:i + 100]) for x in (i + j, list(e))])
    kept, plain = dbs
    sql = "SELECT id FROM v ORDER BY vector_distance(e, ?, 'l2') LIMIT 5"
    forms = [lambda q: q.astype(np.float32), lambda q: q, list, tuple,
             lambda q: np.repeat(q, 2)[::2], lambda q: q.astype(">f8"),
             lambda q: [float(x) for x in q.astype(np.float32)]]
    odd = [[1.0, 2.0, 3.0], [1.0, float("nan"), 2.0, 3.0], [], np.zeros(5, np.float32)]
    for i in range(300):
        q = rng.standard_normal(4) * 10.0 ** rng.integers(-3, 4)
        v = odd[i // 30 % len(odd)] if i % 30 == 29 else forms[i % len(forms)](q)
        got = outcome(lambda: kept.execute_sql(sql, [v]))
        want = outcome(lambda: plain.execute_sql(_morvel._bind_sql_params(sql, [v])))
        assert got == want, (i, v)


def test_a_changed_table_is_seen_by_kept_statements():
    db = Database.open_in_memory()
    db.execute_sql(SCHEMA)
    db.execute_sql("INSERT INTO t VALUES (1, 10, 1.5, 'a')")
    st = db.prepare("SELECT * FROM t WHERE id = ?")
    st.bind(1, 1)
    assert st.execute() == [{"id": 1, "k": 10, "v": 1.5, "s": "a"}]
    db.execute_sql("DROP TABLE t")
    with pytest.raises(_morvel.MorvelError):
        st.execute()
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, w TEXT)")
    db.execute_sql("INSERT INTO t VALUES (1, 'new')")
    assert st.execute() == [{"id": 1, "w": "new"}]
    txn = db.begin(_morvel.types.TxnMode.READ_WRITE)
    txn.execute_sql("ALTER TABLE t ADD COLUMN z INTEGER")
    txn.commit()
    assert db.execute_sql("SELECT * FROM t WHERE id = ?", [1]) == [{"id": 1, "w": "new", "z": None}]


def test_transactions_run_kept_statements_and_their_own_definitions():
    db = Database.open_in_memory()
    ref = sqlite3.connect(":memory:", isolation_level=None)
    load(db.execute_sql, 30)
    load(ref.execute, 30)
    point = "SELECT * FROM t WHERE id = ?"
    for round_ in range(3):
        txn = db.begin(_morvel.types.TxnMode.READ_WRITE)
        ref.execute("BEGIN")
        for i in range(40):
            # (an UPDATE that leaves a row as it was counts it as unchanged here)
            sql, params = [("UPDATE t SET v = ? WHERE id = ?", [1e3 * (round_ + 1) + i, i % 35]),
                           ("INSERT INTO t (id, k) VALUES (?, ?)", [100 * (round_ + 1) + i, i]),
                           (point, [i % 35])][i % 3]
            if i == 20 and round_ == 1:
                sql, params = "ALTER TABLE t ADD COLUMN z INTEGER", []
            got = txn.execute_sql(sql, params)
            want = ref.execute(sql, params)
            if sql == point:
                assert ours_rows(got) == sorted(want.fetchall()), (round_, i)
            elif got is not None:
                assert got == want.rowcount, (round_, i)
        txn.commit()
        ref.execute("COMMIT")
    assert db.execute_sql(point, [7])[0]["z"] is None


def test_kept_point_reads_in_a_transaction_refuse_as_their_text_does():
    db = Database.open_in_memory()
    load(db.execute_sql, 5)
    point = "SELECT k FROM t WHERE id = ?"
    db.execute_sql(point, [1])
    txn = db.begin(_morvel.types.TxnMode.READ_ONLY)
    assert txn.execute_sql(point, [2]) == [{"k": 2}]
    # Too many or too few parameters, a failed statement, then a finished transaction.
    for params in ([1, 2], []):
        assert error_of(lambda: txn.execute_sql(point, params)) == error_of(
            lambda: db.execute_sql(point, params))
    with pytest.raises(_morvel.MorvelError):
        txn.execute_sql("INSERT INTO t (id) VALUES (?)", [9])
    txn.rollback()
    closed = error_of(lambda: txn.execute_sql(point, [2]))
    assert "closed" in closed[2]


def test_kept_multi_row_inserts_match_their_bound_text():
    # 1- to 4-row INSERTs with parameters of every kind (NumPy scalars and datetimes among
    # them), in autocommit and in transactions,
    # against a twin database given each bound text: a row taken by a stored row or by an earlier
    # row of the same statement, NULL into NOT NULL, a failing CHECK, 32-bit overflow and wrong
    # types. Outcomes (rows or class, code and message) agree statement by statement, and both
    # tables end equal.
    schema = ("CREATE TABLE m (id INTEGER PRIMARY KEY, k BIGINT NOT NULL, v DOUBLE, "
              "s TEXT UNIQUE, n INTEGER CHECK (n >= 0), d TIMESTAMP)")
    kept, plain = Database.open_in_memory(), Database.open_in_memory()
    for db in (kept, plain):
        db.execute_sql(schema)
    rng = random.Random(75)
    # Each pool's valid values, then its refused ones (a value is refused one time in 40).
    ks = ([0, -7, 2**63 - 1, -2**63 + 1, np.int64(5)], [None, "x", 1.5])
    vs = ([0.1, -0.0, 1e21, 7, None, np.float64(2.5), 0.25], ["v", True])
    ns = ([0, 3, 2**31 - 1, None], [2**31, -1])
    ds = ([datetime.datetime(2024, 1, 2, 3, 4, 5), datetime.datetime(1999, 12, 31), None,
           "2024-02-29 00:00:00"], ["2024-13-45", 3])

    def pick(pool):
        return rng.choice(pool[1] if rng.randrange(40) == 0 else pool[0])
    modes = _morvel.types.TxnMode.READ_WRITE
    for round_ in range(40):
        txns = [db.begin(modes) for db in (kept, plain)] if round_ % 2 else None
        for _ in range(15):
            rows = rng.randrange(1, 5)
            sql = ("INSERT INTO m (id, k, v, s, n, d) VALUES "
                   + ", ".join(["(?, ?, ?, ?, ?, ?)"] * rows))
            params = []
            for _ in range(rows):
                params += [rng.randrange(600), pick(ks), pick(vs),
                           rng.choice(TEXTS + [f"t{rng.randrange(10**6)}"] * 30), pick(ns),
                           pick(ds)]
            bound = _morvel._bind_sql_params(sql, params)
            if txns:
                got = outcome(lambda: txns[0].execute_sql(sql, params))
                want = outcome(lambda: txns[1].execute_sql(bound))
            else:
                got = outcome(lambda: kept.execute_sql(sql, params))
                want = outcome(lambda: plain.execute_sql(bound))
            assert got == want, (round_, bound)
        if txns:
            assert outcome(txns[0].commit) == outcome(txns[1].commit)
    everything = "SELECT * FROM m ORDER BY id"
    assert kept.execute_sql(everything) == plain.execute_sql(everything)
    assert len(kept.execute_sql(everything)) > 100
