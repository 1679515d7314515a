"""The README's promises to a Python user: its quick start runs as written and prints what the
README shows, and each line of "What it does not do" is still true of the module."""

import datetime
import importlib
import os
import re
import subprocess
import sys

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import _morvel

Database = _morvel.database.Database
TxnMode = _morvel.types.TxnMode
README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def readme_section(title):
    text = open(README, encoding="utf-8").read()
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start : end if end >= 0 else len(text)]


def fenced_blocks(section, language):
    return re.findall(rf"```{language}\n(.*?)```", section, re.S)


def test_quick_start_runs_as_written_and_prints_what_the_readme_shows(tmp_path):
    section = readme_section("Quick start")
    (code,) = fenced_blocks(section, "python")
    (shown,) = fenced_blocks(section, "text")
    done = subprocess.run(
        [sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == shown


def test_submodules_are_attributes_not_importable_modules():
    assert _morvel.database.Database is Database
    with pytest.raises(ModuleNotFoundError, match="'_morvel' is not a package"):
        importlib.import_module("_morvel.database")


def test_begin_is_read_only_unless_asked_to_write():
    db = Database.open_in_memory()
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    with pytest.raises(_morvel.MorvelError) as refused:
        with db.begin() as txn:
            txn.execute_sql("INSERT INTO t VALUES (1)")
    assert str(refused.value) == f"error[{refused.value.code}]: read-only transaction: cannot execute INSERT"
    with pytest.raises(ValueError):
        with db.begin(TxnMode.READ_WRITE) as txn:
            txn.execute_sql("INSERT INTO t VALUES (2)")
            raise ValueError("leaves the block without commit")
    assert db.execute_sql("SELECT count(*) AS n FROM t") == [{"n": 0}]
    assert db.execute_sql("INSERT INTO t VALUES (3)") == 1
    assert db.execute_sql("CREATE TABLE u (id INTEGER)") is None


# What it does not do: one test per line of the list.


def test_no_morvel_package_and_no_dbapi_interface():
    with pytest.raises(ModuleNotFoundError):
        import morvel  # noqa: F401
    assert not hasattr(_morvel, "connect")
    assert not any(hasattr(Database, name) for name in ("cursor", "executemany"))


def test_parameter_conversion_messages_are_in_japanese():
    db = Database.open_in_memory()
    with pytest.raises(TypeError, match="SQL パラメータの型が未対応です"):
        db.execute_sql("SELECT ? AS v", [{"a": 1}])


def test_timestamp_is_integer_microseconds_and_datetime_binds_as_text():
    db = Database.open_in_memory()
    rows = db.execute_sql(
        "SELECT TIMESTAMP '1970-01-01 00:00:01.5' AS ts, DATE '2024-01-02' AS d, ? AS bound",
        [datetime.datetime(2024, 1, 2, 3, 4, 5)],
    )
    assert rows == [{"ts": 1_500_000, "d": datetime.date(2024, 1, 2), "bound": "2024-01-02 03:04:05"}]


@pytest.mark.parametrize(
    "value, refusal",
    [
        (b"ab", NotImplementedError),
        (bytearray(b"ab"), NotImplementedError),
        (datetime.date(2024, 1, 2), TypeError),
        ({"a": 1}, TypeError),
    ],
)
def test_refused_parameter_types(value, refusal):
    with pytest.raises(refusal):
        Database.open_in_memory().execute_sql("SELECT ? AS v", [value])


def test_no_blob_literal_but_a_cast_to_blob():
    db = Database.open_in_memory()
    with pytest.raises(_morvel.MorvelError):
        db.execute_sql("SELECT X'01' AS b")
    assert db.execute_sql("SELECT CAST('ab' AS BLOB) AS b") == [{"b": b"ab"}]


def test_dataframe_takes_no_float_column_from_python():
    _morvel.types.DataFrame({"i": [1, 2], "s": ["x", "y"]})
    with pytest.raises(TypeError):
        _morvel.types.DataFrame({"f": [1.5, 2.5]})


def test_parquet_import_refuses_large_strings_as_polars_writes_them(tmp_path):
    db = Database.open(str(tmp_path / "db.morvel"))
    db.execute_sql("CREATE TABLE t (id BIGINT, s TEXT)")
    plain, large = tmp_path / "plain.parquet", tmp_path / "large.parquet"
    pq.write_table(pa.table({"id": pa.array([1], pa.int64()), "s": pa.array(["a"], pa.string())}), plain)
    pq.write_table(pa.table({"id": pa.array([1], pa.int64()), "s": pa.array(["a"], pa.large_string())}), large)
    assert db.execute_sql(f"COPY t FROM '{plain}'") == 1
    with pytest.raises(_morvel.MorvelError, match="unsupported parquet/arrow type: LargeUtf8"):
        db.execute_sql(f"COPY t FROM '{large}'")
    try:
        import polars as pl
    except ImportError:
        return
    by_polars = tmp_path / "polars.parquet"
    pl.DataFrame({"id": [1], "s": ["a"]}).write_parquet(by_polars)
    with pytest.raises(_morvel.MorvelError, match="LargeUtf8"):
        db.execute_sql(f"COPY t FROM '{by_polars}'")
    db.close()


def test_row_stream_serves_only_a_simple_select_of_one_table():
    db = Database.open_in_memory()
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    db.execute_sql("INSERT INTO t VALUES (1), (2), (3)")
    assert list(db.execute_sql_stream("SELECT id FROM t WHERE id > 1 LIMIT 5")) == [{"id": 2}, {"id": 3}]
    with pytest.raises(_morvel.MorvelError, match="unsupported_streaming_sql"):
        db.execute_sql_stream("SELECT id FROM t ORDER BY id")


def test_no_compaction_every_flush_keeps_its_own_table_file(tmp_path):
    path = str(tmp_path / "db.morvel")
    db = Database.open(path)
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    flushes = 5
    for i in range(flushes):
        db.execute_sql("INSERT INTO t VALUES (?, ?)", [i, "x" * 100])
        db.flush()
    tables = [f for f in os.listdir(path + ".d/sst") if f.endswith(".sst")]
    assert len(tables) == flushes
    assert db.execute_sql("SELECT count(*) AS n FROM t") == [{"n": flushes}]
    db.close()


def test_change_journal_is_never_trimmed_so_history_fills_the_memory_limit():
    limited = lambda: Database.open_with_config(_morvel.types.EmbeddedConfig(memory_limit_bytes=16 << 20))
    row = "x" * 1000
    db = limited()
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
    db.execute_sql("INSERT INTO t SELECT g.generate_series, ? FROM generate_series(1, 100) g", [row])
    updates = 0
    with pytest.raises(_morvel.MorvelError, match="memory limit exceeded"):
        while updates < 1000:
            db.execute_sql("UPDATE t SET s = ? WHERE id > 0", [row[:-1] + chr(65 + updates % 26)])
            updates += 1
    assert 100 < updates < 250
    assert db.execute_sql("SELECT count(*) AS n FROM t") == [{"n": 100}]

    db = limited()
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")
    with pytest.raises(_morvel.MorvelError, match="memory limit exceeded"):
        for first in range(1, 100000, 100):
            db.execute_sql(
                "INSERT INTO t SELECT g.generate_series, ? FROM generate_series(?, ?) g", [row, first, first + 99]
            )
    (full,) = db.execute_sql("SELECT count(*) AS n FROM t")
    for emptying in ("DELETE FROM t", "TRUNCATE TABLE t"):
        with pytest.raises(_morvel.MorvelError, match="memory limit exceeded"):
            db.execute_sql(emptying)
        assert db.execute_sql("SELECT count(*) AS n FROM t") == [full]
    before = db.memory_usage().used_bytes
    db.execute_sql("DROP TABLE t")
    after = db.memory_usage().used_bytes
    assert full["n"] * 1000 < before - after < before / 2 + (1 << 20)
