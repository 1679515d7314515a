"""Catalog.scan_table and Catalog.write_table through the real polars: registration from a
frame's schema, the five write modes and their errors in check order, the per-thread polars
state, storage options as keyword arguments, and the write safety: concurrent appends lose no
rows, a failed or killed write leaves the old file whole, a failed first write leaves no
registration behind."""

import datetime
import os
import signal
import subprocess
import sys
import threading
import uuid

import polars as pl
import pytest

import _morvel
from _morvel import Catalog, ColumnInfo, MorvelError


@pytest.fixture
def cat():
    name = "w_" + uuid.uuid4().hex[:10]
    Catalog.create_catalog(name)
    Catalog.create_namespace(name, "default")
    yield name
    Catalog.delete_catalog(name)


def in_fresh_thread(fn):
    """Runs fn in a new thread (which starts with empty polars state) and returns its result
    or raises its exception."""
    box = {}

    def run():
        try:
            box["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed back to the caller
            box["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in box:
        raise box["error"]
    return box.get("value")


def leftovers(folder):
    return sorted(name for name in os.listdir(folder) if name.endswith(".tmp"))


def test_first_append_registers_the_frame_schema(cat, tmp_path):
    path = str(tmp_path / "users.parquet")
    df = pl.DataFrame({
        "id": [1, 2],
        "name": ["a", "b"],
        "at": [datetime.datetime(2024, 1, 1), None],
        "n": pl.Series([1, 2], dtype=pl.UInt32),
    })
    assert Catalog.write_table(df, cat, "default", "users", delta_mode="append",
                               storage_location=path, primary_key=["id"]) is None
    info = Catalog.get_table_info(cat, "default", "users")
    assert [(c.name, c.type_name, c.position, c.nullable, c.comment) for c in info.columns] == [
        ("id", "BIGINT", 0, True, None), ("name", "TEXT", 1, True, None),
        ("at", "TIMESTAMP", 2, True, None), ("n", "UInt32", 3, True, None)]
    assert (info.storage_location, info.data_source_format, info.primary_key) == (
        path, "PARQUET", None)
    assert Catalog.scan_table(cat, "default", "users").collect().equals(df)
    assert leftovers(tmp_path) == []


def test_type_names_of_rendered_dtypes(cat, tmp_path):
    frame = pl.DataFrame({
        "i8": pl.Series([1], dtype=pl.Int8), "i32": pl.Series([1], dtype=pl.Int32),
        "f32": pl.Series([1.0], dtype=pl.Float32), "f64": [1.0], "b": [True], "bin": [b"x"],
        "d": [datetime.date(2024, 1, 1)], "t": [datetime.time(1, 2)],
        "dec": pl.Series(["1.5"]).cast(pl.Decimal(10, 2)), "l": [[1]],
    })
    Catalog.write_table(frame, cat, "default", "x", delta_mode="overwrite",
                        storage_location=str(tmp_path / "x.parquet"))
    assert [c.type_name for c in Catalog.get_table_info(cat, "default", "x").columns] == [
        "INTEGER", "INTEGER", "FLOAT", "DOUBLE", "BOOLEAN", "BLOB", "TIMESTAMP", "TIMESTAMP",
        "Decimal", "List"]


def test_modes_over_a_registered_table(cat, tmp_path):
    path = str(tmp_path / "t.parquet")
    Catalog.write_table(pl.DataFrame({"id": [1, 2], "v": ["old1", "old2"]}), cat, "default", "t",
                        delta_mode="overwrite", storage_location=path)
    before = open(path, "rb").read()
    assert Catalog.write_table(pl.DataFrame({"id": [9], "v": ["x"]}), cat, "default", "t",
                               delta_mode="ignore") is None
    assert open(path, "rb").read() == before
    Catalog.write_table(pl.DataFrame({"id": [2, 3], "v": ["new2", "new3"]}).lazy(), cat,
                        "default", "t", delta_mode="merge", primary_key=("id",))
    assert pl.read_parquet(path).rows() == [(1, "old1"), (2, "new2"), (3, "new3")]
    Catalog.write_table(pl.DataFrame({"id": [4], "v": ["a"]}), cat, "default", "t",
                        delta_mode="append", storage_location="/ignored/elsewhere.parquet")
    assert pl.read_parquet(path).rows() == [(1, "old1"), (2, "new2"), (3, "new3"), (4, "a")]
    Catalog.write_table(pl.DataFrame({"id": [5], "v": ["o"]}), cat, "default", "t",
                        delta_mode="overwrite")
    assert pl.read_parquet(path).rows() == [(5, "o")]
    assert leftovers(tmp_path) == []


PY007 = ("MORVEL-PY007", "テーブルが既に存在します: t")
PY008 = ("MORVEL-PY008", "書き込み先テーブルが見つかりません: {t}")
PY009 = ("MORVEL-PY009", "storage_location が必要です")
PY010 = ("MORVEL-PY010", 'delta_mode="merge" には primary_key の指定が必要です')
# (registered first?, write_table keyword arguments, code, message); the table is "t" when
# registered and "u" otherwise.
WRITE_ERRORS = [
    (True, {}, *PY007),
    (False, {}, PY008[0], PY008[1].format(t="u")),
    (False, {"delta_mode": "ignore"}, PY008[0], PY008[1].format(t="u")),
    (True, {"delta_mode": "merge"}, *PY010),
    (False, {"delta_mode": "merge", "storage_location": "/x.parquet"}, *PY010),
    (False, {"delta_mode": "append"}, *PY009),
    (True, {"delta_mode": "Append"}, "MORVEL-PY999", "Unsupported delta_mode: Append"),
    (False, {"delta_mode": "upsert", "storage_location": "/x"}, "MORVEL-PY999",
     "Unsupported delta_mode: upsert"),
]


@pytest.mark.parametrize("registered,kwargs,code,message", WRITE_ERRORS)
def test_write_errors_leave_the_registry_and_file_as_they_were(cat, tmp_path, registered, kwargs,
                                                               code, message):
    path = str(tmp_path / "t.parquet")
    Catalog.write_table(pl.DataFrame({"id": [1]}), cat, "default", "t", delta_mode="overwrite",
                        storage_location=path)
    before = open(path, "rb").read()
    with pytest.raises(MorvelError) as info:
        Catalog.write_table(pl.DataFrame({"id": [2]}), cat, "default", "t" if registered else "u",
                            **kwargs)
    assert (info.value.code, str(info.value)) == (code, message)
    assert [t.name for t in Catalog.list_tables(cat, "default")] == ["t"]
    assert open(path, "rb").read() == before


def test_checks_before_the_registry_come_in_order(cat):
    df = pl.DataFrame({"id": [1]})
    with pytest.raises(ValueError, match="^カタログが見つかりません: nope$") as missing:
        Catalog.write_table(df, "nope", "default", "t", delta_mode="Append")
    assert missing.value.code == "MORVEL-PY001"
    with pytest.raises(ValueError, match="^ネームスペースが見つかりません: .*[.]n$"):
        Catalog.write_table(df, cat, "n", "t", delta_mode="append", storage_location="/x")
    with pytest.raises(ValueError, match="^invalid identifier: 1t "):
        Catalog.write_table(df, cat, "default", "1t", storage_location="gcs://x")
    with pytest.raises(ValueError, match="^unsupported storage_location scheme: gcs "):
        Catalog.write_table(df, cat, "default", "t", storage_location="gcs://x")
    with pytest.raises(TypeError) as bad_key:
        Catalog.write_table(df, cat, "default", "t", primary_key="id")
    assert bad_key.value.__notes__ == ["while processing 'primary_key'"]
    with pytest.raises(ValueError, match="^テーブルが見つかりません: .*[.]default[.]t$"):
        Catalog.scan_table(cat, "default", "t")
    Catalog.create_table(cat, "default", "s3t", [], "s3://bucket/t.parquet")
    with pytest.raises(MorvelError, match="^Unsupported credential_provider: bogus$"):
        Catalog.scan_table(cat, "default", "s3t", credential_provider="bogus")


def test_a_table_created_without_a_file_takes_its_first_append_or_merge(cat, tmp_path):
    for mode, key in [("append", None), ("merge", ["id"])]:
        path = str(tmp_path / f"{mode}.parquet")
        Catalog.create_table(cat, "default", mode, [ColumnInfo("id", "BIGINT")], path)
        Catalog.write_table(pl.DataFrame({"id": [1, 2]}), cat, "default", mode, delta_mode=mode,
                            primary_key=key)
        assert pl.read_parquet(path)["id"].to_list() == [1, 2]


def test_home_relative_locations_are_the_files_polars_writes(cat, monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    for ids in ([1], [2]):
        Catalog.write_table(pl.DataFrame({"id": ids}), cat, "default", "t", delta_mode="append",
                            storage_location="~/t.parquet")
    assert pl.read_parquet(tmp_path / "t.parquet")["id"].to_list() == [1, 2]
    assert Catalog.scan_table(cat, "default", "t").collect()["id"].to_list() == [1, 2]
    assert os.listdir(tmp_path) == ["t.parquet"]


def test_concurrent_appends_lose_no_rows(cat, tmp_path):
    # One table made by create_table (no file yet), one registered by the first append: each of
    # 4 threads appends 5 frames of 100 distinct ids to both.
    Catalog.create_table(cat, "default", "made", [], str(tmp_path / "made.parquet"))
    errors = []

    def appender(k):
        try:
            for j in range(5):
                ids = list(range((k * 5 + j) * 100, (k * 5 + j + 1) * 100))
                for table in ("made", "new"):
                    Catalog.write_table(pl.DataFrame({"id": ids}), cat, "default", table,
                                        delta_mode="append",
                                        storage_location=str(tmp_path / "new.parquet"))
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=appender, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for table in ("made", "new"):
        ids = Catalog.scan_table(cat, "default", table).collect()["id"].to_list()
        assert sorted(ids) == list(range(2000))
    assert leftovers(tmp_path) == []


class FailingFrame:
    """A frame whose write puts half a file at the path it is given and then fails."""

    schema = {"id": pl.Int64}

    def write_parquet(self, path, **kwargs):
        with open(path.removeprefix("file://"), "wb") as f:
            f.write(b"PAR1 half a file")
        raise OSError("disk full")


@pytest.mark.parametrize("scheme", ["", "file://"])
def test_a_failed_overwrite_or_append_leaves_the_old_file_whole(cat, tmp_path, scheme):
    path = str(tmp_path / "t.parquet")
    Catalog.write_table(pl.DataFrame({"id": [1, 2]}), cat, "default", "t", delta_mode="overwrite",
                        storage_location=scheme + path)
    before = open(path, "rb").read()
    for mode in ("overwrite", "append"):
        with pytest.raises(Exception):
            Catalog.write_table(FailingFrame(), cat, "default", "t", delta_mode=mode)
        assert open(path, "rb").read() == before
        assert leftovers(tmp_path) == []


@pytest.mark.parametrize("kwargs,exc", [
    ({}, OSError),
    ({"storage_location": "s3://bucket/t.parquet", "credential_provider": 42}, MorvelError),
])
def test_a_failed_first_write_leaves_no_registration(cat, tmp_path, kwargs, exc):
    kwargs.setdefault("storage_location", str(tmp_path / "t.parquet"))
    with pytest.raises(exc):
        Catalog.write_table(FailingFrame(), cat, "default", "t", delta_mode="overwrite", **kwargs)
    assert Catalog.list_tables(cat, "default") == []
    with pytest.raises(MorvelError) as again:
        Catalog.write_table(pl.DataFrame({"id": [1]}), cat, "default", "t")
    assert again.value.code == "MORVEL-PY008"
    assert os.listdir(tmp_path) == []


KILL_SCRIPT = r"""
import sys
import polars as pl
from _morvel import Catalog
path = sys.argv[1]
Catalog.create_catalog("k")
Catalog.create_namespace("k", "n")
frames = [pl.DataFrame({"id": range(n)}) for n in (300_000, 200_000)]
Catalog.write_table(frames[0], "k", "n", "t", delta_mode="overwrite", storage_location=path)
for i in range(1_000_000):
    print(i, flush=True)
    Catalog.write_table(frames[i % 2], "k", "n", "t", delta_mode="overwrite")
"""


def test_kill_during_overwrites_leaves_a_whole_file(tmp_path):
    path = str(tmp_path / "t.parquet")
    for stop_after in (1, 2, 3, 5, 8, 13):
        child = subprocess.Popen([sys.executable, "-c", KILL_SCRIPT, path], stdout=subprocess.PIPE,
                                 text=True)
        for _ in range(stop_after):
            child.stdout.readline()
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        assert pl.read_parquet(path).height in (300_000, 200_000)
        for name in leftovers(tmp_path):
            os.remove(tmp_path / name)  # a killed write may leave its temporary file


def test_polars_lazyframe_is_collected_but_other_lazy_frames_pass_as_they_are(cat, tmp_path):
    seen = []

    class LazyFrame(FailingFrame):  # named like polars' class, but not one
        def collect(self):
            seen.append("collect")

        def write_parquet(self, path, **kwargs):
            seen.append("write")
            pl.DataFrame({"id": [7]}).write_parquet(path)

    Catalog.write_table(LazyFrame(), cat, "default", "t", delta_mode="overwrite",
                        storage_location=str(tmp_path / "t.parquet"))
    assert seen == ["write"]
    assert pl.read_parquet(tmp_path / "t.parquet")["id"].to_list() == [7]


def test_missing_polars_is_remembered_by_writes_and_retried_by_scans(cat, tmp_path):
    path = str(tmp_path / "t.parquet")
    Catalog.write_table(pl.DataFrame({"id": [1]}), cat, "default", "t", delta_mode="overwrite",
                        storage_location=path)

    def thread_body():
        saved = sys.modules["polars"]
        sys.modules["polars"] = None
        try:
            outcomes = []
            for call in (lambda: Catalog.write_table(saved.DataFrame({"id": [2]}), cat, "default",
                                                     "t", delta_mode="overwrite"),
                         lambda: Catalog.scan_table(cat, "default", "t")):
                try:
                    call()
                except MorvelError as e:
                    outcomes.append((e.code, str(e)))
        finally:
            sys.modules["polars"] = saved
        with pytest.raises(MorvelError) as still:
            Catalog.write_table(saved.DataFrame({"id": [3]}), cat, "default", "t",
                                delta_mode="overwrite")
        outcomes.append((still.value.code,))
        outcomes.append(Catalog.scan_table(cat, "default", "t").collect()["id"].to_list())
        return outcomes

    message = "polars が見つかりません。`pip install morvel[polars]` を実行してください"
    assert in_fresh_thread(thread_body) == [("MORVEL-PY012", message), ("MORVEL-PY012", message),
                                            ("MORVEL-PY012",), [1]]
    # Other threads keep their own state.
    Catalog.write_table(pl.DataFrame({"id": [4]}), cat, "default", "t", delta_mode="overwrite")


def test_scan_passes_storage_options_as_keyword_arguments(cat, monkeypatch, tmp_path):
    for var in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION"):
        monkeypatch.delenv(var, raising=False)
    Catalog.create_table(cat, "default", "remote", [], "s3://bucket/t.parquet")
    Catalog.create_table(cat, "default", "local", [], str(tmp_path / "t.parquet"))
    calls = []

    def recording_scan(*args, **kwargs):
        calls.append((args, kwargs))
        return "lazy"

    def thread_body():
        monkeypatch.setattr(pl, "scan_parquet", recording_scan)
        try:
            Catalog.scan_table(cat, "default", "remote",
                               storage_options={"aws_region": "r", "endpoint": "e"})
            Catalog.scan_table(cat, "default", "remote")
            monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "S3CR3T")
            Catalog.scan_table(cat, "default", "local")
            return Catalog.scan_table(cat, "default", "remote", credential_provider=None)
        finally:
            monkeypatch.undo()

    assert in_fresh_thread(thread_body) == "lazy"
    assert calls == [
        (("s3://bucket/t.parquet",), {"aws_region": "r", "endpoint": "e"}),
        (("s3://bucket/t.parquet",), {}),
        ((str(tmp_path / "t.parquet"),), {}),
        (("s3://bucket/t.parquet",), {"aws_secret_access_key": "S3CR3T"}),
    ]


def test_no_message_shows_a_secret(cat, monkeypatch, tmp_path):
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "S3CR3T")
    Catalog.create_table(cat, "default", "remote", [], "s3://bucket/t.parquet")
    df = pl.DataFrame({"id": [1]})
    secret_dict = {"aws_secret_access_key": "S3CR3T", "n": 1}
    failing = [
        lambda: Catalog.scan_table(cat, "default", "remote", credential_provider=secret_dict),
        lambda: Catalog.scan_table(cat, "default", "remote", storage_options=secret_dict),
        lambda: Catalog.write_table(df, cat, "default", "remote", delta_mode="overwrite",
                                    credential_provider=secret_dict),
        lambda: Catalog.write_table(df, cat, "default", "x", delta_mode="append",
                                    storage_location="s3://b/x", credential_provider="S3"),
        lambda: Catalog.write_table(df, cat, "default", "remote"),
    ]
    for call in failing:
        with pytest.raises(Exception) as info:
            call()
        assert "S3CR3T" not in str(info.value) and "S3CR3T" not in repr(info.value)
