"""Transaction: key-value calls, SQL inside the transaction, commit and rollback, the `with`
protocol, the finaliser, concurrent use, and reads of a snapshot that later commits changed."""

import gc
import threading
import time

import pytest

import _morvel
from outcomes import error_code

Database = _morvel.database.Database
TxnMode = _morvel.types.TxnMode
MorvelError = _morvel.MorvelError

ACTIVE = {"state": "active", "stream_effect": "committable"}


def raised(fn, *args, **kwargs):
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    return info.value


def closed_error(e):
    return type(e) is MorvelError and str(e) == "transaction is closed" and e.code == "MORVEL-PY999"


def test_default_mode_is_read_only():
    db = Database.new()
    t = db.begin()
    assert t.get(b"k") is None
    for call in (lambda: t.put(b"k", b"v"), lambda: t.delete(b"k")):
        e = raised(call)
        assert type(e) is MorvelError and e.code == "MORVEL-PY103"
    assert t.status == ACTIVE  # a failed key-value call leaves the transaction usable
    e = raised(db.begin, 1)
    assert type(e) is TypeError and e.__notes__ == ["while processing 'mode'"]


def test_key_value_calls_see_their_own_writes_and_commit_them():
    db = Database.new()
    t = db.begin(TxnMode.READ_WRITE)
    assert t.status == ACTIVE
    t.put(b"a", b"1")
    t.put(b"b", b"\x00\xff")
    assert t.get(b"a") == b"1" and t.get(b"b") == b"\x00\xff"
    t.delete(b"a")
    assert t.get(b"a") is None
    assert db.begin().get(b"b") is None  # not visible before the commit
    assert t.commit() is None
    assert t.status == {"state": "committed", "stream_effect": "closed"}
    assert db.begin().get(b"b") == b"\x00\xff"
    for call in (t.commit, t.rollback, lambda: t.get(b"a"), lambda: t.execute_sql("SELECT 1")):
        assert closed_error(raised(call))
    assert t.__exit__(None, None, None) is False


def test_argument_errors_name_the_argument():
    t = Database.new().begin(TxnMode.READ_WRITE)
    e = raised(t.get, "k")
    assert type(e) is TypeError and e.__notes__ == ["while processing 'key'"]
    e = raised(t.put, b"k", "v")
    assert type(e) is TypeError and e.__notes__ == ["while processing 'value'"]
    assert not hasattr(e, "code")


def test_rollback_discards_writes():
    db = Database.new()
    t = db.begin(TxnMode.READ_WRITE)
    t.put(b"k", b"v")
    assert t.rollback() is None
    assert t.status == {"state": "rolled_back", "stream_effect": "closed"}
    assert closed_error(raised(t.rollback))
    assert db.begin().get(b"k") is None


def test_with_block_without_commit_leaves_nothing():
    db = Database.new()
    with db.begin(TxnMode.READ_WRITE) as t:
        t.put(b"k", b"v")
    assert t.status["state"] == "rolled_back"
    with pytest.raises(KeyError):
        with db.begin(TxnMode.READ_WRITE) as t:
            t.put(b"k", b"v")
            raise KeyError("not suppressed")
    with db.begin(TxnMode.READ_WRITE) as t:
        t.put(b"kept", b"v")
        t.commit()
    assert db.begin().get(b"k") is None and db.begin().get(b"kept") == b"v"


def test_dropping_an_open_transaction_discards_its_writes():
    db = Database.new()
    t = db.begin(TxnMode.READ_WRITE)
    t.put(b"k", b"v")
    del t
    gc.collect()
    assert db.begin().get(b"k") is None


def test_sql_inside_the_transaction():
    db = Database.new()
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    t = db.begin(TxnMode.READ_WRITE)
    assert t.execute_sql("INSERT INTO t VALUES (?, ?)", [1, "a'b"]) == 1
    assert t.execute_sql("SELECT v FROM t") == [{"v": "a'b"}]
    assert db.execute_sql("SELECT v FROM t") == []
    t.commit()
    assert db.execute_sql("SELECT v FROM t") == [{"v": "a'b"}]
    e = raised(db.begin(TxnMode.READ_WRITE).execute_sql, "SELECT ?", [1, 2])
    assert type(e) is ValueError and e.code == "MORVEL-PY015"


def test_commit_after_a_failed_statement_rolls_back():
    db = Database.new()
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    t = db.begin(TxnMode.READ_WRITE)
    t.execute_sql("INSERT INTO t VALUES (1)")
    e = raised(t.execute_sql, "INSERT INTO missing VALUES (1)")
    assert isinstance(e, MorvelError)
    e = raised(t.commit)
    assert str(e) == "transaction is failed and must be rolled back" and e.code == "MORVEL-PY999"
    assert t.status == {"state": "rolled_back", "stream_effect": "closed"}
    assert db.execute_sql("SELECT id FROM t") == []


def test_racing_commit_and_get_never_crash():
    db = Database.new()
    barrier = threading.Barrier(2)
    rounds = 1000
    current = [None]
    gets = {"value": 0, "closed": 0}
    errors = []

    def getter():
        for _ in range(rounds):
            barrier.wait()
            try:
                assert current[0].get(b"k") == b"v"
                gets["value"] += 1
            except MorvelError as e:
                if not closed_error(e):
                    errors.append(e)
                gets["closed"] += 1
            barrier.wait()

    thread = threading.Thread(target=getter)
    thread.start()
    for i in range(rounds):
        t = db.begin(TxnMode.READ_WRITE)
        t.put(b"k", b"v")
        t.put(b"n%d" % i, b"")
        current[0] = t
        barrier.wait()
        t.commit()
        barrier.wait()
    thread.join()
    assert errors == [] and gets["value"] + gets["closed"] == rounds
    check = db.begin()
    assert all(check.get(b"n%d" % i) == b"" for i in range(rounds))


def longest_pause_until(event):
    """The longest stretch in which this thread could not run, until `event` is set."""
    longest = 0.0
    last = time.monotonic()
    while not event.is_set():
        now = time.monotonic()
        longest = max(longest, now - last)
        last = now
    return longest


def test_a_waiting_key_value_call_does_not_hold_the_interpreter():
    # While one thread runs a long statement in the transaction, a get on the same transaction
    # waits for it, but other Python threads keep running meanwhile.
    db = Database.new()
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    db.execute_sql("INSERT INTO t VALUES " + ", ".join(f"({i})" for i in range(100)))
    t = db.begin(TxnMode.READ_WRITE)
    t.put(b"k", b"v")
    results = {}
    sql_started = threading.Event()
    done = threading.Event()

    def run_sql():
        sql_started.set()
        # random() keeps the filter over the whole cross product, so the statement stays long.
        results["sql"] = t.execute_sql(
            "SELECT count(*) AS n FROM t a, t b, t c WHERE a.id + b.id + c.id + random() * 0 >= 0"
        )

    def run_get():
        sql_started.wait()
        time.sleep(0.05)
        results["sql_running"] = sql_thread.is_alive()
        start = time.monotonic()
        results["get"] = t.get(b"k")
        results["waited"] = time.monotonic() - start
        done.set()

    sql_thread = threading.Thread(target=run_sql)
    get_thread = threading.Thread(target=run_get)
    sql_thread.start()
    get_thread.start()
    pause = longest_pause_until(done)
    sql_thread.join()
    get_thread.join()
    assert results["get"] == b"v" and results["sql"] == [{"n": 100**3}]
    assert results["sql_running"] and results["waited"] > 0.05
    assert pause < results["waited"] / 2


CONFLICT = "MORVEL-PY104"
SNAPSHOT_QUERIES = [
    "SELECT id FROM t WHERE v = 4",
    "SELECT id FROM t WHERE v IN (4, 5)",
    "SELECT id FROM t WHERE v BETWEEN 3 AND 5",
    "SELECT id FROM t WHERE v >= 4 ORDER BY v LIMIT 1",
    "SELECT id FROM t WHERE v <= 4 ORDER BY v DESC LIMIT 1",
    "SELECT min(v) AS m FROM t",
    "SELECT count(*) AS n FROM t WHERE v = 4",
    "SELECT id FROM t WHERE id = 1",
    "SELECT id, v FROM t",
]
LATER_COMMITS = [
    "UPDATE t SET v = 9 WHERE id = 1",
    "DELETE FROM t WHERE id = 1",
    "INSERT INTO t VALUES (3, 4)",
]


def open_indexed(kind, tmp_path):
    db = Database.open_in_memory() if kind == "memory" else Database.open(str(tmp_path / "s.morvel"))
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)")
    db.execute_sql("CREATE INDEX ix ON t (v)")
    return db


@pytest.mark.parametrize("kind", ["memory", "disk"])
def test_reads_after_a_later_commit_keep_the_snapshot_or_refuse_the_commit(kind, tmp_path):
    # On disk a transaction reads the versions of its snapshot. The in-memory store keeps only a
    # key's newest state, so a row or index entry changed after the snapshot reads as absent
    # there: the transaction must then fail its commit rather than pass on what it read.
    for mode in (TxnMode.READ_ONLY, TxnMode.READ_WRITE):
        for change in LATER_COMMITS:
            for query in SNAPSHOT_QUERIES:
                db = open_indexed(kind, tmp_path)
                db.execute_sql("INSERT INTO t VALUES (1, 4), (2, 7)")
                t = db.begin(mode)
                before = t.execute_sql(query)
                db.execute_sql(change)
                after = t.execute_sql(query)
                outcome = error_code(t.commit)
                case = (mode, change, query, before, after, outcome)
                if kind == "disk" or change.startswith("INSERT"):
                    # A key born after the snapshot is absent at it in both stores.
                    assert (after, outcome) == (before, None), case
                else:
                    assert after == before or outcome == CONFLICT, case
                db.close()
                if kind == "disk":
                    (tmp_path / "s.morvel").unlink()


@pytest.mark.parametrize("kind", ["memory", "disk"])
def test_snapshot_reads_racing_writers_that_move_indexed_values(kind, tmp_path):
    # Writers insert rows and move earlier rows' indexed values while a reader compares, inside
    # one snapshot, a scan with index lookups of every value it saw: where they disagree the
    # reader's commit is refused (in memory); on disk they never disagree.
    db = open_indexed(kind, tmp_path)
    writers, per_writer = 4, 150
    errors = []

    def write(w):
        try:
            for i in range(0, per_writer, 2):
                key = w * per_writer + i
                for sql in (
                    f"INSERT INTO t VALUES ({key}, {key % 13})",
                    f"UPDATE t SET v = {key % 7 + 20} WHERE id = {key - 2}",
                ):
                    try:
                        db.execute_sql(sql)
                    except MorvelError as e:
                        if e.code != CONFLICT:
                            raise
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=write, args=(w,)) for w in range(writers)]
    for th in threads:
        th.start()
    disagreed, unflagged, rounds = 0, [], 0
    while rounds < 5 or any(th.is_alive() for th in threads):
        rounds += 1
        t = db.begin()
        scanned = [(r["id"], r["v"]) for r in t.execute_sql("SELECT id, v FROM t")]
        differ = []
        for v in sorted({v for _, v in scanned}):
            got = sorted(r["id"] for r in t.execute_sql("SELECT id FROM t WHERE v = ?", [v]))
            if got != sorted(i for i, x in scanned if x == v):
                differ.append(v)
        outcome = error_code(t.commit)
        if differ:
            disagreed += 1
            if outcome != CONFLICT:
                unflagged.append((differ, outcome))
    for th in threads:
        th.join()
    assert errors == []
    assert unflagged == []
    if kind == "disk":
        assert disagreed == 0
    db.close()
