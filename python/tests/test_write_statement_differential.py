"""Random writes and reads with parameters on one table (INTEGER PRIMARY KEY, a UNIQUE column, a
secondary index) through prepared statements and execute_sql, in autocommit and in transactions
committed or rolled back, against a twin database given each bound text. The twin changes its
catalog before every statement so that it keeps nothing between them: each of its statements is
planned from its text and looks its target up afresh. Outcomes (rows, count, or class, code and
message) agree statement by statement, and the tables end equal."""

import datetime
import os
import random

import pytest

import _morvel
from outcomes import outcome

Database = _morvel.database.Database
TxnMode = _morvel.types.TxnMode
SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, u BIGINT UNIQUE, k INTEGER, v DOUBLE, "
          "s TEXT, d TIMESTAMP)",
          "CREATE INDEX t_k ON t (k)"]

SMALL = list(range(-2, 40))
POOLS = {
    "int": SMALL + [2**31 - 1, -2**31],
    "bigint": SMALL + [2**31, 2**53 + 1, 2**63 - 1, -2**63, -2**63 + 1],
    "float": [0.0, -0.0, 0.5, -2.25, 1e21, 5e-324, 1.7976931348623157e308, 3],
    "str": ["", "a", "it's", "''", "?", "?1", "-- x", "/* y", "a\\b", "日本", "NULL", "1",
            "0x10", "\U0001f600", "2024-01-02 03:04:05"] + [f"t{i}" for i in range(30)],
    "time": [datetime.datetime(2024, 1, 2, 3, 4, 5), datetime.datetime(1, 1, 1),
             datetime.datetime(9999, 12, 31, 23, 59, 59, 999999),
             datetime.datetime(2000, 2, 29, 0, 0, 0, 1), "2024-02-29 00:00:00"],
    # Values most columns refuse or coerce, and those the binding itself refuses.
    "odd": [None, True, False, "3", 1.0, 2**31, 2**63, -2**63 - 1, float("nan"), float("inf"),
            -float("inf"), "a\x00b", datetime.datetime(2024, 1, 2)],
}


def value(rng, kind):
    # A value of the column's kind, NULL now and then, and one in 30 of any kind.
    if rng.randrange(30) == 0:
        kind = rng.choice(list(POOLS))
    elif rng.randrange(12) == 0:
        return None
    return rng.choice(POOLS[kind])


def key(rng):
    return rng.randrange(-2, 80) if rng.randrange(10) else value(rng, "int")


COLS = [("u", "bigint"), ("k", "int"), ("v", "float"), ("s", "str"), ("d", "time")]


def statement(rng):
    """A random statement and its parameters."""
    op = rng.randrange(13)
    if op <= 3:
        rows = rng.randrange(1, 5)
        sql = "INSERT INTO t (id, u, k, v, s, d) VALUES " + ", ".join(["(?, ?, ?, ?, ?, ?)"] * rows)
        params = []
        for _ in range(rows):
            params += [key(rng)] + [value(rng, kind) for _, kind in COLS]
        return sql, params
    if op <= 5:
        cols = rng.sample(COLS, rng.randrange(1, 4))
        sets = ", ".join(f"{c} = ?" for c, _ in cols)
        return f"UPDATE t SET {sets} WHERE id = ?", [value(rng, k) for _, k in cols] + [key(rng)]
    if op == 6:
        return "UPDATE t SET id = ? WHERE id = ?", [key(rng), key(rng)]
    if op == 7:
        return "UPDATE t SET u = ?, s = ? WHERE u = ?", [value(rng, "int"), value(rng, "str"),
                                                         value(rng, "int")]
    if op == 8:
        return "UPDATE t SET v = v + ?, k = k + ? WHERE k = ?", [value(rng, "float"), 1, key(rng)]
    if op == 9:
        return rng.choice([("DELETE FROM t WHERE id = ?", [key(rng)]),
                           ("DELETE FROM t WHERE k = ?", [key(rng)]),
                           ("DELETE FROM t WHERE id BETWEEN ? AND ?", [k := key(rng), k]
                            if rng.randrange(4) else [key(rng), key(rng)]),
                           ("DELETE FROM t WHERE u = ? OR s = ?", [value(rng, "int"),
                                                                  value(rng, "str")])])
    if op == 10 and rng.randrange(8) == 0:
        return "DELETE FROM t", []
    return rng.choice([("SELECT * FROM t WHERE id = ?", [key(rng)]),
                       ("SELECT id, s, d FROM t WHERE u = ?", [value(rng, "int")]),
                       ("SELECT id, v FROM t WHERE k = ? ORDER BY id", [key(rng)]),
                       ("SELECT ? AS a, ? AS b", [value(rng, "odd"), value(rng, "str")])])


def exact(x):
    """A form of an outcome that == compares strictly: each value's type and repr, so -0.0 and
    0.0, 1 and 1.0, True and 1 tell apart and NaN equals NaN."""
    if isinstance(x, dict):
        return {k: exact(v) for k, v in x.items()}
    if isinstance(x, (list, tuple)):
        return type(x).__name__, [exact(v) for v in x]
    return type(x).__name__, repr(x)


def run_prepared(st, params):
    for i, p in enumerate(params, 1):
        st.bind(i, p)
    return st.execute()


# WRITE_DIFFERENTIAL_SEEDS=N runs N seeds (a longer campaign by hand).
@pytest.mark.parametrize("seed", range(int(os.environ.get("WRITE_DIFFERENTIAL_SEEDS", "4"))))
def test_random_writes_with_parameters_match_their_bound_text(seed, tmp_path):
    rng = random.Random(seed)
    if seed % 4 == 3:  # on disk: the store's own reads and unique probes
        ours, twin = (Database.open(str(tmp_path / n)) for n in ("ours.morvel", "twin.morvel"))
    else:
        ours, twin = Database.open_in_memory(), Database.open_in_memory()
    for db in (ours, twin):
        for sql in SCHEMA:
            db.execute_sql(sql)
    scratch = 0
    kept = {}
    refused = most = 0
    for round_ in range(45):
        mode = round_ % 3  # autocommit, committed, rolled back
        txns = [db.begin(TxnMode.READ_WRITE) for db in (ours, twin)] if mode else None
        if txns:
            # A table of the twin's own transaction: its statements see a changed catalog.
            txns[1].execute_sql(f"CREATE TABLE y{round_} (a INTEGER)")
        for step in range(20):
            sql, params = statement(rng)

            def spliced():
                return _morvel._bind_sql_params(sql, params)
            if txns:
                got = outcome(lambda: txns[0].execute_sql(sql, params))
                want = outcome(lambda: txns[1].execute_sql(spliced()))
            else:
                scratch += 1
                twin.execute_sql(f"CREATE TABLE z{scratch} (a INTEGER)")
                twin.execute_sql(f"DROP TABLE z{scratch}")
                if sql in kept and rng.randrange(2):
                    got = outcome(lambda: run_prepared(kept[sql], params))
                elif rng.randrange(2):
                    kept[sql] = ours.prepare(sql)
                    got = outcome(lambda: run_prepared(kept[sql], params))
                else:
                    got = outcome(lambda: ours.execute_sql(sql, params))
                want = outcome(lambda: twin.execute_sql(spliced()))
            refused += isinstance(want, tuple)
            if isinstance(want, list) and sql.startswith("SELECT *"):
                most = max(most, len(want))
            assert exact(got) == exact(want), (seed, round_, step, sql, params, got, want)
        if txns:
            finish = [t.commit if mode == 1 else t.rollback for t in txns]
            assert exact(outcome(finish[0])) == exact(outcome(finish[1])), (seed, round_)
    everything = "SELECT * FROM t ORDER BY id"
    assert exact(ours.execute_sql(everything)) == exact(twin.execute_sql(everything))
    # Both answers and refusals met, and a point read found its row.
    assert 0 < refused < 450 and most == 1
