"""Writers meet only where their writes meet: transactions on different tables or on different
keys of one table both commit, autocommit statements retry a conflict of their own, and
transfers between accounts conflict only with transfers that share an account."""

import random
import threading
import time

import pytest

import _morvel
from outcomes import error_code

Database = _morvel.database.Database
TxnMode = _morvel.types.TxnMode
MorvelError = _morvel.MorvelError


@pytest.fixture(params=["disk", "memory"])
def db(request, tmp_path):
    if request.param == "disk":
        database = Database.open(str(tmp_path / "w.morvel"))
    else:
        database = Database.open_in_memory()
    yield database
    database.close()


def test_two_transactions_conflict_only_where_their_writes_meet(db):
    db.execute_sql("CREATE TABLE a (id INTEGER PRIMARY KEY, v INTEGER)")
    db.execute_sql("CREATE TABLE b (id INTEGER PRIMARY KEY, v INTEGER)")
    db.execute_sql("CREATE TABLE c (id INTEGER PRIMARY KEY, u INTEGER UNIQUE)")
    db.execute_sql("INSERT INTO a VALUES (100, 0)")
    cases = [
        ("one unique value, other keys", "INSERT INTO c VALUES (1, 7)", "INSERT INTO c VALUES (2, 7)",
         "MORVEL-PY104"),
        ("other unique values", "INSERT INTO c VALUES (3, 8)", "INSERT INTO c VALUES (4, 9)", None),
        ("different tables", "INSERT INTO a VALUES (1, 1)", "INSERT INTO b VALUES (1, 1)", None),
        ("one table, other keys", "INSERT INTO a VALUES (2, 1)", "INSERT INTO a VALUES (3, 1)", None),
        ("one key", "INSERT INTO a VALUES (4, 1)", "INSERT INTO a VALUES (4, 2)", "MORVEL-PY104"),
        ("one row updated", "UPDATE a SET v = 1 WHERE id = 100", "UPDATE a SET v = 2 WHERE id = 100",
         "MORVEL-PY104"),
    ]
    for name, first, second, expected in cases:
        t1 = db.begin(TxnMode.READ_WRITE)
        t2 = db.begin(TxnMode.READ_WRITE)
        t1.execute_sql(first)
        t2.execute_sql(second)
        assert error_code(t1.commit) is None, name
        assert error_code(t2.commit) == expected, name
    assert db.execute_sql("SELECT id FROM a ORDER BY id") == [
        {"id": i} for i in (1, 2, 3, 4, 100)
    ]
    assert db.execute_sql("SELECT id FROM b") == [{"id": 1}]
    assert db.execute_sql("SELECT id, u FROM c ORDER BY id") == [
        {"id": 1, "u": 7}, {"id": 3, "u": 8}, {"id": 4, "u": 9}
    ]
    # A value committed before a transaction began is refused at once, with the usual error.
    with pytest.raises(MorvelError, match="UNIQUE constraint violated on index: __uq_c_u"):
        db.begin(TxnMode.READ_WRITE).execute_sql("INSERT INTO c VALUES (5, 7)")
    # Later inserts still get ids of their own after the concurrent ones.
    db.execute_sql("INSERT INTO a VALUES (5, 5)")
    assert db.execute_sql("SELECT count(*) AS n FROM a") == [{"n": 6}]


def test_autocommit_inserts_of_distinct_keys_from_eight_threads_all_succeed(db):
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, who INTEGER)")
    per_thread = 150
    errors = []

    def run(w):
        for i in range(per_thread):
            try:
                db.execute_sql("INSERT INTO t VALUES (?, ?)", [w * per_thread + i, w])
            except MorvelError as e:  # pragma: no cover - the failure this test looks for
                errors.append(e.code)

    threads = [threading.Thread(target=run, args=(w,)) for w in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert db.execute_sql("SELECT count(*) AS n, count(DISTINCT id) AS d FROM t") == [
        {"n": 8 * per_thread, "d": 8 * per_thread}
    ]


def test_transfers_conflict_only_with_transfers_sharing_an_account(db):
    accounts = 1000
    db.execute_sql("CREATE TABLE acct (id INTEGER PRIMARY KEY, balance INTEGER)")
    db.execute_sql(
        "INSERT INTO acct VALUES " + ", ".join(f"({i}, 100)" for i in range(accounts))
    )
    log = []  # (accounts, begin, commit call, commit return, outcome) on one logical clock
    clock = threading.Lock()
    counter = [0]

    def tick():
        with clock:
            counter[0] += 1
            return counter[0]

    def run(seed):
        rng = random.Random(seed)
        for _ in range(60):
            a, b = rng.sample(range(accounts // 20), 2)  # a hot tenth of the accounts
            began = tick()
            t = db.begin(TxnMode.READ_WRITE)
            t.execute_sql("UPDATE acct SET balance = balance - 1 WHERE id = ?", [a])
            t.execute_sql("UPDATE acct SET balance = balance + 1 WHERE id = ?", [b])
            committing = tick()
            outcome = error_code(t.commit)
            log.append(({a, b}, began, committing, tick(), outcome))

    threads = [threading.Thread(target=run, args=(s,)) for s in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert db.execute_sql("SELECT sum(balance) AS s FROM acct") == [{"s": 100 * accounts}]
    committed = [(acc, committing, end) for acc, _, committing, end, o in log if o is None]
    conflicts = [(acc, began, end, o) for acc, began, _, end, o in log if o is not None]
    assert {o for *_, o in conflicts} <= {"MORVEL-PY104"}
    for acc, began, end, _ in conflicts:
        # Some transfer sharing an account committed while this one was open: its commit began
        # before this one's ended and ended after this one began.
        assert any(
            acc & other and began < done and committing < end
            for other, committing, done in committed
        ), acc
    assert len(committed) > len(conflicts)


THREE_THREADS = """
import sys, threading, time
import _morvel
Database, TxnMode = _morvel.database.Database, _morvel.types.TxnMode
db = Database.open(sys.argv[1])
db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)")
db.execute_sql("INSERT INTO t VALUES (1, 1), (2, 2)")
stream_open, log = threading.Event(), []
def holder():
    s = db.execute_sql_stream("SELECT id FROM t")
    next(iter(s))
    stream_open.set()
    time.sleep(0.3)  # other threads wait meanwhile; this one must still run Python
    log.append("closed")
    s.close()
def inserter():
    stream_open.wait()
    db.execute_sql("INSERT INTO t VALUES (3, 3)")
    log.append("inserted")
def beginner():
    stream_open.wait()
    time.sleep(0.1)
    t = db.begin(TxnMode.READ_WRITE)
    t.execute_sql("INSERT INTO t VALUES (4, 4)")
    t.commit()
    log.append("committed")
threads = [threading.Thread(target=f) for f in (holder, inserter, beginner)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(sorted(log), db.execute_sql("SELECT count(*) AS n FROM t")[0]["n"])
db.close()
"""


def _run_child(script, *args):
    import os
    import subprocess
    import sys

    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.realpath(_morvel.__file__))
    env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    # A child process: an interpreter frozen by a wait that holds its lock cannot fail a test.
    done = subprocess.run(
        [sys.executable, "-c", script, *args],
        capture_output=True, text=True, timeout=120, env=env,
    )
    assert done.returncode == 0, done.stderr
    return done


def test_a_stream_owner_runs_python_while_writers_of_other_threads_wait(tmp_path):
    done = _run_child(THREE_THREADS, str(tmp_path / "three.morvel"))
    assert done.stdout.split("]")[0] + "]" == "['closed', 'committed', 'inserted']"
    assert done.stdout.split()[-1] == "4"



# One row request that filters out every row of 50,000 runs long; a second thread's request on
# the same stream waits behind it. A ticker thread records when it runs: with the interpreter
# lock kept through a request it could tick at most once on each side of it.
TICKS_DURING_NEXT = """
import json, threading, time
import _morvel
db = _morvel.database.Database.open_in_memory()
db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)")
for b in range(10):
    db.execute_sql("INSERT INTO t VALUES " + ",".join(f"({i}, {i})" for i in range(b * 5000, b * 5000 + 5000)))
s = db.execute_sql_stream("SELECT id FROM t WHERE length(repeat('x', 2000 + v % 7)) < 0")
ticks, spans, stop = [], {}, threading.Event()
def ticker():
    while not stop.is_set():
        ticks.append(time.monotonic())
        time.sleep(0.001)
def puller(name):
    began = time.monotonic()
    row = next(s, "end")
    spans[name] = (began, time.monotonic(), row)
tick = threading.Thread(target=ticker)
tick.start()
pullers = [threading.Thread(target=puller, args=(n,)) for n in ("first", "second")]
for p in pullers:
    p.start()
for p in pullers:
    p.join()
stop.set()
tick.join()
print(json.dumps({n: [e - b, sum(b < t < e for t in ticks), row] for n, (b, e, row) in spans.items()}))
"""


def test_other_threads_run_while_threads_are_inside_a_stream_row_request():
    import json

    spans = json.loads(_run_child(TICKS_DURING_NEXT).stdout)
    assert [row for _, _, row in spans.values()] == ["end", "end"]
    for name, (seconds, ticks, _) in spans.items():
        if seconds >= 0.05:
            assert ticks >= 3, (name, seconds, ticks)
    assert max(seconds for seconds, _, _ in spans.values()) >= 0.05, spans


def test_autocommit_increments_of_one_row_are_retried_and_never_lost_or_doubled(db):
    db.execute_sql("CREATE TABLE c (id INTEGER PRIMARY KEY, n INTEGER)")
    db.execute_sql("INSERT INTO c VALUES (1, 0)")
    done, failed = [0] * 4, []

    def run(w):
        for _ in range(50):
            try:
                db.execute_sql("UPDATE c SET n = n + 1 WHERE id = 1")
                done[w] += 1
            except MorvelError as e:  # only after every retry met another commit
                failed.append(e.code)

    threads = [threading.Thread(target=run, args=(w,)) for w in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert set(failed) <= {"MORVEL-S001", "MORVEL-PY104"}
    assert sum(done) + len(failed) == 200
    # Each acknowledged statement counted once: a retry is the whole statement again, never a
    # second application of one that took effect.
    assert db.execute_sql("SELECT n FROM c") == [{"n": sum(done)}]
    assert len(failed) < sum(done)  # retried: most statements get through


@pytest.mark.parametrize(
    "emptying, conflict",
    [
        (["TRUNCATE r"], True),
        (["DROP TABLE r", "CREATE TABLE r (v INTEGER)"], False),
        (["DELETE FROM r"], False),
    ],
)
@pytest.mark.parametrize("load", ["insert", "copy"])
def test_insert_after_a_concurrent_emptying_of_a_table_without_primary_key(
    db, tmp_path, emptying, conflict, load
):
    # TRUNCATE restarts the row ids: the inserting transaction's snapshot still holds rows under
    # the ids it is given. That is a stale snapshot (the commit's conflict), never a PRIMARY KEY
    # violation of a table that has none.
    db.execute_sql("CREATE TABLE r (v INTEGER)")
    db.execute_sql("INSERT INTO r VALUES (1), (2), (3)")
    csv = tmp_path / "r.csv"
    csv.write_text("4\n7\n")
    t = db.begin(TxnMode.READ_WRITE)
    for sql in emptying:
        db.execute_sql(sql)
    t.execute_sql("INSERT INTO r VALUES (4), (7)" if load == "insert" else f"COPY r FROM '{csv}'")
    assert error_code(t.commit) == ("MORVEL-PY104" if conflict else None)
    db.execute_sql("INSERT INTO r VALUES (5), (6)")
    expected = [5, 6] if conflict else [4, 5, 6, 7]
    assert db.execute_sql("SELECT v FROM r ORDER BY v") == [{"v": v} for v in expected]


class _Thread(threading.Thread):
    """A thread whose exception is kept for the test to raise again, not only printed."""

    def run(self):
        self.failure = None
        try:
            super().run()
        except BaseException as e:  # noqa: BLE001 - handed to the test
            self.failure = e

    def join_raising(self):
        self.join()
        if self.failure is not None:
            raise self.failure


def test_autocommit_inserts_beside_truncates_retry_and_lose_nothing(db):
    db.execute_sql("CREATE TABLE r (v INTEGER)")
    errors = []
    done = []
    truncated = []
    stop = threading.Event()

    def insert(w):
        rng = random.Random(w)
        for i in range(80):
            vs = [w * 10_000 + i * 10 + k for k in range(rng.choice([1, 2, 5]))]
            try:
                db.execute_sql("INSERT INTO r VALUES " + ", ".join(f"({v})" for v in vs))
                done.append(vs)
            except MorvelError as e:
                if e.code != "MORVEL-PY104":  # retries are bounded: a conflict may remain
                    errors.append(f"{e.code} {e}")

    def truncate():
        while not stop.is_set():
            # TRUNCATE empties the row-id counter, so every insert committed during one of its
            # attempts refuses that attempt: under three busy inserters all its attempts may
            # meet one, and then the conflict is its outcome, as for any autocommit statement.
            try:
                db.execute_sql("TRUNCATE r")
                truncated.append(True)
            except MorvelError as e:
                if e.code != "MORVEL-PY104" or str(e) != "transaction conflict":
                    errors.append(f"TRUNCATE: {e.code} {e}")
                truncated.append(False)
            time.sleep(0.001)

    cutter = _Thread(target=truncate)
    cutter.start()
    threads = [_Thread(target=insert, args=(w,)) for w in range(1, 4)]
    for t in threads:
        t.start()
    try:
        for t in threads:
            t.join_raising()
    finally:
        stop.set()
        cutter.join_raising()
    assert errors == []
    assert truncated
    # After the last TRUNCATE, every insert lands once under an id of its own.
    inserted = [v for vs in done for v in vs]
    rows = [r["v"] for r in db.execute_sql("SELECT v FROM r")]
    assert len(rows) == len(set(rows)) and set(rows) <= set(inserted)
    for w in range(1, 4):
        db.execute_sql("INSERT INTO r VALUES (?), (?)", [-2 * w, -2 * w - 1])
    rows = [r["v"] for r in db.execute_sql("SELECT v FROM r")]
    assert len(rows) == len(set(rows)) and set(range(-7, -1)) <= set(rows)
