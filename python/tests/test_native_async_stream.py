"""The native asynchronous stream and its payloads: option checks before the guard, polling,
one delivery per payload, the idle time-out, one receive at a time, inline mode in a "single"
database, the end and a stop reported at once, and an asyncio consumer that polls first and
waits on an executor thread only when nothing is ready."""

import asyncio
import gc
import math
import os
import sys
import threading
import time

import pytest

import _morvel
from outcomes import drain

Database = _morvel.database.Database
LocalScan = _morvel.database.LocalScan
MorvelError = _morvel.MorvelError


def coded(fn, *args, **kwargs):
    with pytest.raises(MorvelError) as info:
        fn(*args, **kwargs)
    return info.value.code, str(info.value)


def make_db(rows=5, thread_mode=None):
    db = Database.new() if thread_mode is None else Database.new(thread_mode=thread_mode)
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
    for i in range(rows):
        db.execute_sql("INSERT INTO t VALUES (?, ?)", [i, f"r{i}"])
    return db


def thread_count():
    return len(os.listdir("/proc/self/task"))


def test_buffer_options_are_checked_before_the_guard():
    db = make_db(0)
    db.close()
    assert coded(db._open_native_async_sql_stream, "SELECT 1", max_buffered_batches=0) == (
        "stream_resource_limit",
        "max_buffered_batches must be at least one",
    )
    # The scan opener guards first: a closed database refuses before the options are read.
    code, _ = coded(db._open_native_async_query_stream, LocalScan.table("t"), max_buffered_batches=0)
    assert code != "stream_resource_limit"

    db = make_db(0)
    cases = [
        (dict(max_buffered_batches=0, prefetch_batches=5), "stream_resource_limit",
         "max_buffered_batches must be at least one"),
        (dict(prefetch_batches=2, max_buffered_batches=1), "stream_resource_limit",
         "prefetch_batches must be between zero and max_buffered_batches"),
        (dict(consumer_idle_timeout=-1.0), "stream_timeout",
         "consumer_idle_timeout must be a finite non-negative number of seconds"),
        (dict(consumer_idle_timeout=math.nan), "stream_timeout",
         "consumer_idle_timeout must be a finite non-negative number of seconds"),
        (dict(resource_limit_bytes=0), "stream_resource_limit", "resource_limit_bytes must be positive"),
    ]
    for kwargs, code, text in cases:
        assert coded(db._open_native_async_sql_stream, "SELECT id FROM t", **kwargs) == (code, text)
    for kwargs in [dict(prefetch_batches=0), dict(consumer_idle_timeout=-0.0), dict(consumer_idle_timeout=0.0)]:
        s = db._open_native_async_sql_stream("SELECT id FROM t", **kwargs)
        s.close()
    with pytest.raises(TypeError):
        db._open_native_async_sql_stream("SELECT id FROM t", prefetch_batches=None)


def test_rows_arrive_in_order_then_the_end_repeats_at_once():
    db = make_db(5)
    s = db._open_native_async_sql_stream("SELECT id, s FROM t WHERE id >= ?", [1], max_buffered_batches=3,
                                         prefetch_batches=2)
    assert s.next() == {"id": 1, "s": "r1"}
    assert s.next_raw().deliver_python() == {"id": 2, "s": "r2"}
    assert drain(s) == [{"id": 3, "s": "r3"}, {"id": 4, "s": "r4"}]
    t0 = time.monotonic()
    for receive in (s.next, s.next_raw, s.poll_next_raw):
        with pytest.raises(StopIteration):
            receive()
    assert time.monotonic() - t0 < 1.0
    assert s.status["terminal"] == "exhausted"
    assert s.status["rows_delivered"] == 4
    assert s.close() is None  # an ended stream stays as it ended
    assert s.status["terminal"] == "exhausted"


def test_deepest_expression_evaluates_on_the_worker_stack():
    db = make_db(2)
    depth = 1
    while True:  # the deepest nesting the parser accepts
        expr = "(" * (depth * 2) + "id" + " + 1)" * (depth * 2)
        try:
            db.execute_sql(f"SELECT {expr} AS v FROM t")
        except MorvelError:
            break
        depth *= 2
    expr = "(" * depth + "id" + " + 1)" * depth
    s = db._open_native_async_sql_stream(f"SELECT {expr} AS v FROM t WHERE {expr} > 0")
    assert drain(s) == [{"v": depth}, {"v": depth + 1}]


def test_poll_is_pending_until_the_worker_sends_and_a_payload_delivers_once():
    db = make_db(3)
    # At prefetch 0 the worker produces only on demand, so nothing can be ready yet.
    s = db._open_native_async_sql_stream("SELECT id FROM t", prefetch_batches=0)
    assert coded(s.poll_next_raw) == ("stream_pending", "native async stream has no ready payload")
    payload = None
    deadline = time.monotonic() + 5
    while payload is None and time.monotonic() < deadline:
        try:
            payload = s.poll_next_raw()
        except MorvelError as e:
            assert e.code == "stream_pending"
    assert payload.deliver_python() == {"id": 0}
    assert coded(payload.deliver_python) == ("stream_failure", "native async payload was already delivered")
    # Polling again and again while one row is on its way let it run only one row ahead.
    assert s.status["rows_delivered"] == 1
    assert s.next() == {"id": 1}
    s.close()


def test_idle_timeout_stops_the_stream():
    db = make_db(5)
    s = db._open_native_async_sql_stream("SELECT id FROM t", consumer_idle_timeout=0)
    time.sleep(0.1)
    for _ in range(2):
        assert coded(s.next) == ("stream_timeout", "stream consumer idle timeout elapsed")
    assert s.status["terminal"] == "timed_out"


def test_close_and_cancel_report_at_once_even_with_rows_buffered():
    db = make_db(10)
    s = db._open_native_async_sql_stream("SELECT id FROM t", prefetch_batches=3, max_buffered_batches=3)
    assert s.next() == {"id": 0}
    s.close()
    assert s.status["terminal"] == "closed"
    assert coded(s.next) == ("stream_closed", "stream is closed")
    assert coded(s.poll_next_raw) == ("stream_closed", "stream is closed")
    s.cancel()  # a stopped stream stops again, and the latest reason stands
    assert s.status["terminal"] == "cancelled"
    assert coded(s.next_raw) == ("stream_cancelled", "stream was cancelled")


def test_source_failure_shows_in_status():
    db = make_db(3)
    s = db._open_native_async_sql_stream("SELECT id, s FROM t", resource_limit_bytes=9)
    assert coded(s.next) == ("stream_resource_limit", "stream row exceeds resource_limit_bytes")
    assert coded(s.next) == ("stream_resource_limit", "stream row exceeds resource_limit_bytes")
    assert s.status["terminal"] == "resource_limit"


def test_second_concurrent_receive_is_busy():
    db = make_db(0)
    db.execute_sql("INSERT INTO t SELECT g.generate_series, 'x' FROM generate_series(1, 50000) AS g")
    # Only the last row qualifies, behind a costly filter: the first receive waits while the
    # worker scans, and the second comes while it waits.
    s = db._open_native_async_sql_stream(
        "SELECT id FROM t WHERE length(repeat(s, 2000)) > 0 AND id = 50000", prefetch_batches=0)
    start = threading.Barrier(2)
    outcomes = []

    def receive():
        start.wait()
        try:
            outcomes.append(s.next())
        except MorvelError as e:
            outcomes.append((e.code, str(e)))

    threads = [threading.Thread(target=receive) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(outcomes, key=str) == [("stream_busy", "only one __anext__ call may be in flight"),
                                         {"id": 50000}]
    with pytest.raises(StopIteration):
        s.next()


def test_single_mode_starts_no_thread_and_produces_on_the_caller():
    db = make_db(3, thread_mode="single")
    gc.collect()
    before = thread_count()
    s = db._open_native_async_sql_stream("SELECT id FROM t", prefetch_batches=1)
    assert thread_count() == before
    assert s.poll_next_raw().deliver_python() == {"id": 0}
    s2 = db._open_native_async_query_stream(LocalScan.table("t"))
    assert [r["id"] for r in drain(s2)] == [0, 1, 2]
    with pytest.raises(StopIteration):
        s2.next()
    assert thread_count() == before
    failures = []

    def other_thread():
        try:
            s.next()
        except MorvelError as e:
            failures.append(e.code)

    t = threading.Thread(target=other_thread)
    t.start()
    t.join()
    assert failures == ["thread_mode_violation"]


def test_del_of_a_running_stream_and_database_close():
    db = make_db(2000)
    gc.collect()
    before = thread_count()
    s = db._open_native_async_sql_stream("SELECT id, s FROM t", prefetch_batches=4, max_buffered_batches=4)
    assert s.next()["id"] == 0
    t0 = time.monotonic()
    del s
    gc.collect()
    assert time.monotonic() - t0 < 1.0
    assert thread_count() <= before  # the worker was joined (others may have ended meanwhile)

    s = db._open_native_async_query_stream(LocalScan.table("t", ["id"]), prefetch_batches=2, max_buffered_batches=2)
    assert s.next() == {"id": 0}
    db.close()
    # What was buffered before the close may still come; then the close shows.
    with pytest.raises(MorvelError) as info:
        for _ in range(5):
            s.next()
    assert (info.value.code, str(info.value)) == ("stream_closed", "stream is closed")
    s.close()


def next_raw_or_none(stream):
    # StopIteration cannot cross a Future; the executor side turns the end into None.
    try:
        return stream.next_raw()
    except StopIteration:
        return None


def test_dataframe_source_yields_frames_and_closes(tmp_path):
    path = tmp_path / "a.csv"
    path.write_text("a,s\n" + "".join(f"{i},v{i}\n" for i in range(20000)))
    db = make_db(0)
    s = db._open_native_async_query_stream(LocalScan.csv(str(path)), prefetch_batches=2,
                                           max_buffered_batches=2)
    first = s.next()
    assert isinstance(first, _morvel.types.DataFrame)
    got = first.to_dict(as_series=False)["a"]
    got += sum((f.to_dict(as_series=False)["a"] for f in drain(s)), [])
    assert got == list(range(20000))
    assert s.status["terminal"] == "exhausted"
    assert s.status["resource_scope"] == "dataframe_batch"

    s = db._open_native_async_query_stream(LocalScan.csv(str(path)))
    payload = s.next_raw()
    s.close()
    assert s.status["terminal"] == "closed"
    assert payload.deliver_python().to_dict(as_series=False)["a"][:2] == [0, 1]
    assert coded(s.next) == ("stream_closed", "stream is closed")
    db.close()
    code, _ = coded(db._open_native_async_query_stream, LocalScan.csv(str(path)))
    assert code == "MORVEL-PY999"


def test_transaction_streams_hold_the_session_until_their_end():
    db = make_db(2)
    t = db.begin(_morvel.types.TxnMode.READ_WRITE)
    t.execute_sql("INSERT INTO t VALUES (7, 'r7')")
    assert coded(t._open_native_async_sql_stream, "SELECT id FROM t", max_buffered_batches=0) == (
        "stream_resource_limit", "max_buffered_batches must be at least one")
    s = t._open_native_async_sql_stream("SELECT id FROM t WHERE id > ?", [0], prefetch_batches=2,
                                        max_buffered_batches=2)
    assert coded(t.commit) == ("stream_active", "commit is not allowed while a transaction stream is active")
    # The row written earlier in the transaction is streamed.
    assert [r["id"] for r in drain(s)] == [1, 7]
    assert s.status["transaction_effect"] == "committable"
    t.commit()

    t = db.begin(_morvel.types.TxnMode.READ_WRITE)
    s = t._open_native_async_query_stream(LocalScan.table("t", ["id"]))
    assert s.next() == {"id": 0}
    s.cancel()
    assert s.status["terminal"] == "cancelled"
    assert coded(t.commit) == ("stream_abort_required", "transaction stream requires rollback before commit")
    t.rollback()
    assert coded(t._open_native_async_query_stream, LocalScan.table("t")) == (
        "MORVEL-PY999", "transaction is closed")


def _native_round(db, path):
    s = db._open_native_async_sql_stream("SELECT id, s FROM t WHERE id > ?", [0], prefetch_batches=2,
                                         max_buffered_batches=2)
    _ = (s.next(), s.next_raw().deliver_python(), s.status)
    drain(s)
    s = db._open_native_async_query_stream(LocalScan.csv(path))
    payload = s.next_raw()
    s.close()
    _ = (payload.deliver_python().height, s.status)
    pending = db._open_native_async_sql_stream("SELECT id FROM t", prefetch_batches=0)
    for call in (payload.deliver_python, s.next, pending.poll_next_raw, pending.cancel,
                 lambda: db._open_native_async_sql_stream("SELECT 1", max_buffered_batches=0),
                 lambda: db._open_native_async_sql_stream("SELECT ?", [object()]),
                 lambda: db._open_native_async_sql_stream("SELECT id FROM t", consumer_idle_timeout="x")):
        try:
            call()
        except (MorvelError, TypeError, StopIteration):
            pass


def test_repeated_native_streams_leave_no_objects_behind(tmp_path):
    path = tmp_path / "a.csv"
    path.write_text("a,s\n1,x\n2,y\n")
    db = make_db(3)
    for _ in range(50):
        _native_round(db, str(path))
    # A reference kept by mistake leaves at least one block per round in every window; without
    # one, a window leaves some tens, and now and then a few hundred once (caches the interpreter
    # fills when a timing-dependent path is first taken), so the quietest of three windows counts.
    growth = []
    for _ in range(3):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(400):
            _native_round(db, str(path))
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
    assert min(growth) < 200, growth


async def consume(stream):
    """The asyncio consumer: poll on the loop, wait on an executor thread only when pending."""
    loop = asyncio.get_running_loop()
    rows = []
    while True:
        try:
            payload = stream.poll_next_raw()
        except MorvelError as e:
            if e.code != "stream_pending":
                raise
            payload = await loop.run_in_executor(None, next_raw_or_none, stream)
        except StopIteration:
            return rows
        if payload is None:
            return rows
        rows.append(payload.deliver_python())


def test_asyncio_consumer_reads_every_row():
    db = make_db(500)
    s = db._open_native_async_sql_stream("SELECT id FROM t WHERE id % 2 = ?", [1], prefetch_batches=8,
                                         max_buffered_batches=16)
    rows = asyncio.run(consume(s))
    assert [r["id"] for r in rows] == list(range(1, 500, 2))
    assert s.status["terminal"] == "exhausted"
