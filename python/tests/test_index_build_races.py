"""An index built while other transactions write its table holds every committed row: a commit
that would leave rows out of it (a writer whose snapshot is older than the index, or an index
build whose snapshot is older than a writer's commit) fails with the conflict error and changes
nothing, as does a writer's commit over a column added meanwhile. A transaction plans against
the indexes of its snapshot."""

import io
import threading

import pytest

import _morvel
from outcomes import error_code

Database = _morvel.database.Database
TxnMode = _morvel.types.TxnMode
MorvelError = _morvel.MorvelError

CONFLICT = "MORVEL-PY104"
BASE = [(1, 1), (2, 2), (4, 7)]
WRITES = {
    "insert": ["INSERT INTO t VALUES (3, 7)"],
    "update": ["UPDATE t SET v = 8 WHERE id = 1"],
    "delete": ["DELETE FROM t WHERE id = 4"],
    "insert and update": ["INSERT INTO t VALUES (3, 7)", "UPDATE t SET v = 8 WHERE id = 1"],
}


@pytest.fixture(params=["memory", "disk"])
def store(request, tmp_path):
    """A function that opens (again) one database."""
    path = str(tmp_path / "ix.morvel")
    opened = []

    def open_db():
        db = Database.open_in_memory() if request.param == "memory" else Database.open(path)
        opened.append(db)
        return db

    open_db.on_disk = request.param == "disk"
    yield open_db
    for db in opened:
        db.close()


def rows(db):
    return sorted((r["id"], r["v"]) for r in db.execute_sql("SELECT id, v FROM t"))


def assert_index_matches_scan(db):
    """Every value's rows through the index (equality and range) are what a full scan finds."""
    scanned = rows(db)
    for v in sorted({v for _, v in scanned} | {0, 5, 99}):
        through_index = db.execute_sql("SELECT id FROM t WHERE v = ?", [v])
        assert sorted(r["id"] for r in through_index) == [i for i, x in scanned if x == v], v
    below = db.execute_sql("SELECT count(*) AS n FROM t WHERE v < 10")
    assert below == [{"n": sum(1 for _, x in scanned if x < 10)}]


def new_table(db):
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)")
    db.execute_sql("INSERT INTO t VALUES " + ", ".join(f"({i}, {v})" for i, v in BASE))


def write(db_or_txn, what):
    for statement in WRITES[what]:
        db_or_txn.execute_sql(statement)


# Each interleaving: the steps in order over a writer transaction `w` and an index transaction
# `c` (None: CREATE INDEX in autocommit at that step), and which commit must fail.
INTERLEAVINGS = {
    # The index commits while the writer is open, after or before the writer's writes.
    "index commits after the writes": (["w.begin", "w.write", "index", "w.commit"], "w"),
    "index commits before the writes": (["w.begin", "index", "w.write", "w.commit"], "w"),
    # The index build's snapshot is older than the writer's commit.
    "writer commits before the build": (
        ["c.begin", "c.index", "w.begin", "w.write", "w.commit", "c.commit"], "c"),
    "build begins first, commits first": (
        ["c.begin", "c.index", "w.begin", "w.write", "c.commit", "w.commit"], "w"),
    "writer begins after the index": (["index", "w.begin", "w.write", "w.commit"], None),
    # A dropped index whose entries a writer kept up meanwhile.
    "index dropped while the writer is open": (
        ["index", "w.begin", "w.write", "drop", "w.commit"], "w"),
}


@pytest.mark.parametrize("what", sorted(WRITES))
@pytest.mark.parametrize("name", sorted(INTERLEAVINGS))
def test_commits_racing_an_index_build_leave_it_whole_or_fail(store, name, what):
    steps, failing = INTERLEAVINGS[name]
    db = store()
    new_table(db)
    before = rows(db)
    txns = {}
    failed = {}
    for step in steps:
        if step == "index":
            db.execute_sql("CREATE INDEX ix ON t (v)")
        elif step == "drop":
            db.execute_sql("DROP INDEX ix")
        else:
            who, action = step.split(".")
            if action == "begin":
                txns[who] = db.begin(TxnMode.READ_WRITE)
            elif action == "write":
                write(txns[who], what)
            elif action == "index":
                txns[who].execute_sql("CREATE INDEX ix ON t (v)")
            else:
                failed[who] = error_code(txns[who].commit)
    assert failed == {who: CONFLICT if who == failing else None for who in failed}, name
    if failing == "w":
        assert rows(db) == before
    db.execute_sql("CREATE INDEX IF NOT EXISTS ix ON t (v)")
    assert_index_matches_scan(db)
    if failing == "w":
        # What the failed commit refused can be done again, and then is in the index.
        write(db, what)
        assert_index_matches_scan(db)
    if store.on_disk:
        db.close()
        assert_index_matches_scan(store())


def test_a_transaction_reads_the_indexes_of_its_snapshot(store):
    db = store()
    new_table(db)
    for mode in (TxnMode.READ_ONLY, TxnMode.READ_WRITE):
        db.execute_sql("DROP INDEX IF EXISTS ix")
        t = db.begin(mode)
        if mode == TxnMode.READ_WRITE:
            t.execute_sql("INSERT INTO t VALUES (3, 7)")
        query = "SELECT count(*) AS n FROM t WHERE v < 10"
        seen = t.execute_sql(query)
        db.execute_sql("CREATE INDEX ix ON t (v)")
        # Also through a statement that another transaction may have kept.
        db.execute_sql("SELECT id FROM t WHERE v = ?", [7])
        assert t.execute_sql(query) == seen, mode
        sevens = sorted(r["id"] for r in t.execute_sql("SELECT id FROM t WHERE v = ?", [7]))
        assert sevens == ([3, 4] if mode == TxnMode.READ_WRITE else [4]), mode
        t.rollback()
        fresh = db.begin()
        assert fresh.execute_sql(query) == [{"n": 3}]
        fresh.rollback()


def test_autocommit_writers_racing_index_builds(store):
    db = store()
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)")
    writers, per_writer = 4, 200
    started = threading.Barrier(writers + 1)
    errors = []

    def run(w):
        started.wait()
        for i in range(0, per_writer, 2):
            key = w * per_writer + i
            # One text, one transaction of two statements: an index may commit between them.
            # A text whose every attempt met an index commit fails with the conflict error and
            # took no effect; anything else is a failure.
            text = f"INSERT INTO t VALUES ({key}, {key % 13}); INSERT INTO t VALUES ({key + 1}, 5)"
            code = error_code(lambda: db.execute_sql(text))
            if code not in (None, CONFLICT):  # pragma: no cover - the failure looked for
                errors.append(code)

    threads = [threading.Thread(target=run, args=(w,)) for w in range(writers)]
    for t in threads:
        t.start()
    started.wait()
    # Index builds one after another while the writers run, each checked in a snapshot taken
    # after it committed: what the snapshot's scan finds, its index finds.
    builds = 0
    try:
        while any(t.is_alive() for t in threads) or builds == 0:
            while error_code(lambda: db.execute_sql("DROP INDEX IF EXISTS ix")) == CONFLICT:
                pass
            while error_code(lambda: db.execute_sql("CREATE INDEX ix ON t (v)")) == CONFLICT:
                pass
            builds += 1
            snapshot = db.begin()
            assert_index_matches_scan(snapshot)
            snapshot.rollback()
    finally:
        for t in threads:
            t.join()
    assert errors == []
    assert_index_matches_scan(db)
    if store.on_disk:
        db.close()
        assert_index_matches_scan(store())


def test_a_csv_copy_committed_under_an_older_index_build(store):
    db = store()
    new_table(db)
    c = db.begin(TxnMode.READ_WRITE)
    c.execute_sql("CREATE INDEX ix ON t (v)")
    assert db.copy_from_csv("t", io.BytesIO(b"3,7\n5,7\n")) == 2
    assert error_code(c.commit) == CONFLICT
    db.execute_sql("CREATE INDEX ix ON t (v)")
    assert db.copy_from_csv("t", io.BytesIO(b"6,7\n")) == 1
    assert_index_matches_scan(db)


@pytest.mark.parametrize("what", sorted(WRITES))
def test_a_column_added_while_a_writer_is_open(store, what):
    # The rows the change rewrote are those of its snapshot: the writer's would lack the column.
    db = store()
    new_table(db)
    before = rows(db)
    w = db.begin(TxnMode.READ_WRITE)
    write(w, what)
    db.execute_sql("ALTER TABLE t ADD COLUMN z INTEGER")
    assert error_code(w.commit) == CONFLICT
    assert rows(db) == before
    assert db.execute_sql("SELECT count(*) AS n FROM t WHERE z IS NULL") == [{"n": len(before)}]


MADE_WITH_ITS_TABLE = {
    "in a transaction": ["CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)", "CREATE INDEX ix ON t (v)"],
    "in one text": ["CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER); CREATE INDEX ix ON t (v)"],
    "declared unique": ["CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER UNIQUE)"],
}


@pytest.mark.parametrize("how", sorted(MADE_WITH_ITS_TABLE))
def test_an_index_made_with_its_table_after_a_writer_began(store, how):
    # The index holds every row an older snapshot can write into the new table: the writer keeps
    # it up (and its uniqueness) instead of being hidden from it.
    db = store()
    w = db.begin(TxnMode.READ_WRITE)
    w.execute_sql("SELECT 1")
    c = db.begin(TxnMode.READ_WRITE)
    for statement in MADE_WITH_ITS_TABLE[how]:
        c.execute_sql(statement)
    c.commit()
    if how == "declared unique":
        assert error_code(lambda: w.execute_sql("INSERT INTO t VALUES (1, 7), (2, 7)")) is not None
        w.rollback()
        w = db.begin(TxnMode.READ_WRITE)
    w.execute_sql("INSERT INTO t VALUES (1, 7), (2, 8)")
    assert error_code(w.commit) is None
    assert rows(db) == [(1, 7), (2, 8)]
    assert_index_matches_scan(db)
    if how == "declared unique":
        assert error_code(lambda: db.execute_sql("INSERT INTO t VALUES (3, 7)")) is not None
    if store.on_disk:
        db.close()
        assert_index_matches_scan(store())
