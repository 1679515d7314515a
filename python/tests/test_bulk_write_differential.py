"""Random bulk writes against sqlite3: COPY from a file and copy_from_csv (ascending and shuffled
keys, rows that break a key or do not convert), range DELETE and DELETE without WHERE, TRUNCATE,
DROP TABLE and its re-creation, CREATE/DROP INDEX and range UPDATE, in autocommit and in
transactions committed or rolled back, with a reader opened before each round and read after it.
Every statement succeeds in both or fails in both, counts agree, and tables, aggregates and range
reads agree at the end of each round. Under a memory limit a statement may also fail with the
limit's error, which must leave our database as it was (sqlite3 then skips it)."""

import io
import os
import random
import sqlite3

import pytest

import _morvel

Database = _morvel.database.Database
TxnMode = _morvel.types.TxnMode
MorvelError = _morvel.MorvelError

TABLES = ("t0", "t1")
COLUMNS = "id INTEGER PRIMARY KEY, u INTEGER UNIQUE, k INTEGER, v DOUBLE, s TEXT"
FLOATS = ["0.5", "-2.25", "1e21", "3", "0.1", "123456.789", "5e-324"]
TEXTS = ["a", "b", "bb", "zz", "x y", "A", "9"]
LIMIT_TEXT = "memory limit exceeded"


class Limited(Exception):
    """Ours refused a statement for the memory limit: sqlite3 does not run it."""


def field(x):
    return "null" if x is None else str(x)


def csv_rows(rng, existing_max, sizes):
    """(CSV bytes, rows as sqlite3 values or None where a field does not convert). Keys run on
    from the table's largest id, or overlap it now and then; some files repeat a key."""
    n = rng.choice(sizes)
    start = existing_max + 1 if rng.randrange(4) else rng.randrange(-5, existing_max + 5)
    ids = list(range(start, start + n))
    if rng.randrange(2):
        rng.shuffle(ids)
    lines, rows = [], []
    for i in ids:
        u = None if rng.randrange(20) == 0 else i + 100000
        k = None if rng.randrange(15) == 0 else rng.randrange(40)
        v = None if rng.randrange(10) == 0 else rng.choice(FLOATS)
        s = None if rng.randrange(8) == 0 else rng.choice(TEXTS)
        lines.append([field(i), field(u), field(k), field(v), field(s)])
        rows.append([i, u, k, None if v is None else float(v), s])
    bad = False
    for _ in range(rng.choice([0, 0, 0, 1])):
        j = rng.randrange(n)
        fault = rng.randrange(4)
        if fault == 0:
            lines[j][2], bad = rng.choice(["x", "1.5", "2147483648"]), True
        elif fault == 1:
            lines[j][3], bad = "bad", True
        elif fault == 2:  # a repeated key
            lines[j][0] = lines[rng.randrange(n)][0]
            rows[j][0] = int(lines[j][0])
        else:  # a repeated unique value
            lines[j][1] = lines[rng.randrange(n)][1]
            rows[j][1] = None if lines[j][1] == "null" else int(lines[j][1])
    return "".join(",".join(r) + "\n" for r in lines).encode(), rows, bad


class Pair:
    """Our database (or one transaction of it) beside sqlite3's connection."""

    def __init__(self, ours, lite, tmp, limited):
        self.ours, self.lite, self.tmp, self.limited = ours, lite, tmp, limited
        self.txn = None
        self.failed = False
        self.sizes = [5, 1500, 3000, 10000] if limited else [1, 5, 200, 1500, 3000]
        self.dropped = set()
        self.files = 0
        self.max_id = {t: 0 for t in TABLES}

    def target(self):
        return self.txn or self.ours

    def run_ours(self, call):
        try:
            return call()
        except MorvelError as e:
            # A failed statement fails its transaction: the round ends in a rollback.
            self.failed = self.txn is not None
            self.error = str(e)
            if LIMIT_TEXT in str(e):
                if not self.limited:
                    raise
                raise Limited() from e
            return "error"

    def run_lite(self, sql, params=()):
        self.lite.execute("SAVEPOINT st")
        try:
            cur = self.lite.execute(sql, params)
            self.lite.execute("RELEASE st")
            return cur.rowcount
        except sqlite3.Error:
            self.lite.execute("ROLLBACK TO st")
            self.lite.execute("RELEASE st")
            return "error"

    def statement(self, sql, lite_sql=None, counts=True):
        got = self.run_ours(lambda: self.target().execute_sql(sql))
        want = self.run_lite(lite_sql or sql)
        if not counts:
            got, want = got == "error", want == "error"
        assert got == want, (sql, got, want)

    def copy(self, rng, t):
        data, rows, bad = csv_rows(rng, self.max_id[t], self.sizes)
        self.files += 1
        if self.txn is None and rng.randrange(2):
            got = self.run_ours(lambda: self.ours.copy_from_csv(t, io.BytesIO(data)))
        else:
            path = os.path.join(self.tmp, f"{self.files}.csv")
            with open(path, "wb") as f:
                f.write(data)
            got = self.run_ours(lambda: self.target().execute_sql(f"COPY {t} FROM '{path}'"))
        self.lite.execute("SAVEPOINT cp")
        try:
            self.lite.executemany(f"INSERT INTO {t} VALUES (?, ?, ?, ?, ?)", rows)
            want = len(rows)
        except sqlite3.IntegrityError:
            want = "error"
        if bad or want == "error":
            self.lite.execute("ROLLBACK TO cp")
        self.lite.execute("RELEASE cp")
        assert got == ("error" if bad else want), ("copy", t, len(rows), bad, got, want)
        # A file with one fault fails with that fault's error.
        if bad and want != "error":
            assert "failed to parse value" in self.error, self.error
        elif not bad and want == "error":
            assert "constraint violation" in self.error, self.error
        if want != "error":
            self.max_id[t] = max(self.max_id[t], max(r[0] for r in rows))

    def step(self, rng):
        t = rng.choice(TABLES)
        hi = self.max_id[t] + 3
        a, b = sorted(rng.randrange(-3, hi) for _ in range(2))
        op = rng.randrange(14)
        if op <= 3:
            self.copy(rng, t)
        elif op <= 5:
            where = rng.choice([f"id BETWEEN {a} AND {b}", f"id >= {a}", f"id < {b}",
                                f"k BETWEEN {a % 40} AND {b % 40}", f"s >= '{rng.choice(TEXTS)}'"])
            self.statement(f"DELETE FROM {t} WHERE {where}")
        elif op == 6:
            self.statement(f"DELETE FROM {t}")
        elif op == 7:
            self.statement(f"TRUNCATE {t}", f"DELETE FROM {t}", counts=False)
        elif op == 8:
            self.dropped.add(t)
            self.statement(f"DROP TABLE {t}", counts=False)
            self.statement(f"CREATE TABLE {t} ({COLUMNS})", counts=False)
            self.statement(f"CREATE INDEX {t}_k ON {t} (k)", counts=False)
            self.max_id[t] = 0
        elif op == 9:
            col = rng.choice(["s", "v", "u"])
            self.statement(f"CREATE INDEX {t}_{col} ON {t} ({col})", counts=False)
        elif op == 10:
            self.statement(f"DROP INDEX {t}_{rng.choice(['s', 'v', 'u', 'k'])}", counts=False)
        elif op <= 12:
            sets = rng.choice(["k = k + 1, v = v + 1", "u = NULL", f"s = '{rng.choice(TEXTS)}'",
                               "k = NULL, s = NULL"])
            where = rng.choice([f"id BETWEEN {a} AND {b}", f"id > {a}", f"k < {b % 40}"])
            # Ours counts the rows whose values change; sqlite3 every row matched.
            pairs = (x.split(" = ") for x in sets.split(", "))
            same = " AND ".join(f"{c} IS {e}" for c, e in pairs)
            self.statement(f"UPDATE {t} SET {sets} WHERE {where}",
                           f"UPDATE {t} SET {sets} WHERE ({where}) AND NOT ({same})")
        else:
            i = rng.randrange(-3, hi)
            self.statement(f"INSERT INTO {t} VALUES ({i}, {i + 100000}, {i % 40}, 0.25, 'r')")
            self.max_id[t] = max(self.max_id[t], i)


READS = [
    "SELECT count(*), count(u), sum(k), min(s), max(s), min(v), max(v) FROM {t}",
    "SELECT count(*), sum(k), sum(u) FROM {t} WHERE id BETWEEN {a} AND {b}",
    "SELECT k, count(*), sum(id) FROM {t} GROUP BY k ORDER BY k NULLS FIRST",
    "SELECT id, u FROM {t} WHERE k BETWEEN 5 AND 9 ORDER BY id",
    "SELECT id FROM {t} WHERE u >= {u} ORDER BY id LIMIT 20",
    "SELECT s, count(*) FROM {t} WHERE s IS NOT NULL GROUP BY s ORDER BY s",
]


def rows_of(result):
    return [tuple(r.values()) for r in result] if isinstance(result, list) else result


def table(db, t):
    # In pieces: a whole table's answer would pass a small memory limit by itself.
    lo, hi = rows_of(db.execute_sql(f"SELECT min(id), max(id) FROM {t}"))[0]
    rows = []
    for a in range(lo, hi + 1, 2000) if lo is not None else ():
        rows += rows_of(db.execute_sql(f"SELECT * FROM {t} WHERE id BETWEEN {a} AND {a + 1999}"))
    return sorted(rows)


def compare_reads(ours, lite, rng, tables):
    for t in tables:
        want = lite.execute(f"SELECT * FROM {t} ORDER BY id").fetchall()
        assert repr(table(ours, t)) == repr(want), t
        a = rng.randrange(-3, 3000)
        for q in READS:
            sql = q.format(t=t, a=a, b=a + rng.randrange(500), u=100000 + a)
            got, want = rows_of(ours.execute_sql(sql)), lite.execute(sql).fetchall()
            assert repr(got) == repr(want), sql


def run(seed, tmp, rounds, limit=None):
    rng = random.Random(seed)
    on_disk = limit is None and seed % 3 == 2
    if limit is not None:
        ours = Database.open_with_config(_morvel.types.EmbeddedConfig(memory_limit_bytes=limit))
    elif on_disk:
        ours = Database.open(os.path.join(tmp, "ours.morvel"))
    else:
        ours = Database.open_in_memory()
    lite = sqlite3.connect(os.path.join(tmp, "lite.db"), isolation_level=None)
    pair = Pair(ours, lite, tmp, limit is not None)
    for t in TABLES:
        pair.statement(f"CREATE TABLE {t} ({COLUMNS})", counts=False)
        pair.statement(f"CREATE INDEX {t}_k ON {t} (k)", counts=False)
    limited = 0
    for round_ in range(rounds):
        # A reader whose snapshot is taken before the round's writes, in every other round: the
        # in-memory store keeps deletion traces only while an older snapshot is open.
        reader = ours.begin() if round_ % 2 == 0 else None
        pair.dropped.clear()
        before = {t: table(reader, t) for t in TABLES} if reader else {}
        mode = round_ % 3  # autocommit, committed, rolled back
        if mode:
            pair.txn = ours.begin(TxnMode.READ_WRITE)
            lite.execute("BEGIN")
        for _ in range(6):
            try:
                pair.step(rng)
            except Limited:
                limited += 1
            if pair.failed:
                break
        if mode:
            if pair.failed:
                mode = 2
            finish = pair.txn.commit if mode == 1 else pair.txn.rollback
            pair.txn, pair.failed = None, False
            try:
                finish()
                lite.execute("COMMIT" if mode == 1 else "ROLLBACK")
            except MorvelError as e:
                assert limit is not None and LIMIT_TEXT in str(e), str(e)
                lite.execute("ROLLBACK")
                limited += 1
            # A rolled-back round's keys may have been taken back.
            for t in TABLES:
                pair.max_id[t] = lite.execute(f"SELECT coalesce(max(id), 0) FROM {t}").fetchone()[0]
        # On disk the reader still sees the rows as they were before the round. The in-memory
        # store keeps only the newest version of a key: a row written or deleted since is gone
        # from the reader's view, and any row it sees is one it saw before, unchanged since. A
        # table dropped in the round is looked up in the catalog of now.
        for t in set(before) - pair.dropped:
            after = table(reader, t)
            if on_disk:
                assert repr(after) == repr(before[t]), t
            else:
                now = table(ours, t)
                assert set(map(repr, after)) <= set(map(repr, before[t])) & set(map(repr, now)), t
        if reader:
            reader.rollback()
        compare_reads(ours, lite, rng, TABLES)
    ours.close()
    lite.close()
    return limited


@pytest.mark.parametrize("seed", range(int(os.environ.get("BULK_DIFFERENTIAL_SEEDS", "6"))))
def test_bulk_writes_agree_with_sqlite(seed, tmp_path):
    run(seed, str(tmp_path), 12)


def test_bulk_writes_under_a_memory_limit_fail_whole(tmp_path):
    # Some loads and commits pass the limit, the rest fit; both leave the tables as sqlite3's.
    limited = 0
    for seed in range(100, 103):
        os.makedirs(tmp_path / str(seed))
        limited += run(seed, str(tmp_path / str(seed)), 12, limit=3 << 19)
    assert limited > 0
