"""Transaction streams: the lease they hold on the transaction's session, and what their ending
leaves the transaction able to do."""

import gc

import pytest

import _morvel

Database = _morvel.database.Database
LocalScan = _morvel.database.LocalScan
TxnMode = _morvel.types.TxnMode
MorvelError = _morvel.MorvelError


def raised(fn, *args, **kwargs):
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    return info.value


def coded(e):
    return (getattr(e, "code", None), str(e))


ACTIVE = ("stream_active", "commit is not allowed while a transaction stream is active")
ABORT = ("stream_abort_required", "transaction stream requires rollback before commit")


@pytest.fixture
def db():
    d = Database.open_in_memory()
    d.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
    d.execute_sql("INSERT INTO t VALUES (1, 'a')")
    yield d
    d.close()


def test_open_stream_holds_the_session_until_exhaustion(db):
    t = db.begin(TxnMode.READ_WRITE)
    t.execute_sql("INSERT INTO t VALUES (2, 'b')")
    s = t.execute_sql_stream("SELECT id, s FROM t WHERE id > ?", [0])
    assert t.status == {"state": "active", "stream_effect": "active"}
    assert s.status["transaction_effect"] == "active"
    assert coded(raised(t.commit)) == ACTIVE
    assert coded(raised(t.get, b"k")) == ("MORVEL-PY102", "transaction is closed")
    # The rows written earlier in the transaction are streamed.
    assert list(s) == [{"id": 1, "s": "a"}, {"id": 2, "s": "b"}]
    assert s.status["transaction_effect"] == "committable"
    assert t.status == {"state": "active", "stream_effect": "committable"}
    t.commit()
    assert db.execute_sql("SELECT count(*) AS n FROM t") == [{"n": 2}]


@pytest.mark.parametrize(
    "end",
    [
        lambda s: s.close(),
        lambda s: s.cancel(),
        lambda s: s.__exit__(None, None, None),
    ],
)
def test_early_end_requires_rollback(db, end):
    t = db.begin(TxnMode.READ_WRITE)
    t.execute_sql("INSERT INTO t VALUES (2, 'b')")
    s = t.execute_sql_stream("SELECT * FROM t")
    next(s)
    end(s)
    assert t.status["stream_effect"] == "must_abort"
    assert s.status["transaction_effect"] == "must_abort"
    assert coded(raised(t.commit)) == ABORT
    t.rollback()
    assert t.status["state"] == "rolled_back"
    assert s.status["transaction_effect"] == "closed"
    assert db.execute_sql("SELECT count(*) AS n FROM t") == [{"n": 1}]


def test_failed_and_released_streams_require_rollback(db):
    t = db.begin(TxnMode.READ_WRITE)
    s = t.execute_sql_stream("SELECT id, s FROM t", resource_limit_bytes=2)
    assert raised(next, s).code == "stream_resource_limit"
    assert coded(raised(t.commit)) == ABORT
    t.rollback()

    t = db.begin(TxnMode.READ_WRITE)
    s = t.execute_sql_stream("SELECT * FROM t")
    del s
    gc.collect()
    assert t.status["stream_effect"] == "must_abort"
    t.rollback()


def test_one_stream_at_a_time_and_refusals_lease_nothing(db):
    t = db.begin(TxnMode.READ_WRITE)
    e = raised(t.execute_sql_stream, "SELECT * FROM t ORDER BY id")
    assert e.code == "unsupported_streaming_sql"
    e = raised(t.execute_sql_stream, "SELECT * FROM t", resource_limit_bytes=0)
    assert coded(e) == ("stream_resource_limit", "resource_limit_bytes must be positive")
    e = raised(t.execute_sql_stream, "SELECT * FROM t", timeout=-1)
    assert e.code == "stream_timeout"
    assert t.status["stream_effect"] == "committable"
    s = t.execute_sql_stream("SELECT * FROM t")
    assert coded(raised(t.execute_sql_stream, "SELECT * FROM t")) == (
        "MORVEL-PY102",
        "transaction is closed",
    )
    assert list(s) == [{"id": 1, "s": "a"}]
    t.put(b"k", b"v")
    t.commit()


def test_tables_created_in_the_transaction_stream_there_only(db):
    t = db.begin(TxnMode.READ_WRITE)
    t.execute_sql("CREATE TABLE fresh (a INTEGER)")
    t.execute_sql("INSERT INTO fresh VALUES (7)")
    assert list(t.query_stream(LocalScan.table("fresh", ["a"]))) == [{"a": 7}]
    assert isinstance(raised(db.execute_sql_stream, "SELECT a FROM fresh"), MorvelError)
    t.rollback()


def test_query_stream_takes_tables_only(db, tmp_path):
    t = db.begin(TxnMode.READ_WRITE)
    e = raised(t.query_stream, LocalScan.csv(str(tmp_path / "x.csv")))
    assert coded(e) == (
        "unsupported_streaming_scan",
        "Transaction.query_stream supports only LocalScan.table because external DataFrame "
        "sources are not transaction-isolated",
    )
    assert coded(raised(LocalScan.table, "a-b")) == (
        "unsupported_streaming_scan",
        "LocalScan accepts only unquoted ASCII table and column identifiers",
    )
    assert t.status["stream_effect"] == "committable"
    t.rollback()


def test_database_close_ends_the_stream_before_rolling_back():
    d = Database.open_in_memory()
    d.execute_sql("CREATE TABLE t (id INTEGER)")
    d.execute_sql("INSERT INTO t VALUES (1)")
    t = d.begin(TxnMode.READ_WRITE)
    t.execute_sql("INSERT INTO t VALUES (2)")
    s = t.execute_sql_stream("SELECT id FROM t")
    next(s)
    d.close()
    assert s.status["terminal"] == "closed"
    assert coded(raised(next, s)) == ("stream_closed", "stream is closed")


def test_finished_transaction_refuses_streams(db):
    t = db.begin(TxnMode.READ_WRITE)
    t.commit()
    assert coded(raised(t.execute_sql_stream, "SELECT 1")) == ("MORVEL-PY999", "transaction is closed")
