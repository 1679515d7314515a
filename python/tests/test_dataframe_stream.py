"""DataFrameStream: batches one at a time from LazyFrame.collect_batches, the terminal states
and what each later call answers, the status dict, and the context-manager protocol."""

import inspect

import pytest

import _morvel

LazyFrame = _morvel.types.LazyFrame
DataFrameStream = _morvel.types.DataFrameStream
MorvelError = _morvel.MorvelError


def write_csv(path, rows):
    path.write_text("a,s\n" + "".join(f"{i},v{i}\n" for i in range(rows)))
    return str(path)


def status_of(stream):
    return {k: stream.status[k] for k in ("terminal", "batches_delivered")}


def test_batches_in_order_then_exhausted(tmp_path):
    p = write_csv(tmp_path / "a.csv", 5)
    stream = LazyFrame.scan_csv(p).collect_batches(chunk_size=2)
    assert isinstance(stream, DataFrameStream)
    assert iter(stream) is stream
    assert stream.status == {
        "terminal": "open",
        "batches_delivered": 0,
        "resource_limit_bytes": 67108864,
        "resource_scope": "dataframe_batch",
        "transaction_effect": "none",
    }
    got = [b.to_dict(as_series=False) for b in stream]
    assert got == [
        {"a": [0, 1], "s": ["v0", "v1"]},
        {"a": [2, 3], "s": ["v2", "v3"]},
        {"a": [4], "s": ["v4"]},
    ]
    assert status_of(stream) == {"terminal": "exhausted", "batches_delivered": 3}
    # Exhausted stays exhausted; closing it changes nothing.
    with pytest.raises(StopIteration):
        next(stream)
    assert stream.close() is None
    assert stream.cancel() is None
    assert stream.status["terminal"] == "exhausted"
    with pytest.raises(StopIteration):
        next(stream)


@pytest.mark.parametrize(
    "end, code, message, terminal",
    [
        ("close", "stream_closed", "stream is closed", "closed"),
        ("cancel", "stream_cancelled", "stream was cancelled", "cancelled"),
    ],
)
def test_close_and_cancel_are_final(tmp_path, end, code, message, terminal):
    p = write_csv(tmp_path / "a.csv", 10)
    stream = LazyFrame.scan_csv(p).collect_batches(chunk_size=3)
    assert next(stream).height == 3
    assert getattr(stream, end)() is None
    for _ in range(2):
        with pytest.raises(MorvelError) as e:
            next(stream)
        assert (e.value.code, str(e.value)) == (code, message)
    assert status_of(stream) == {"terminal": terminal, "batches_delivered": 1}
    # Either ending is silent afterwards, whichever came first.
    assert stream.close() is None and stream.cancel() is None
    assert stream.status["terminal"] == terminal


def test_context_manager_closes_and_never_suppresses(tmp_path):
    p = write_csv(tmp_path / "a.csv", 4)
    with LazyFrame.scan_csv(p).collect_batches() as stream:
        assert next(stream).height == 4
    assert stream.status["terminal"] == "closed"
    other = LazyFrame.scan_csv(p).collect_batches()
    with pytest.raises(ZeroDivisionError):
        with other:
            1 / 0
    assert other.status["terminal"] == "closed"
    assert other.__exit__(None, None, None) is False
    with pytest.raises(TypeError):
        other.__exit__(None)


def test_engine_failure_is_recorded_and_repeated(tmp_path):
    # Inference reads the first block as integers; the last record is not one.
    p = tmp_path / "bad.csv"
    p.write_text("a\n" + "1\n" * 5000 + "x\n")
    stream = LazyFrame.scan_csv(str(p)).collect_batches(chunk_size=1000)
    delivered = 0
    with pytest.raises(MorvelError) as first:
        for _ in stream:
            delivered += 1
    assert first.value.code == "stream_failure"
    assert status_of(stream) == {"terminal": "failed:stream_failure", "batches_delivered": delivered}
    with pytest.raises(MorvelError) as again:
        next(stream)
    assert (again.value.code, str(again.value)) == (first.value.code, str(first.value))
    assert stream.close() is None


@pytest.mark.parametrize(
    "kwargs, option",
    [
        ({"maintain_order": False}, "maintain_order=False"),
        ({"lazy": True}, "lazy=True"),
        ({"engine": "streaming"}, "non-default collect_batches engine"),
        ({"optimizations": object()}, "optimizations"),
        # The refusals come before the chunk size is looked at.
        ({"lazy": True, "chunk_size": 0}, "lazy=True"),
        ({"maintain_order": False, "engine": "x"}, "maintain_order=False"),
    ],
)
def test_collect_batches_refusals(tmp_path, kwargs, option):
    lf = LazyFrame.scan_csv(write_csv(tmp_path / "a.csv", 1))
    with pytest.raises(NotImplementedError, match=f"^Morvel does not yet implement Polars option {option}$"):
        lf.collect_batches(**kwargs)


def test_collect_batches_arguments(tmp_path):
    lf = LazyFrame.scan_csv(write_csv(tmp_path / "a.csv", 3))
    with pytest.raises(MorvelError) as e:
        lf.collect_batches(chunk_size=0)
    assert (e.value.code, str(e.value)) == ("stream_resource_limit", "batch_rows must be positive")
    with pytest.raises((OverflowError, TypeError, ValueError)):
        lf.collect_batches(chunk_size=-1)
    # None and an explicit optimizations=None are the defaults.
    assert next(lf.collect_batches(chunk_size=None, optimizations=None)).height == 3
    # A plan that cannot run batch by batch is an engine error, not a stream code.
    df = _morvel.types.DataFrame({"a": [1]})
    with pytest.raises(MorvelError) as e:
        LazyFrame.from_dataframe(df).collect_batches()
    assert e.value.code == "MORVEL-PY999"
    assert str(e.value).startswith("streaming unsupported for ")


def test_signatures_and_construction():
    assert str(inspect.signature(LazyFrame.collect_batches)) == (
        "(self, /, *, chunk_size=None, maintain_order=True, lazy=False, engine='auto', "
        "optimizations=None)"
    )
    assert str(inspect.signature(DataFrameStream.__exit__)) == (
        "(self, /, _exc_type, _exc_value, _traceback)"
    )
    for name in ("close", "cancel", "__enter__"):
        assert str(inspect.signature(getattr(DataFrameStream, name))) == "(self, /)"
    with pytest.raises(TypeError):
        DataFrameStream()


# ---- Database.query_stream over the DataFrame kinds of LocalScan ---------------------------

LocalScan = _morvel.database.LocalScan
Database = _morvel.database.Database


@pytest.fixture
def db():
    database = Database.open_in_memory()
    yield database
    database.close()


def test_query_stream_over_files_and_plans(db, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet")
    pa = pytest.importorskip("pyarrow")
    p = write_csv(tmp_path / "a.csv", 5)
    stream = db.query_stream(LocalScan.csv(p), resource_limit_bytes=1 << 20)
    assert isinstance(stream, DataFrameStream)
    assert stream.status["resource_limit_bytes"] == 1 << 20
    assert [b.to_dict(as_series=False) for b in stream] == [
        {"a": [0, 1, 2, 3, 4], "s": ["v0", "v1", "v2", "v3", "v4"]}
    ]
    q = str(tmp_path / "a.parquet")
    pq.write_table(pa.table({"a": list(range(10))}), q)
    got = [b.to_dict(as_series=False)["a"] for b in db.query_stream(LocalScan.parquet(q))]
    assert sum(got, []) == list(range(10))
    plan = LazyFrame.scan_csv(p).filter(_morvel.types.col("a").gt(2))
    frames = list(db.query_stream(LocalScan.lazyframe(plan)))
    assert [f.to_dict(as_series=False)["a"] for f in frames] == [[3, 4]]


def test_query_stream_refusals_and_timeouts(db, tmp_path):
    df = _morvel.types.DataFrame({"a": [1]})
    with pytest.raises(MorvelError) as e:
        db.query_stream(LocalScan.lazyframe(LazyFrame.from_dataframe(df)))
    assert e.value.code == "unsupported_streaming_scan"
    assert str(e.value).startswith("streaming unsupported for ")
    p = write_csv(tmp_path / "a.csv", 5)
    # Zero (negative zero too) is accepted and times out at the first request.
    for zero in (0, -0.0):
        stream = db.query_stream(LocalScan.csv(p), timeout=zero)
        for _ in range(2):
            with pytest.raises(MorvelError) as e:
                next(stream)
            assert (e.value.code, str(e.value)) == ("stream_timeout", "stream timed out")
        assert status_of(stream) == {"terminal": "timed_out", "batches_delivered": 0}
    assert next(db.query_stream(LocalScan.csv(p), timeout=60.0)).height == 5
    for bad in (float("nan"), float("inf"), -1):
        with pytest.raises(MorvelError) as e:
            db.query_stream(LocalScan.csv(p), timeout=bad)
        assert (e.value.code, str(e.value)) == (
            "stream_timeout", "timeout must be a finite non-negative number of seconds")
    with pytest.raises(MorvelError) as e:
        db.query_stream(LocalScan.csv(p), timeout=1e300)
    assert (e.value.code, str(e.value)) == ("stream_timeout", "timeout is too large")


def test_database_close_ends_its_dataframe_streams(tmp_path):
    p = write_csv(tmp_path / "a.csv", 20)
    db = Database.open_in_memory()
    stream = db.query_stream(LocalScan.csv(p))
    frame = next(stream)
    # collect_batches streams belong to no database and are left alone.
    own = LazyFrame.scan_csv(p).collect_batches(chunk_size=5)
    db.close()
    assert stream.status["terminal"] == "closed"
    with pytest.raises(MorvelError) as e:
        next(stream)
    assert (e.value.code, str(e.value)) == ("stream_closed", "stream is closed")
    with pytest.raises(MorvelError, match="^database is closed$"):
        frame.to_dict(as_series=False)
    assert stream.close() is None
    assert next(own).height == 5


def test_single_thread_database_streams_refuse_other_threads(tmp_path):
    import threading

    p = write_csv(tmp_path / "a.csv", 3)
    db = Database.open_in_memory(thread_mode="single")
    stream = db.query_stream(LocalScan.csv(p), resource_limit_bytes=1 << 20)
    frame = db.query_stream(LocalScan.csv(p)).__next__()
    seen = []

    def other():
        calls = (lambda: next(stream), stream.close, lambda: stream.status,
                 lambda: frame.to_dict(as_series=False))
        for call in calls:
            try:
                call()
                seen.append(None)
            except MorvelError as e:
                seen.append(e.code)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert seen == ["thread_mode_violation"] * 4
    assert next(stream).height == 3
    db.close()


def test_threads_sharing_one_stream_get_every_batch_once(tmp_path):
    import threading

    p = write_csv(tmp_path / "a.csv", 5000)
    stream = LazyFrame.scan_csv(p).collect_batches(chunk_size=7)
    seen, errors = [], []

    def pull():
        try:
            for b in stream:
                seen.extend(b.to_dict(as_series=False)["a"])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=pull) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert sorted(seen) == list(range(5000))
    assert status_of(stream) == {"terminal": "exhausted", "batches_delivered": (5000 + 6) // 7}
