"""Database: constructors, thread mode, close, SQL with parameters against the real engine,
values back to Python, and prepared statements."""

import datetime
import inspect
import math
import os
import random
import struct
import threading
import time

import pytest

import _morvel
from scale import scaled

Database = _morvel.database.Database
TxnMode = _morvel.types.TxnMode
MorvelError = _morvel.MorvelError


def raised(fn, *args, **kwargs):
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    return info.value


def in_thread(fn):
    box = {}

    def run():
        try:
            box["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the test
            box["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return box


# --- construction and the binding layer --------------------------------------------------------


def test_class_is_made_only_by_its_static_methods():
    e = raised(Database)
    assert type(e) is TypeError and str(e) == "cannot create 'builtins.Database' instances"
    e = raised(Database.open_in_memory, foo=1)
    assert type(e) is TypeError and "unexpected keyword argument 'foo'" in str(e)
    # The instance parameter is positional-only ($self in the text signature).
    assert str(inspect.signature(Database.execute_sql)) == "(self, /, sql, params=None)"
    assert str(inspect.signature(Database.new().execute_sql)) == "(sql, params=None)"
    assert str(inspect.signature(Database.open)) == "(path, *, thread_mode=None)"
    for cls in (Database, _morvel.database.PreparedStatement, _morvel.transaction.Transaction):
        assert cls.__module__ == "builtins"


@pytest.mark.parametrize(
    "call",
    [
        lambda: Database.new(thread_mode="SINGLE"),
        lambda: Database.open_in_memory(thread_mode="threads"),
    ],
)
def test_bad_thread_mode_text_is_a_plain_value_error(call):
    e = raised(call)
    assert type(e) is ValueError and str(e) == "thread_mode must be either 'multi' or 'single'"
    assert not hasattr(e, "code")


def test_argument_types_are_checked_with_their_notes():
    e = raised(Database.new, thread_mode=1)
    assert type(e) is TypeError and e.__notes__ == ["while processing 'thread_mode'"]
    e = raised(Database.open_with_config, 1)
    assert type(e) is TypeError and "'EmbeddedConfig'" in str(e)
    assert e.__notes__ == ["while processing 'config'"]
    e = raised(Database.open, b"x.morvel")
    assert type(e) is TypeError and e.__notes__ == ["while processing 'path'"]


def test_every_constructor_gives_a_working_database():
    config = _morvel.types.EmbeddedConfig(memory_limit_bytes=64 << 20)
    for db in (Database.new(), Database.open_in_memory(), Database.open_with_config(config)):
        assert db.thread_mode == _morvel.database.ThreadMode.MULTI
        assert db.execute_sql("SELECT 1 AS a") == [{"a": 1}]
        db.close()


def test_open_of_name_dot_morvel_uses_the_directory_beside_it(tmp_path):
    db = Database.open(str(tmp_path / "app.morvel"))
    assert (tmp_path / "app.morvel.d").is_dir()
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    db.execute_sql("INSERT INTO t VALUES (1, 'one')")
    db.close()
    again = Database.open(str(tmp_path / "app.morvel.d"))
    assert again.execute_sql("SELECT v FROM t") == [{"v": "one"}]
    # The store is held: a second handle in this process is refused until close.
    e = raised(Database.open, str(tmp_path / "app.morvel"))
    assert isinstance(e, MorvelError) and hasattr(e, "code")
    again.close()
    Database.open(str(tmp_path / "app.morvel")).close()


def test_close_twice_and_every_call_after_close():
    db = Database.new()
    assert db.close() is None and db.close() is None
    calls = [
        lambda: db.execute_sql("SELECT 1"),
        lambda: db.prepare("SELECT 1"),
        lambda: db.begin(),
        lambda: db.thread_mode,
    ]
    for call in calls:
        e = raised(call)
        assert type(e) is MorvelError and str(e) == "database is closed"
        assert e.code == "MORVEL-PY999"


def test_single_mode_refuses_other_threads_also_after_close():
    db = Database.new(thread_mode="single")
    assert db.thread_mode == _morvel.database.ThreadMode.SINGLE
    statement = db.prepare("SELECT 1 AS a")
    calls = [
        lambda: db.execute_sql("SELECT 1"),
        lambda: db.thread_mode,
        lambda: db.begin(),
        statement.execute,
        db.close,
    ]
    for closed in (False, True):
        for call in calls:
            box = in_thread(call)
            e = box.get("error")
            assert isinstance(e, MorvelError), box
            assert e.code == "thread_mode_violation"
            assert str(e) == "database is restricted to its creating thread"
        if not closed:
            assert statement.execute() == [{"a": 1}]
            db.close()
    multi = Database.new()
    assert in_thread(lambda: multi.execute_sql("SELECT 2 AS b")) == {"value": [{"b": 2}]}


def test_close_rolls_back_open_transactions_before_the_flush(tmp_path):
    path = str(tmp_path / "db")
    db = Database.open(path)
    txn = db.begin(TxnMode.READ_WRITE)
    txn.put(b"k", b"v")
    db.close()
    assert txn.status == {"state": "active", "stream_effect": "closed"}
    e = raised(txn.get, b"k")
    assert str(e) == "database is closed"
    e = raised(txn.commit)
    assert str(e) == "transaction is closed" and e.code == "MORVEL-PY999"
    del txn
    db = Database.open(path)
    assert db.begin().get(b"k") is None
    db.close()


def test_syntax_error_is_a_coded_morvel_error():
    db = Database.new()
    e = raised(db.execute_sql, "SELEC 1")
    assert type(e).__name__ == "PyMorvelError" and isinstance(e, MorvelError)
    assert e.code.startswith("MORVEL-P") and str(e).startswith("error[" + e.code)


# --- parameters through the real engine ----------------------------------------------------------

PIECES = ["'", "''", '"', "\\", "--", "/*", "*/", "?", "$$", "E'", "X'", "\n", "\t", " ", ";",
          "a", "Z", "0", "é", "日本", "😀", "\u00a0", "\u2028", "%", "_"]


def random_text(rng):
    return "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 12)))


def test_string_parameters_come_back_exactly():
    db = Database.new()
    rng = random.Random(51)
    texts = [random_text(rng) for _ in range(3000)]
    for s in texts:
        assert db.execute_sql("SELECT ? AS s", [s]) == [{"s": s}], repr(s)
    # Two parameters side by side stay two literals.
    assert db.execute_sql("SELECT ?||? AS s", ["'", "'"]) == [{"s": "''"}]


def test_where_with_two_parameters_returns_exactly_the_matching_rows():
    db = Database.new()
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b INTEGER)")
    rng = random.Random(7)
    alphabet = ["x", "x'", "'x", "--x", "?", "/*", "é", ""]
    rows = [(i, rng.choice(alphabet), rng.randint(-2, 2)) for i in range(300)]
    for row in rows:
        assert db.execute_sql("INSERT INTO t VALUES (?, ?, ?)", list(row)) == 1
    for a in alphabet:
        for b in range(-2, 3):
            got = db.execute_sql("SELECT id FROM t WHERE a = ? AND b = ? ORDER BY id", (a, b))
            assert [r["id"] for r in got] == [i for i, ra, rb in rows if ra == a and rb == b]


def test_numbers_round_trip_to_the_bit():
    db = Database.new()
    for v in [-(2**63), -(2**63) + 1, -1, 0, 1, 2**63 - 1]:
        got = db.execute_sql("SELECT ? AS v", [v])[0]["v"]
        assert type(got) is int and got == v
    for v in [0.1, 1e300, 5e-324, -0.0, 1e21, -1.5e-8, 2.0**-1074 * 3]:
        got = db.execute_sql("SELECT ? AS v", [v])[0]["v"]
        assert struct.pack("<d", got) == struct.pack("<d", v), v
    assert db.execute_sql("SELECT 1-? AS v", [-5]) == [{"v": 6}]
    e = raised(db.execute_sql, "SELECT ?", [2**63])
    assert type(e) is ValueError and e.code == "MORVEL-PY017"
    e = raised(db.execute_sql, "SELECT ?", [math.nan])
    assert type(e) is ValueError and e.code == "MORVEL-PY017"


def test_parameter_errors_come_before_the_engine():
    db = Database.new()
    e = raised(db.execute_sql, "SELECT ?", [1, 2])
    assert type(e) is ValueError and e.code == "MORVEL-PY015"
    e = raised(db.execute_sql, "SELECT ?", [b"x"])
    assert type(e) is NotImplementedError and e.code == "MORVEL-PY018"
    assert db.execute_sql("SELECT 1 AS a", None) == db.execute_sql("SELECT 1 AS a")


# --- values back to Python -------------------------------------------------------------------


@pytest.mark.parametrize(
    "sql, value",
    [
        ("SELECT TIMESTAMP '2024-01-01 00:00:00' AS v", 1704067200000000),
        ("SELECT DATE '1969-12-31' AS v", datetime.date(1969, 12, 31)),
        ("SELECT TIME '01:02:03.000004' AS v", datetime.time(1, 2, 3, 4)),
        (
            "SELECT INTERVAL '1 month 2 days 3 microseconds' AS v",
            {"months": 1, "days": 2, "microseconds": 3},
        ),
        ("SELECT NULL AS v", None),
        ("SELECT TRUE AS v", True),
        ("SELECT 'x' AS v", "x"),
    ],
)
def test_values_from_sql(sql, value):
    got = Database.new().execute_sql(sql)
    assert got == [{"v": value}] and type(got[0]["v"]) is type(value)


def test_statement_results():
    db = Database.new()
    assert db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY)") is None
    assert db.execute_sql("INSERT INTO t VALUES (1), (2)") == 2
    assert db.execute_sql("SELECT id FROM t ORDER BY id") == [{"id": 1}, {"id": 2}]


def test_describe_and_show_answer_in_autocommit_and_in_a_transaction():
    db = Database.new()
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
    db.execute_sql("CREATE VIEW v AS SELECT s FROM t")
    described = [("s", "TEXT", "YES", "", None, "")]
    tables = [{"table_name": "t"}, {"table_name": "v"}]
    for run in (db.execute_sql, db.begin(TxnMode.READ_ONLY).execute_sql):
        assert [tuple(r.values()) for r in run("DESCRIBE v")] == described
        assert run("SHOW TABLES") == tables
        assert [r["column_name"] for r in run("DESCRIBE t")] == ["id", "s"]


# --- prepared statements -------------------------------------------------------------------------


def test_prepared_statement_binding_rules():
    db = Database.new()
    assert db.prepare("SELECT '?' , ?").parameter_count() == 1
    e = raised(db.prepare, "SELECT 1; SELECT 2")
    assert str(e) == "prepared statement requires exactly one SQL statement"
    assert e.code == "MORVEL-PY999"
    assert raised(db.prepare, "SELEC 1").code.startswith("MORVEL-P")
    p = db.prepare("SELECT ? AS a, ? AS b")
    for index in (0, 3):
        e = raised(p.bind, index, 1)
        assert str(e) == f"parameter index {index} is outside 1..=2"
        assert e.code == "MORVEL-PY999"
    e = raised(p.bind, -1, 1)
    assert isinstance(e, (OverflowError, TypeError, ValueError)) and not hasattr(e, "code")
    e = raised(p.bind, 1, math.nan)
    assert type(e) is ValueError and e.code == "MORVEL-PY017" and "params[0]" in str(e)
    p.bind(1, "it's")
    assert str(raised(p.execute)) == "parameter ?2 is unbound"
    p.bind(2, None)
    assert p.execute() == [{"a": "it's", "b": None}]
    assert p.execute() == [{"a": "it's", "b": None}]  # bindings stay
    p.reset()
    assert str(raised(p.execute)) == "parameter ?1 is unbound"
    assert str(raised(db.prepare("SELECT 1").bind, 1, 1)) == "parameter index 1 is outside 1..=0"
    p.finalize()
    assert p.parameter_count() == 0
    for call in (p.finalize, p.execute, p.reset, lambda: p.bind(1, 1)):
        e = raised(call)
        assert str(e) == "prepared statement is finalized" and e.code == "MORVEL-PY999"


def test_prepare_lets_other_threads_run_while_it_parses():
    db = Database.new()
    sql = "SELECT " + ", ".join(["1"] * 349_520)  # just under 1 MiB
    assert (1 << 20) - 64 < len(sql) < 1 << 20
    windows = []
    done = threading.Event()
    # Each parse that held the interpreter lock would show.
    prepares = scaled(3)

    def prepare_in_turn():
        try:
            for _ in range(prepares):
                start = time.perf_counter()
                db.prepare(sql)
                windows.append((start, time.perf_counter()))
        finally:
            done.set()

    worker = threading.Thread(target=prepare_in_turn)
    longest_gap = 0.0
    last = time.perf_counter()
    worker.start()
    while not done.is_set():
        now = time.perf_counter()
        longest_gap = max(longest_gap, now - last)
        last = now
    worker.join()
    assert len(windows) == prepares
    # A parse that held the interpreter lock would leave a gap as long as itself between ticks.
    longest_call = max(b - a for a, b in windows)
    assert longest_gap < longest_call / 2, (longest_gap, longest_call)


def test_prepared_statement_goes_through_its_database(tmp_path):
    path = str(tmp_path / "db")
    db = Database.open(path)
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    p = db.prepare("INSERT INTO t VALUES (?)")
    p.bind(1, 5)
    assert p.execute() == 1
    db.close()
    e = raised(p.execute)
    assert type(e) is MorvelError and str(e) == "database is closed"
    # The closed database released its store although the statement is still alive.
    again = Database.open(path)
    assert again.execute_sql("SELECT id FROM t") == [{"id": 5}]
    again.close()


def slow_table(db, rows=80):
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    db.execute_sql("INSERT INTO t VALUES " + ", ".join(f"({i})" for i in range(rows)))
    return "SELECT count(*) AS n FROM t a, t b, t c"


def test_engine_work_runs_without_the_interpreter_lock():
    db = Database.new()
    # Large enough that the joined count stays well past 50 ms as joins get faster.
    query = slow_table(db, 200)
    done = threading.Event()
    result = []

    def worker():
        start = time.monotonic()
        result.append(db.execute_sql(query))
        result.append(time.monotonic() - start)
        done.set()

    thread = threading.Thread(target=worker)
    thread.start()
    longest = 0.0
    last = time.monotonic()
    while not done.is_set():
        now = time.monotonic()
        longest = max(longest, now - last)
        last = now
    thread.join()
    assert result[0] == [{"n": 200**3}]
    assert result[1] > 0.05 and longest < result[1] / 2


def test_close_during_a_running_call_is_refused():
    db = Database.new()
    query = slow_table(db)
    started = threading.Event()
    outcome = []

    def worker():
        started.set()
        try:
            outcome.append(db.execute_sql(query))
        except MorvelError as e:  # close won the race before the call began
            outcome.append(str(e))

    thread = threading.Thread(target=worker)
    thread.start()
    started.wait()
    refused = None
    while thread.is_alive() and refused is None:
        try:
            db.close()
            break
        except MorvelError as e:
            refused = e
    thread.join()
    if refused is not None:
        # A coded refusal: it was RuntimeError "Already borrowed", without a code.
        assert str(refused) == "database close is refused while another call on it is running"
        assert refused.code == "MORVEL-PY999"
        assert outcome == [[{"n": 80**3}]]
        assert db.execute_sql("SELECT 1 AS a") == [{"a": 1}]
    else:  # close ran before or after the call, never during it
        assert outcome in (["database is closed"], [[{"n": 80**3}]])
    db.close()


def test_concurrent_autocommit_inserts_are_all_kept_or_reported():
    db = Database.new()
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, w INTEGER)")
    done = []
    failures = []

    def writer(k):
        for i in range(150):
            try:
                assert db.execute_sql("INSERT INTO t VALUES (?, ?)", [k * 1000 + i, k]) == 1
                done.append(k * 1000 + i)
            except MorvelError as e:  # a conflict with another writer, reported, never lost
                assert e.code == "MORVEL-PY104"
                failures.append(e)

    threads = [threading.Thread(target=writer, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stored = [r["id"] for r in db.execute_sql("SELECT id FROM t ORDER BY id")]
    assert stored == sorted(done) and len(done) + len(failures) == 600


def test_hashing_in_sql_and_in_hashlib_after_import():
    # The module's crypto is its own: loading it first must not disturb Python's hashlib, and
    # SQL digests must match hashlib's.
    import subprocess
    import sys

    code = (
        "import _morvel, hashlib\n"
        "db = _morvel.database.Database.new()\n"
        "row = db.execute_sql(\"SELECT md5('abc') AS m\")[0]\n"
        "assert row['m'] == hashlib.md5(b'abc').hexdigest(), row\n"
        "print(hashlib.sha256(b'abc').hexdigest())\n"
    )
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.realpath(_morvel.__file__))
    env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip().startswith("ba7816bf")


def test_dates_past_pythons_calendar_are_stored_and_read_back_as_a_coded_error():
    db = Database.open_in_memory()
    db.execute_sql("CREATE TABLE d (id INTEGER, v DATE)")
    db.execute_sql("INSERT INTO d VALUES (1, DATE '0001-01-01' - INTERVAL '1 day')")
    db.execute_sql("INSERT INTO d VALUES (2, DATE '+10000-01-01')")
    db.execute_sql("INSERT INTO d VALUES (3, DATE '9999-12-31')")
    for sql, days in [
        ("SELECT v FROM d WHERE id = 1", -719163),
        ("SELECT * FROM d", -719163),
        ("SELECT v FROM d WHERE id = 2", 2932897),
    ]:
        with pytest.raises(MorvelError) as err:
            db.execute_sql(sql)
        assert err.value.code == "MORVEL-PY999"
        assert str(err.value) == (
            f"DATE value {days} days since 1970-01-01 lies outside datetime.date's years 1 to 9999"
        )
    assert db.execute_sql("SELECT id, CAST(v AS TEXT) AS t FROM d ORDER BY id") == [
        {"id": 1, "t": "0000-12-31"},
        {"id": 2, "t": "+10000-01-01"},
        {"id": 3, "t": "9999-12-31"},
    ]
    assert db.execute_sql("SELECT v FROM d WHERE id = 3") == [{"v": datetime.date(9999, 12, 31)}]
    db.close()
