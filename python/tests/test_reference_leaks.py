"""Entries that keep a reference by mistake, on success or on any failure path, leave at least
one block per call; a thousand rounds make that plain beside the interpreter's own caches."""

import datetime
import decimal
import gc
import sys

import _morvel

T = _morvel.types


def _blocks():
    gc.collect()
    return sys.getallocatedblocks()


def _bind_round():
    bind = _morvel._bind_sql_params
    bind("SELECT ?, ?, ?, ?, ?", [None, 1, 2.5, "it's", [1, 2]])
    bind("SELECT ?, ?", (decimal.Decimal("1.5"), datetime.datetime(2024, 1, 2)))
    for bad in ([2**63], [float("nan")], [b"x"], [{}], [[]], [["a"]], [decimal.Decimal("NaN")]):
        try:
            bind("SELECT ?", bad)
        except (ValueError, TypeError, NotImplementedError):
            pass
    for sql, params in (("SELECT ?", None), ("SELECT \0", None), ("SELECT ?", {})):
        try:
            bind(sql, params)
        except (ValueError, TypeError):
            pass


def _class_round():
    cfg = T.HnswConfig(4, metric=T.Metric.L2)
    cfg.m = 8
    _ = (cfg.dim, cfg.metric, repr(cfg.metric), hash(cfg.metric), cfg.metric == T.Metric.L2)
    hit = T.SearchResult(b"k", 1.0, b"m", vector=[1.0])
    _ = (hit.key, hit.metadata, hit.vector)
    stats = T.HnswStats(level_distribution=[1, 2])
    _ = stats.level_distribution
    t = _morvel.TableInfo("t", "c", "n", columns=[_morvel.ColumnInfo("id", "INTEGER")],
                          primary_key=["id"])
    _ = (t.columns, t.primary_key)
    for call in (lambda: T.HnswConfig(), lambda: T.HnswConfig(4, m=None),
                 lambda: T.Metric(), lambda: setattr(cfg, "metric", None),
                 lambda: T.SearchResult("k", 1.0)):
        try:
            call()
        except TypeError:
            pass


def _frame_round():
    df = T.DataFrame({"a": [1, None, 3], "s": ["x", None, "z"], "l": [["p", None], None, []]})
    _ = (df.height, df.width, df.to_dict(), df.to_dict(as_series=False))
    _ = df.to_dict()["s"].to_list()
    _ = df.str("s").to_uppercase(output="u").list("l").join("-", "N")
    _ = (df.explode("l"), T.DataFrame({"s": ["x", None]}).implode())
    e = T.col("a").add(1).gt(T.lit(2)).and_(T.col("s").eq("x"), True).not_().alias("e")
    lf = df.lazy().filter(e, a=1).with_columns(b=T.concat_str("s", ["s"], separator="-"))
    _ = T.LazyFrame.concat([lf, lf]).select("a", [T.col("b")]).collect()
    _ = T.concat([df, df, T.DataFrame.from_columns({"a": [4], "s": ["w"], "l": [["q"]]})])
    loop = []
    loop.append(loop)
    for call in (
        lambda: T.DataFrame({"a": [1, "x"]}),
        lambda: T.DataFrame({"a": [1]}, {"a": "Int64"}),
        lambda: T.DataFrame({"a": [1], "b": [1, 2]}),
        lambda: T.DataFrame({"a": iter([1])}, strict=False),
        lambda: df.str("missing").len_chars(),
        lambda: df.explode("a", "b"),
        lambda: T.col("a").add(b"x"),
        lambda: T.concat_str(T.col("a")),
        lambda: lf.select(loop),
        lambda: lf.filter(),
        lambda: lf.collect(foo=1),
        lambda: T.concat([df, T.DataFrame({"z": [1]})]),
        lambda: df.lazy().select(T.lit(1.5)).collect().to_dict(as_series=False),
    ):
        try:
            call()
        except (TypeError, ValueError, NotImplementedError, _morvel.MorvelError):
            pass


def _stream_round(path, db):
    stream = T.LazyFrame.scan_csv(path).collect_batches(chunk_size=2)
    _ = ([b.height for b in stream], stream.status)
    with db.query_stream(_morvel.database.LocalScan.csv(path), timeout=60.0) as s:
        _ = next(s).to_dict(as_series=False)
    for call in (lambda: next(s), lambda: db.query_stream(_morvel.database.LocalScan.csv(path), timeout=-1),
                 lambda: T.LazyFrame.scan_csv(path).collect_batches(chunk_size=0),
                 lambda: db.query_stream(_morvel.database.LocalScan.columnar_segment("1:2:3"))):
        try:
            call()
        except _morvel.MorvelError:
            pass


def _sql_stream_round(db):
    _ = (list(db.execute_sql_stream("SELECT id, s FROM r WHERE id > ?", [0])), db.query_stream(
        _morvel.database.LocalScan.table("r", ["s"])).status)
    with db.execute_sql_stream("SELECT * FROM r") as s:
        _ = next(s)
    txn = db.begin(T.TxnMode.READ_WRITE)
    _ = list(txn.execute_sql_stream("SELECT s FROM r"))
    txn.rollback()
    for call in (lambda: next(s), lambda: db.execute_sql_stream("SELECT * FROM r ORDER BY id"),
                 lambda: next(db.execute_sql_stream("SELECT s FROM r", resource_limit_bytes=1)),
                 lambda: next(db.execute_sql_stream("SELECT s FROM r", timeout=0)),
                 lambda: db.execute_sql_stream("SELECT ?", [object()]),
                 lambda: db.execute_sql_stream("SELECT 1", timeout="x")):
        try:
            call()
        except (_morvel.MorvelError, TypeError):
            pass


def test_repeated_calls_leave_no_objects_behind(tmp_path):
    import functools

    path = tmp_path / "a.csv"
    path.write_text("a,s\n1,x\n2,y\n3,z\n")
    db = _morvel.database.Database.open_in_memory()
    stream_round = functools.partial(_stream_round, str(path), db)
    stream_round.__name__ = "_stream_round"
    db.execute_sql("CREATE TABLE r (id INTEGER PRIMARY KEY, s TEXT)")
    db.execute_sql("INSERT INTO r VALUES (1, 'x'), (2, 'y')")
    sql_stream_round = functools.partial(_sql_stream_round, db)
    sql_stream_round.__name__ = "_sql_stream_round"
    for round_fn in (_bind_round, _class_round, _frame_round, stream_round, sql_stream_round):
        for _ in range(50):
            round_fn()
        before = _blocks()
        for _ in range(1000):
            round_fn()
        after = _blocks()
        assert after - before < 500, (round_fn.__name__, before, after)
    db.close()
