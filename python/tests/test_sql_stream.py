"""SqlResultStream over Database.execute_sql_stream and query_stream: the streaming preflight's
refusals, option checks, LIMIT and OFFSET, the per-row byte limit, the deadline, the endings
(close, cancel, `with`, Database.close, release) and bounded memory over a large table."""

import gc
import math
import os
import threading

import pytest

import _morvel

Database = _morvel.database.Database
LocalScan = _morvel.database.LocalScan
MorvelError = _morvel.MorvelError

SHAPE = (
    "error[unsupported_streaming_sql]: streaming supports only SELECT with one table, "
    "row-local WHERE, projection, LIMIT, and OFFSET"
)


def raised(fn, *args, **kwargs):
    with pytest.raises(BaseException) as info:
        fn(*args, **kwargs)
    return info.value


def coded(e):
    return (type(e).__name__, getattr(e, "code", None), str(e))


@pytest.fixture
def db():
    d = Database.open_in_memory()
    d.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, x INTEGER)")
    d.execute_sql("INSERT INTO t VALUES (1, 'a', 10), (2, 'b', NULL), (3, 'c', 30), (4, 'd', 0)")
    yield d
    d.close()


def test_literal_select_yields_one_row_then_ends(db):
    s = db.execute_sql_stream("SELECT 1")
    assert next(s) == {"?column?": 1}
    assert s.status["terminal"] == "open"
    assert raised(next, s).__class__ is StopIteration
    assert s.status == {
        "terminal": "exhausted",
        "rows_delivered": 1,
        "resource_limit_bytes": 67108864,
        "resource_scope": "sql_row",
        "transaction_effect": "none",
    }


@pytest.mark.parametrize(
    "sql, message",
    [
        ("SELECT * FROM t ORDER BY id", SHAPE),
        (
            "SELECT * FROM t ORDER BY id FETCH FIRST 3 ROWS WITH TIES",
            "error[unsupported_streaming_sql]: FETCH ... WITH TIES is not streamable",
        ),
        ("SELECT 1; SELECT 2", "error[unsupported_streaming_sql]: exactly one SELECT statement is required"),
        ("SELECT a.id FROM t a JOIN t b ON a.id = b.id", SHAPE),
        ("SELECT count(*) FROM t", SHAPE),
        ("INSERT INTO t VALUES (9, 'z', 9)", SHAPE),
    ],
)
def test_unstreamable_text_is_refused_before_anything_opens(db, sql, message):
    e = raised(db.execute_sql_stream, sql)
    assert coded(e) == ("PyMorvelError", "unsupported_streaming_sql", message)
    # Nothing was left holding the store: a write commits at once, and nothing was written.
    db.execute_sql("INSERT INTO t VALUES (8, 'h', 8)")
    assert db.execute_sql("SELECT count(*) AS n FROM t") == [{"n": 5}]
    db.execute_sql("DELETE FROM t WHERE id = 8")


def test_columnar_table_is_refused(db):
    db.execute_sql("CREATE TABLE c (a INTEGER) WITH (storage = 'columnar')")
    e = raised(db.execute_sql_stream, "SELECT a FROM c")
    assert coded(e) == (
        "PyMorvelError",
        "unsupported_streaming_sql",
        "error[unsupported_streaming_sql]: columnar tables require the "
        "LocalScan.columnar_segment streaming path",
    )


def test_filter_projection_and_bound_parameter(db):
    rows = list(db.execute_sql_stream("SELECT id AS k, s FROM t WHERE x > ?", [5]))
    # The NULL comparison of row 2 skips it like FALSE does.
    assert rows == [{"k": 1, "s": "a"}, {"k": 3, "s": "c"}]


def test_limit_zero_ends_at_the_first_request(db):
    s = db.execute_sql_stream("SELECT * FROM t LIMIT 0")
    assert list(s) == []
    assert s.status["terminal"] == "exhausted"


def test_limit_and_offset_stop_without_reading_further(db):
    # Row 4 divides by zero: reading it would fail the stream.
    s = db.execute_sql_stream("SELECT 100 / x AS q FROM t WHERE x IS NOT NULL LIMIT 1 OFFSET 1")
    assert list(s) == [{"q": 3}]
    s = db.execute_sql_stream("SELECT id FROM t WHERE id < 4 LIMIT 2 OFFSET 1")
    assert [next(s), next(s)] == [{"id": 2}, {"id": 3}]
    assert raised(next, s).__class__ is StopIteration
    s = db.execute_sql_stream("SELECT 100 / x AS q FROM t WHERE x IS NOT NULL LIMIT 3")
    assert [next(s), next(s)] == [{"q": 10}, {"q": 3}]
    e = raised(next, s)
    assert coded(e) == (
        "PyMorvelError",
        "MORVEL-E999",
        "error[MORVEL-E999]: evaluation error: division by zero",
    )
    assert s.status["terminal"] == "failed"
    assert coded(raised(next, s)) == coded(e)


def test_byte_limit_applies_to_each_row(db):
    db.execute_sql("CREATE TABLE b (n INTEGER, s TEXT)")
    db.execute_sql("INSERT INTO b VALUES (1, '0123456789')")
    # 10 bytes of text and an integer estimate 18.
    assert list(db.execute_sql_stream("SELECT n, s FROM b", resource_limit_bytes=18)) == [
        {"n": 1, "s": "0123456789"}
    ]
    s = db.execute_sql_stream("SELECT n, s FROM b", resource_limit_bytes=17)
    expected = ("PyMorvelError", "stream_resource_limit", "stream row exceeds resource_limit_bytes")
    assert coded(raised(next, s)) == expected
    assert coded(raised(next, s)) == expected
    assert s.status["terminal"] == "resource_limit"
    assert s.status["resource_limit_bytes"] == 17


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"resource_limit_bytes": 0}, ("stream_resource_limit", "resource_limit_bytes must be positive")),
        (
            {"resource_limit_bytes": 0, "timeout": -1},
            ("stream_resource_limit", "resource_limit_bytes must be positive"),
        ),
        ({"timeout": math.nan}, ("stream_timeout", "timeout must be a finite non-negative number of seconds")),
        ({"timeout": math.inf}, ("stream_timeout", "timeout must be a finite non-negative number of seconds")),
        ({"timeout": -0.5}, ("stream_timeout", "timeout must be a finite non-negative number of seconds")),
        ({"timeout": 1e300}, ("stream_timeout", "timeout is too large")),
        ({"timeout": -0.0}, None),
        ({"timeout": 5}, None),
        ({"resource_limit_bytes": 1, "timeout": None}, None),
    ],
)
def test_option_checks(db, kwargs, expected):
    if expected is None:
        db.execute_sql_stream("SELECT 1", **kwargs).close()
        return
    e = raised(db.execute_sql_stream, "SELECT 1", **kwargs)
    assert (getattr(e, "code", None), str(e)) == expected


def test_options_are_checked_after_the_sql(db):
    e = raised(db.execute_sql_stream, "SELECT * FROM t ORDER BY id", timeout=-1)
    assert e.code == "unsupported_streaming_sql"


def test_bad_option_types_name_the_argument(db):
    for kwargs, name in [
        ({"resource_limit_bytes": -1}, "resource_limit_bytes"),
        ({"resource_limit_bytes": 1.5}, "resource_limit_bytes"),
        ({"timeout": "1"}, "timeout"),
    ]:
        e = raised(db.execute_sql_stream, "SELECT 1", **kwargs)
        assert not isinstance(e, MorvelError)
        assert f"while processing '{name}'" in "".join(getattr(e, "__notes__", []))


def test_timeout_zero_times_out_at_the_first_request(db):
    s = db.execute_sql_stream("SELECT * FROM t", timeout=0)
    assert coded(raised(next, s)) == ("PyMorvelError", "stream_timeout", "stream timed out")
    assert s.status["terminal"] == "timed_out"
    s.close()
    assert s.status["terminal"] == "timed_out"


def test_cancel_then_close(db):
    s = db.execute_sql_stream("SELECT * FROM t")
    next(s)
    assert s.cancel() is None
    assert coded(raised(next, s)) == ("PyMorvelError", "stream_cancelled", "stream was cancelled")
    assert s.close() is None
    assert s.cancel() is None
    assert s.status["terminal"] == "cancelled"
    assert s.status["rows_delivered"] == 1


def test_with_closes_and_never_swallows(db):
    with db.execute_sql_stream("SELECT * FROM t") as s:
        assert iter(s) is s
        next(s)
    assert s.status["terminal"] == "closed"
    assert coded(raised(next, s)) == ("PyMorvelError", "stream_closed", "stream is closed")
    with pytest.raises(KeyError):
        with db.execute_sql_stream("SELECT * FROM t") as s2:
            raise KeyError("boom")
    assert s2.status["terminal"] == "closed"
    assert s2.__exit__(None, None, None) is False


def streaming_first_row(d, create, rows):
    # Table t of `create` with `rows` inserted, and a stream over its ids that has yielded id 1.
    d.execute_sql(create)
    d.execute_sql(f"INSERT INTO t VALUES {rows}")
    s = d.execute_sql_stream("SELECT id FROM t")
    assert next(s) == {"id": 1}
    return s


def test_database_close_closes_open_streams():
    d = Database.open_in_memory()
    s = streaming_first_row(d, "CREATE TABLE t (id INTEGER)", "(1), (2)")
    d.close()
    assert coded(raised(next, s)) == ("PyMorvelError", "stream_closed", "stream is closed")
    assert s.status["terminal"] == "closed"
    assert s.close() is None


def test_released_streams_leave_the_store_free(db):
    for _ in range(50):
        s = db.execute_sql_stream("SELECT * FROM t")
        next(s)
        del s
    gc.collect()
    # An open memory-store cursor holds commits back; none is left.
    db.execute_sql("INSERT INTO t VALUES (5, 'e', 50)")
    assert len(list(db.execute_sql_stream("SELECT id FROM t"))) == 5


def test_single_thread_database_refuses_rows_from_another_thread():
    d = Database.open_in_memory(thread_mode="single")
    d.execute_sql("CREATE TABLE t (id INTEGER)")
    d.execute_sql("INSERT INTO t VALUES (1)")
    s = d.execute_sql_stream("SELECT id FROM t")
    seen = {}

    def other():
        seen["next"] = raised(next, s)
        seen["close"] = s.close()

    th = threading.Thread(target=other)
    th.start()
    th.join()
    assert coded(seen["next"]) == (
        "PyMorvelError",
        "thread_mode_violation",
        "database is restricted to its creating thread",
    )
    assert seen["close"] is None
    assert s.status["terminal"] == "failed"
    d.close()


def test_status_counts_rows_handed_out_and_ends_only_at_the_ending_request(db):
    s = db.execute_sql_stream("SELECT id FROM t")
    assert next(s) == {"id": 1}
    assert (s.status["terminal"], s.status["rows_delivered"]) == ("open", 1)
    assert [next(s)["id"] for _ in range(3)] == [2, 3, 4]
    assert (s.status["terminal"], s.status["rows_delivered"]) == ("open", 4)
    assert raised(next, s).__class__ is StopIteration
    assert (s.status["terminal"], s.status["rows_delivered"]) == ("exhausted", 4)

    closed = db.execute_sql_stream("SELECT id FROM t")
    assert next(closed) == {"id": 1}
    closed.close()
    assert coded(raised(next, closed))[1] == "stream_closed"
    assert closed.status["rows_delivered"] == 1


def test_threads_sharing_a_stream_each_see_rows_in_order_and_together_each_row_once():
    d = Database.open_in_memory()
    d.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    d.execute_sql("INSERT INTO t VALUES " + ", ".join(f"({i})" for i in range(1, 20001)))
    s = d.execute_sql_stream("SELECT id FROM t")
    seen = [[] for _ in range(4)]
    start = threading.Barrier(4)

    def run(n):
        start.wait()
        for row in s:
            seen[n].append(row["id"])

    threads = [threading.Thread(target=run, args=(n,)) for n in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    for ids in seen:
        assert ids == sorted(ids)
    assert sorted(i for ids in seen for i in ids) == list(range(1, 20001))
    assert s.status["rows_delivered"] == 20000
    d.close()


def test_query_stream_of_a_table(db):
    rows = list(db.query_stream(LocalScan.table("t", ["s", "id"])))
    assert rows[0] == {"s": "a", "id": 1}
    assert len(list(db.query_stream(LocalScan.table("t")))) == 4
    e = raised(db.query_stream, LocalScan.table("missing"))
    assert isinstance(e, MorvelError)


def test_query_stream_checks_dataframe_options_first(db, tmp_path):
    e = raised(db.query_stream, LocalScan.csv(str(tmp_path / "absent.csv")), resource_limit_bytes=0)
    assert (e.code, str(e)) == ("stream_resource_limit", "resource_limit_bytes must be positive")


class _CsvRows:
    """A binary file object producing `n` CSV rows of 200-byte text on demand."""

    def __init__(self, n):
        self.next_id, self.n, self.buf = 1, n, b""

    def read(self, size):
        text = b"x" * 200
        while len(self.buf) < size and self.next_id <= self.n:
            last = min(self.n, self.next_id + 999)
            self.buf += b"".join(
                b"%d,%s,%d\n" % (i, text, i % 10) for i in range(self.next_id, last + 1)
            )
            self.next_id = last + 1
        out, self.buf = self.buf[:size], self.buf[size:]
        return out


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


# Under the sanitizer runtime (preloaded by `make test-asan`) freed memory sits in its quarantine,
# so resident size says nothing about what the stream holds: there the rows are fewer and only
# their count is checked.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def test_million_rows_stream_in_bounded_memory():
    rows = 100_000 if SANITIZED else 1_000_000
    d = Database.open_in_memory()
    # No primary key: the stream reads the same rows, and loading them skips a million
    # uniqueness probes, which took most of the test's time.
    d.execute_sql("CREATE TABLE t (id INTEGER, s TEXT, x INTEGER)")
    assert d.copy_from_csv("t", _CsvRows(rows)) == rows
    gc.collect()
    base = _rss_bytes()
    peak = base
    count = 0
    for row in d.execute_sql_stream("SELECT id, s FROM t", resource_limit_bytes=4096):
        count += 1
        if count % 20000 == 0:
            peak = max(peak, _rss_bytes())
    assert count == rows
    if not SANITIZED:
        assert peak - base < 64 * 1024 * 1024
    d.close()


@pytest.mark.parametrize("where", ["disk", "memory"])
def test_an_open_stream_holds_no_writer_back(tmp_path, where):
    # The stream reads its snapshot from what it holds, not from a lock on the store: a commit on
    # its own thread goes through, and the stream still shows the rows as they stood when it
    # opened (a write on the disk store's streaming thread used to fail with "transaction is
    # closed", and one of another thread waited for the stream to close).
    d = Database.open(str(tmp_path / "db")) if where == "disk" else Database.open_in_memory()
    s = streaming_first_row(d, "CREATE TABLE t (id INTEGER PRIMARY KEY)", "(1), (2), (4)")
    d.execute_sql("INSERT INTO t VALUES (3)")
    d.execute_sql("DELETE FROM t WHERE id = 4")
    assert d.execute_sql("SELECT count(*) AS n FROM t") == [{"n": 3}]
    assert list(s) == [{"id": 2}, {"id": 4}]
    d.close()
