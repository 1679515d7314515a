"""Random multi-row INSERTs with parameters inside transactions against sqlite3: two tables of
different widths written in turn (so that a statement's rows follow rows of another width and
length), column lists that leave columns to their DEFAULT or NULL, one row now and then refused
by NOT NULL, CHECK, PRIMARY KEY, UNIQUE or a foreign key (the statement then fails and its
transaction is rolled back in both), ON CONFLICT DO NOTHING dropping rows among the others,
RETURNING, references to stored rows and to earlier rows of the statement, and now and then a
statement of more than a thousand rows. Each statement succeeds in both or fails in both,
returns the same rows, and the tables agree after it."""

import os
import random
import sqlite3

import pytest

import _morvel

Database = _morvel.database.Database
TxnMode = _morvel.types.TxnMode
TABLES = {
    "p": ("CREATE TABLE p (id INTEGER PRIMARY KEY, a INTEGER NOT NULL, b TEXT DEFAULT 'dflt', "
          "c DOUBLE CHECK (c >= 0), u INTEGER UNIQUE)", ["id", "a", "b", "c", "u"]),
    "q": ("CREATE TABLE q (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES q (id), s TEXT)",
          ["id", "parent", "s"]),
}
TEXTS = ["", "x", "it's", "\u65e5\u672c", "a" * 40, "b" * 300, None]
# A fault of one row and the column it needs.
FAULTS = {"p": [("stored id", "id"), ("repeated id", "id"), ("null a", "a"), ("negative c", "c"),
                ("stored u", "u"), ("repeated u", "u")],
          "q": [("stored id", "id"), ("repeated id", "id"), ("no parent", "parent")]}


class Keys:
    """Fresh ids and unique values never stored nor used before."""

    def __init__(self, rng):
        self.rng = rng
        self.used = set()

    def fresh(self):
        while True:
            k = self.rng.randrange(1, 10**9)
            if k not in self.used:
                self.used.add(k)
                return k


def rows_of(rng, keys, table, columns, stored, count):
    rows = []
    for _ in range(count):
        row = {}
        for c in columns:
            if c == "id":
                row[c] = keys.fresh()
            elif c == "a":
                row[c] = rng.randrange(-5, 5)
            elif c in ("b", "s"):
                row[c] = rng.choice(TEXTS)
            elif c == "c":
                row[c] = rng.choice([0.0, 1.5, 2, 1e300, None])
            elif c == "u":
                row[c] = keys.fresh() if rng.randrange(3) else None
            elif c == "parent":
                # None, a stored row or an earlier row of this statement.
                pick = rng.randrange(3)
                if pick == 1 and stored["id"]:
                    row[c] = rng.choice(stored["id"])
                elif pick == 2 and rows:
                    row[c] = rng.choice(rows)["id"]
                else:
                    row[c] = None
        rows.append(row)
    return rows


def statement(rng, keys, stored):
    table = rng.choice(list(TABLES))
    columns = TABLES[table][1]
    if rng.randrange(3) == 0:
        # The key and the NOT NULL column stay; the others are left out now and then.
        columns = [c for c in columns if c in ("id", "a") or rng.randrange(2)]
    # Here a conflict clause without a target is the primary key's alone (sqlite3's covers
    # every unique constraint), and two new rows of one key are refused whatever the clause.
    conflict = rng.randrange(4) == 0
    if conflict:
        columns = [c for c in columns if c != "u"]
    count = 1100 if rng.randrange(40) == 0 else rng.choice([1, 1, 2, 3, 7, 100])
    rows = rows_of(rng, keys, table, columns, stored[table], count)
    if conflict:
        # Rows of stored ids, which the clause drops.
        for row in rng.sample(rows, min(len(rows), rng.randrange(3))):
            if stored[table]["id"]:
                row["id"] = rng.choice(stored[table]["id"])
        ids = [r["id"] for r in rows]
        if len(set(ids)) != len(ids):
            conflict = False
    # Faults only without the clause: a row it drops is checked no further here, while sqlite3
    # checks NOT NULL and CHECK before the conflict.
    if not conflict and rng.randrange(4) == 0:
        fault, column = rng.choice(FAULTS[table])
        at = rng.randrange(len(rows))
        row = rows[at]
        if column in columns:
            if fault == "stored id" and stored[table]["id"]:
                row["id"] = rng.choice(stored[table]["id"])
            elif fault == "repeated id" and at > 0:
                row["id"] = rows[rng.randrange(at)]["id"]
            elif fault == "null a":
                row["a"] = None
            elif fault == "negative c":
                row["c"] = -1.0
            elif fault == "stored u" and [u for u in stored[table]["u"] if u is not None]:
                row["u"] = rng.choice([u for u in stored[table]["u"] if u is not None])
            elif fault == "repeated u" and at > 0 and rows[at - 1]["u"] is not None:
                row["u"] = rows[at - 1]["u"]
            elif fault == "no parent":
                row["parent"] = -1
    one = "(" + ", ".join(["?"] * len(columns)) + ")"
    sql = f"INSERT INTO {table} ({', '.join(columns)}) VALUES " + ", ".join([one] * count)
    if conflict:
        sql += " ON CONFLICT DO NOTHING"
    returning = rng.randrange(4) == 0
    if returning:
        sql += " RETURNING " + ", ".join(TABLES[table][1])
    params = [row[c] for row in rows for c in columns]
    return table, sql, params, returning


def ours_run(txn, sql, params, returning):
    try:
        got = txn.execute_sql(sql, params)
    except _morvel.MorvelError:
        return "refused"
    return [tuple(r.values()) for r in got] if returning else None


def peer_run(con, sql, params, returning):
    try:
        rows = con.execute(sql, params).fetchall()
    except sqlite3.IntegrityError:
        return "refused"
    return [tuple(r) for r in rows] if returning else None


@pytest.mark.parametrize("seed", range(int(os.environ.get("INSERT_DIFFERENTIAL_SEEDS", "3"))))
def test_multi_row_inserts_in_transactions_match_sqlite(seed):
    rng = random.Random(seed)
    keys = Keys(rng)
    ours = Database.open_in_memory()
    peer = sqlite3.connect(":memory:", isolation_level=None)
    peer.execute("PRAGMA foreign_keys = ON")
    for create, _ in TABLES.values():
        ours.execute_sql(create)
        peer.execute(create)

    def read(table):
        order = f"SELECT * FROM {table} ORDER BY id"
        want = peer.execute(order).fetchall()
        return [tuple(r.values()) for r in (txn or ours).execute_sql(order)], want

    stored = {t: {"id": [], "u": []} for t in TABLES}
    refused = returned = dropped = 0
    txn = None
    for step in range(300):
        if txn is None:
            txn = ours.begin(TxnMode.READ_WRITE)
            peer.execute("BEGIN")
        table, sql, params, returning = statement(rng, keys, stored)
        got = ours_run(txn, sql, params, returning)
        want = peer_run(peer, sql, params, returning)
        assert got == want, (seed, step, sql[:200], got, want)
        if got == "refused":
            # A failed statement fails the transaction here: both roll back.
            refused += 1
            txn.rollback()
            peer.execute("ROLLBACK")
            txn = None
        else:
            returned += bool(got)
            dropped += "CONFLICT" in sql
            if rng.randrange(8) == 0:
                txn.commit()
                peer.execute("COMMIT")
                txn = None
        for name in TABLES:
            ours_rows, peer_rows = read(name)
            assert ours_rows == peer_rows, (seed, step, name, sql[:200])
            columns = TABLES[name][1]
            stored[name] = {"id": [r[0] for r in ours_rows],
                            "u": [r[columns.index("u")] for r in ours_rows] if "u" in columns
                            else []}
    assert refused > 20 and returned > 20 and dropped > 10, (refused, returned, dropped)
