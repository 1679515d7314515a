"""DELETE and UPDATE over wide rows decide as over narrow ones. A statement whose later batches
can see its earlier ones (foreign-key actions coming back to the table, a FROM table, a
subquery), or whose first error can depend on where a batch ends (an UPDATE's unique key whose
columns change), keeps its batches of rows whatever their width; one that cannot may read fewer
wide rows a batch. So the same random statements over the same tables, once with short texts and
once with 4 KB ones, give the same counts, errors and rows; where no batch can see another,
sqlite3 referees too."""

import random
import sqlite3

import pytest

import _morvel
from scale import scaled

Database = _morvel.database.Database
RW = _morvel.types.TxnMode.READ_WRITE

WIDE = 4_000  # a few hundred of these fill a batch's bytes before its 512 rows
# A self-referencing DELETE visits the table once a deleted row (its parent column has no
# index), so the time grows as the square of the rows. At 400 wide rows still come in two
# batches where narrow ones come in one.
ROWS = scaled(700, least=400)
STATEMENTS = scaled(5, least=3)  # a table's, for each foreign-key action

# (schema, statements, whether sqlite3 agrees: no batch of a statement can see an earlier one)
SELF = (
    [
        "CREATE TABLE t (id INTEGER PRIMARY KEY, parent INTEGER REFERENCES t(id) ON DELETE {act},"
        " k INTEGER, pad TEXT)",
        "CREATE TABLE u (k INTEGER)",
    ],
    [
        "DELETE FROM t WHERE parent IS NULL",
        "DELETE FROM t WHERE k % {m} = {r}",
        "DELETE FROM t WHERE parent IS NULL AND k < {k}",
        "DELETE FROM t USING u WHERE u.k = t.k % {m} AND t.parent IS NULL",
    ],
    False,
)
CHILD = (
    [
        "CREATE TABLE t (id INTEGER PRIMARY KEY, parent INTEGER, k INTEGER, pad TEXT)",
        "CREATE TABLE c (id INTEGER PRIMARY KEY,"
        " pid INTEGER REFERENCES t(id) ON DELETE {act}, pad TEXT)",
    ],
    [
        "DELETE FROM t WHERE k % {m} = {r}",
        "DELETE FROM t WHERE k BETWEEN {k} AND {k2}",
        "DELETE FROM c WHERE pid % {m} = {r}",
        "DELETE FROM t WHERE parent IS NULL OR k > {k}",
    ],
    True,
)
PLAIN = (
    ["CREATE TABLE t (id INTEGER PRIMARY KEY, parent INTEGER, k INTEGER, pad TEXT)",
     "CREATE INDEX t_k ON t (k)"],
    [
        "DELETE FROM t WHERE k % {m} = {r}",
        "DELETE FROM t WHERE k >= {k}",
        "DELETE FROM t WHERE k = {r}",
        "DELETE FROM t WHERE parent IS NOT NULL AND k < {k2}",
    ],
    True,
)


def load(rng):
    """The tables' rows: t's parent is an earlier row or NULL; c's rows point at rows of t."""
    t_rows = []
    for i in range(1, ROWS + 1):
        parent = None if i == 1 or rng.randrange(5) == 0 else rng.randrange(max(1, i - 700), i)
        t_rows.append((i, parent, rng.randrange(1000)))
    c_rows = [(i, rng.randrange(1, ROWS + 1)) for i in range(1, ROWS // 2)]
    return t_rows, c_rows


def open_ours(schema, act, t_rows, c_rows, width):
    db = Database.new()
    for sql in schema:
        db.execute_sql(sql.format(act=act))
    # Rows go in by INSERT, parents first, where a foreign key is checked.
    for start in range(0, len(t_rows), 100):
        db.execute_sql("INSERT INTO t VALUES " + ", ".join(
            f"({i}, {'NULL' if p is None else p}, {k}, 'x')" for i, p, k in t_rows[start:start + 100]))
    if len(schema) > 1 and schema[1].startswith("CREATE TABLE c"):
        db.execute_sql("INSERT INTO c VALUES " + ", ".join(f"({i}, {p}, 'y')" for i, p in c_rows))
    if len(schema) > 1 and schema[1].startswith("CREATE TABLE u"):
        db.execute_sql("INSERT INTO u VALUES (0), (2), (3)")
    if width > 1:
        db.execute_sql(f"UPDATE t SET pad = '{'x' * width}'")
    return db


def open_sqlite(schema, act, t_rows, c_rows):
    db = sqlite3.connect(":memory:", isolation_level=None)
    db.execute("PRAGMA foreign_keys = ON")
    for sql in schema:
        db.execute(sql.format(act=act).replace("DOUBLE", "REAL"))
    db.executemany("INSERT INTO t VALUES (?, ?, ?, 'x')", t_rows)
    if len(schema) > 1 and schema[1].startswith("CREATE TABLE c"):
        db.executemany("INSERT INTO c VALUES (?, ?, 'y')", c_rows)
    return db


def ours_state(run, width):
    state = {}
    for table in ("t", "c"):
        try:
            rows = run(f"SELECT * FROM {table} ORDER BY id")
        except _morvel.MorvelError:
            continue
        # Every pad is whole: a row half rewritten would show here.
        assert all(len(r["pad"]) == (width if table == "t" else 1) for r in rows)
        state[table] = [tuple(v for name, v in r.items() if name != "pad") for r in rows]
    return state


def sqlite_state(db):
    names = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    return {table: [r[:-1] for r in db.execute(f"SELECT * FROM {table} ORDER BY id")]
            for table in ("t", "c") if table in names}


def outcome(run, sql):
    try:
        return run(sql)
    except _morvel.MorvelError as e:
        return ("error", str(e))


def wide_and_narrow_agree(schema, statements, refereed, rng):
    """Runs random statements of `statements` over narrow and wide copies of the same tables (and
    sqlite3's when `refereed`), each in a transaction rolled back after; their outcomes."""
    outcomes = []
    for act in ("CASCADE", "SET NULL", "RESTRICT"):
        t_rows, c_rows = load(rng)
        narrow = open_ours(schema, act, t_rows, c_rows, 1)
        wide = open_ours(schema, act, t_rows, c_rows, WIDE)
        lite = open_sqlite(schema, act, t_rows, c_rows) if refereed else None
        for _ in range(STATEMENTS):
            m = rng.randrange(2, 9)
            k = rng.randrange(1000)
            sql = rng.choice(statements).format(m=m, r=rng.randrange(m), k=k,
                                                k2=k + rng.randrange(400))
            got = []
            for db, width in ((narrow, 1), (wide, WIDE)):
                # After a failed statement the transaction reads what it held before it.
                t = db.begin(RW)
                got.append((outcome(t.execute_sql, sql), ours_state(t.execute_sql, width)))
                t.rollback()
            assert got[0] == got[1], sql
            outcomes.append(got[0][0])
            if lite is not None:
                lite.execute("BEGIN")
                try:
                    count = lite.execute(sql).rowcount
                except sqlite3.IntegrityError:
                    count = "failed"
                expected = sqlite_state(lite)
                lite.execute("ROLLBACK")
                result, state = got[0]
                assert (count == "failed") == isinstance(result, tuple), (sql, result)
                if count != "failed":
                    assert (result, state) == (count, expected), sql
    return outcomes


@pytest.mark.parametrize("case", ["self", "child", "plain"])
@pytest.mark.parametrize("seed", range(2))
def test_wide_rows_delete_as_narrow_ones(case, seed):
    schema, statements, refereed = {"self": SELF, "child": CHILD, "plain": PLAIN}[case]
    outcomes = wide_and_narrow_agree(schema, statements, refereed, random.Random(f"{case}-{seed}"))
    # Most statements delete rows: the cases do not all end in the same refusal.
    assert sum(isinstance(o, int) and o > 0 for o in outcomes) > len(outcomes) // 2, outcomes


# UPDATEs, in the same form; none changes pad, and each changes every row it matches (sqlite3
# counts matched rows, this engine changed ones).
UPDATE_SELF = (
    SELF[0],
    [
        "UPDATE t SET parent = NULL WHERE parent IS NOT NULL AND k < {k}",
        "UPDATE t SET parent = {k2} WHERE k % {m} = {r}",
        "UPDATE t SET k = t.k + u.k + 1 FROM u WHERE u.k = t.k % {m}",
        "UPDATE t SET k = k + 1 WHERE k IN (SELECT k + {r} FROM t WHERE parent IS NULL)",
    ],
    False,
)
UPDATE_UNIQUE = (
    ["CREATE TABLE t (id INTEGER PRIMARY KEY, parent INTEGER, k INTEGER NOT NULL, pad TEXT)"],
    [
        "UPDATE t SET id = id + {m} WHERE k % {m} = {r}",
        "UPDATE t SET id = id + 1000 WHERE k < {k}",
        "UPDATE t SET id = id + {m}, k = 1000 / (k - {k}) WHERE parent IS NOT NULL",
        "UPDATE t SET id = {k2} - id, k = CASE WHEN k > {k2} THEN NULL ELSE k + 1 END",
    ],
    False,
)
UPDATE_CHILD = (
    [
        "CREATE TABLE t (id INTEGER PRIMARY KEY, parent INTEGER, k INTEGER, pad TEXT)",
        "CREATE TABLE c (id INTEGER PRIMARY KEY,"
        " pid INTEGER REFERENCES t(id) ON UPDATE {act}, pad TEXT)",
    ],
    [
        "UPDATE t SET id = id + 1000 WHERE k % {m} = {r}",
        "UPDATE t SET k = k + {m} WHERE k BETWEEN {k} AND {k2}",
        "UPDATE c SET pid = NULL WHERE pid % {m} = {r}",
    ],
    True,
)
UPDATE_PLAIN = (
    PLAIN[0],
    [
        "UPDATE t SET k = k + {m} WHERE k % {m} = {r}",
        "UPDATE t SET k = {k} WHERE k > {k}",
        "UPDATE t SET k = k - 1000 WHERE k = {r}",
        "UPDATE t SET parent = NULL, k = k + 1 WHERE parent IS NOT NULL AND k < {k2}",
    ],
    True,
)
UPDATE_PLAIN_ERRORS = (
    ["CREATE TABLE t (id INTEGER PRIMARY KEY, parent INTEGER, k INTEGER NOT NULL, pad TEXT)",
     "CREATE INDEX t_k ON t (k)"],
    [
        "UPDATE t SET k = 1000 / (k - {k}) WHERE parent IS NOT NULL",
        "UPDATE t SET k = CASE WHEN k > {k2} THEN NULL ELSE k + 1 END",
        "UPDATE t SET parent = 1 / (parent - {k}), k = k + 1",
    ],
    False,
)
UPDATE_CASES = {"self": UPDATE_SELF, "unique": UPDATE_UNIQUE, "child": UPDATE_CHILD,
                "plain": UPDATE_PLAIN, "errors": UPDATE_PLAIN_ERRORS}


@pytest.mark.parametrize("case", sorted(UPDATE_CASES))
@pytest.mark.parametrize("seed", range(2))
def test_wide_rows_update_as_narrow_ones(case, seed):
    schema, statements, refereed = UPDATE_CASES[case]
    outcomes = wide_and_narrow_agree(schema, statements, refereed,
                                     random.Random(f"update-{case}-{seed}"))
    # Most statements change rows or fail on a row of their own: the cases are not all empty.
    assert sum(o != 0 for o in outcomes) > len(outcomes) // 2, outcomes
