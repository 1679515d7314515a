"""Catalog's registry methods: listings in byte order, the coded errors of every method with
the check order (argument types, names, locations, format, then the registry), the records the
table queries build, and credential resolution through _resolve_credentials."""

import subprocess
import sys
import threading
import uuid

import pytest

import _morvel
from _morvel import Catalog, ColumnInfo, MorvelError, TableInfo

_resolve_credentials = _morvel.catalog._resolve_credentials


@pytest.fixture
def cat():
    """A catalog of its own with namespace "default" and table "t"; the registry is shared by
    every test of the process."""
    name = "c_" + uuid.uuid4().hex[:10]
    Catalog.create_catalog(name)
    Catalog.create_namespace(name, "default")
    Catalog.create_table(name, "default", "t", [ColumnInfo("id", "INTEGER")], "/data/t.parquet")
    yield name
    try:
        Catalog.delete_catalog(name)
    except ValueError:
        pass


def test_registration_on_the_module_and_the_catalog_submodule():
    assert _morvel.Catalog is _morvel.catalog.Catalog
    assert _morvel.catalog._resolve_credentials.__module__ == "catalog"
    assert [name for name in vars(Catalog) if not name.startswith("__")] == [
        "list_catalogs", "list_namespaces", "list_tables", "get_table_info", "create_catalog",
        "delete_catalog", "create_namespace", "delete_namespace", "create_table", "delete_table",
        "scan_table", "write_table"]
    assert Catalog.create_table.__text_signature__ == (
        "(catalog_name, namespace, table_name, columns, storage_location, "
        "data_source_format=\"PARQUET\")")
    with pytest.raises(TypeError):
        Catalog()


def test_fresh_process_lists_in_byte_order_and_deletes_whole_catalogs():
    script = r"""
from _morvel import Catalog, ColumnInfo
assert Catalog.list_catalogs() == []
for name in ["b", "B", "a_1", "a", "A"]:
    Catalog.create_catalog(name)
print([c.name for c in Catalog.list_catalogs()])
c = Catalog.list_catalogs()[0]
print(type(c).__name__, c.comment, c.storage_root)
for ns in ["zz", "Z", "a"]:
    Catalog.create_namespace("a", ns)
print([(n.name, n.catalog_name, n.comment, n.storage_root) for n in Catalog.list_namespaces("a")])
Catalog.create_table("a", "a", "t", [], "/x")
Catalog.delete_catalog("a")
try:
    Catalog.get_table_info("a", "a", "t")
except ValueError as e:
    print(e.code, e)
print(Catalog.list_namespaces("b"))
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert out == [
        "['A', 'B', 'a', 'a_1', 'b']",
        "CatalogInfo None None",
        "[('Z', 'a', None, None), ('a', 'a', None, None), ('zz', 'a', None, None)]",
        "MORVEL-PY001 カタログが見つかりません: a",
        "[]",
    ]


# (method, arguments with C for the fixture's catalog, exception type, code, message with {c}).
REGISTRY_ERRORS = [
    ("create_catalog", ("C",), RuntimeError, "MORVEL-PY005", "カタログが既に存在します: {c}"),
    ("delete_catalog", ("nope",), ValueError, "MORVEL-PY001", "カタログが見つかりません: nope"),
    ("list_namespaces", ("nope",), ValueError, "MORVEL-PY001", "カタログが見つかりません: nope"),
    ("create_namespace", ("nope", "n"), ValueError, "MORVEL-PY004", "親リソースが見つかりません: nope"),
    ("create_namespace", ("C", "default"), RuntimeError, "MORVEL-PY006",
     "ネームスペースが既に存在します: {c}.default"),
    ("delete_namespace", ("nope", "n"), ValueError, "MORVEL-PY001", "カタログが見つかりません: nope"),
    ("delete_namespace", ("C", "n"), ValueError, "MORVEL-PY002", "ネームスペースが見つかりません: {c}.n"),
    ("create_table", ("nope", "n", "t", [], "/x"), ValueError, "MORVEL-PY004",
     "親リソースが見つかりません: nope"),
    ("create_table", ("C", "n", "t", [], "/x"), ValueError, "MORVEL-PY004",
     "親リソースが見つかりません: {c}.n"),
    ("create_table", ("C", "default", "t", [], "/y"), MorvelError, "MORVEL-PY007",
     "テーブルが既に存在します: {c}.default.t"),
    ("create_table", ("nope", "n", "t", [], "/x", " csv "), MorvelError, "MORVEL-PY011",
     "サポートされていないフォーマット: CSV（v0.4.0 では PARQUET のみサポート）"),
    ("delete_table", ("C", "n", "t"), ValueError, "MORVEL-PY002", "ネームスペースが見つかりません: {c}.n"),
    ("delete_table", ("C", "default", "x"), ValueError, "MORVEL-PY003",
     "テーブルが見つかりません: {c}.default.x"),
    ("list_tables", ("C", "n"), ValueError, "MORVEL-PY002", "ネームスペースが見つかりません: {c}.n"),
    ("get_table_info", ("C", "default", "x"), ValueError, "MORVEL-PY003",
     "テーブルが見つかりません: {c}.default.x"),
]


@pytest.mark.parametrize("method,args,exc,code,message", REGISTRY_ERRORS)
def test_registry_errors_raise_coded_exceptions(cat, method, args, exc, code, message):
    args = tuple(cat if a == "C" else a for a in args)
    with pytest.raises(exc) as info:
        getattr(Catalog, method)(*args)
    assert type(info.value) is exc
    assert info.value.code == code
    assert str(info.value) == message.format(c=cat)


INVALID = "(allowed: [A-Za-z_][A-Za-z0-9_]*)"
SCHEMES = "(allowed: file://, s3://, gs://, az://, abfs://, or local paths)"
# Checks that run before the registry: plain ValueErrors without a code. The first bad
# argument in signature order wins; the location is checked after every name.
VALIDATION_ERRORS = [
    ("get_table_info", ("C", "default", "1users"), f"invalid identifier: 1users {INVALID}"),
    ("get_table_info", ("C", "défaut", "1users"), f"invalid identifier: défaut {INVALID}"),
    ("list_tables", ("C", ""), "identifier must not be empty"),
    ("create_catalog", ("a-b",), f"invalid identifier: a-b {INVALID}"),
    ("delete_table", ("nope", "n", "x y"), f"invalid identifier: x y {INVALID}"),
    ("create_table", ("nope", "n", "t", [], " \t\u3000"), "storage_location must not be empty"),
    ("create_table", ("nope", "n", "t", [], "GCS://b/t"), f"unsupported storage_location scheme: gcs {SCHEMES}"),
    ("create_table", ("nope", "n", "t", [], "://x"), f"unsupported storage_location scheme:  {SCHEMES}"),
    ("create_table", ("nope", "n", "t", [], " s3://x"), f"unsupported storage_location scheme:  s3 {SCHEMES}"),
    ("create_table", ("nope", "n", "t", [], "abfss://x"), f"unsupported storage_location scheme: abfss {SCHEMES}"),
    ("create_table", ("nope", "n", "1t", [], "gcs://x", "csv"), f"invalid identifier: 1t {INVALID}"),
]


@pytest.mark.parametrize("method,args,message", VALIDATION_ERRORS)
def test_validation_errors_are_plain_value_errors(cat, method, args, message):
    args = tuple(cat if a == "C" else a for a in args)
    with pytest.raises(ValueError) as info:
        getattr(Catalog, method)(*args)
    assert type(info.value) is ValueError and str(info.value) == message
    assert not hasattr(info.value, "code")


@pytest.mark.parametrize("kwargs,param", [
    ({"columns": "id"}, "columns"),
    ({"columns": [ColumnInfo("id", "INTEGER"), "id"]}, "columns"),
    ({"columns": [], "data_source_format": None}, "data_source_format"),
    ({"columns": [], "storage_location": None}, "storage_location"),
])
def test_create_table_conversion_errors_come_before_every_check(kwargs, param):
    args = {"catalog_name": "1bad", "namespace": "n", "table_name": "t",
            "storage_location": "gcs://x", **kwargs}
    with pytest.raises(TypeError) as info:
        Catalog.create_table(**args)
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_tables_list_in_byte_order_as_fresh_records(cat):
    cols = [ColumnInfo("id", "INTEGER", 0, False), ColumnInfo("name", "TEXT", 1, True, "who")]
    for name, fmt in [("b", "parquet"), ("B", " Parquet\n"), ("a_1", "PARQUET"), ("a", "pArQuEt")]:
        Catalog.create_table(cat, "default", name, cols, f"s3://bucket/{name}", fmt)
    assert [t.name for t in Catalog.list_tables(cat, "default")] == ["B", "a", "a_1", "b", "t"]
    info = Catalog.get_table_info(cat, "default", "B")
    assert type(info) is TableInfo
    assert (info.name, info.catalog_name, info.namespace_name, info.table_type) == (
        "B", cat, "default", "MANAGED")
    assert (info.storage_location, info.data_source_format, info.primary_key, info.comment) == (
        "s3://bucket/B", "PARQUET", None, None)
    first, second = info.columns, info.columns
    assert first is not second and first[0] is not second[0]
    assert [(c.name, c.type_name, c.position, c.nullable, c.comment) for c in second] == [
        ("id", "INTEGER", 0, False, None), ("name", "TEXT", 1, True, "who")]
    Catalog.create_namespace(cat, "empty")
    assert Catalog.list_tables(cat, "empty") == []
    Catalog.delete_table(cat, "default", "B")
    Catalog.delete_namespace(cat, "default")
    with pytest.raises(ValueError) as gone:
        Catalog.get_table_info(cat, "default", "a")
    assert gone.value.code == "MORVEL-PY002"


def test_listings_see_whole_mutations_while_other_threads_change_the_registry(cat):
    # Writers create and delete tables in their own namespaces while readers list; every call
    # releases the interpreter lock for its registry work, so they truly run together.
    stop = threading.Event()
    failures = []

    def writer(ns):
        Catalog.create_namespace(cat, ns)
        for i in range(200):
            Catalog.create_table(cat, ns, f"t{i}", [], f"/x/{i}")
        for i in range(200):
            Catalog.delete_table(cat, ns, f"t{i}")

    def reader():
        while not stop.is_set():
            for ns in Catalog.list_namespaces(cat):
                try:
                    names = [t.name for t in Catalog.list_tables(cat, ns.name)]
                except ValueError:
                    continue
                if names != sorted(names, key=str.encode):
                    failures.append(names)

    readers = [threading.Thread(target=reader) for _ in range(3)]
    writers = [threading.Thread(target=writer, args=(f"w{i}",)) for i in range(3)]
    for t in readers + writers:
        t.start()
    for t in writers:
        t.join()
    stop.set()
    for t in readers:
        t.join()
    assert failures == []
    assert all(Catalog.list_tables(cat, f"w{i}") == [] for i in range(3))


# (environment, location, provider, storage_options, expected result).
CREDENTIALS = [
    ({"AWS_REGION": "eu-west-1"}, " S3://bucket/x ", None, None, {"aws_region": "eu-west-1"}),
    ({}, "s3://bucket/x", "auto", None, {}),
    ({"AWS_ACCESS_KEY_ID": "k", "AWS_SECRET_ACCESS_KEY": "s", "AWS_REGION": ""}, "s3://b/x", None,
     None, {"aws_access_key_id": "k", "aws_secret_access_key": "s", "aws_region": ""}),
    ({"GOOGLE_APPLICATION_CREDENTIALS": "/k.json"}, "gs://b/x", None, None,
     {"service_account_path": "/k.json"}),
    ({"AZURE_STORAGE_ACCOUNT": "acc", "AZURE_STORAGE_KEY": "key"}, "abfs://c/x", None, None,
     {"account_name": "acc", "account_key": "key"}),
    ({"AWS_REGION": "r"}, "/local/s3://x", None, None, {}),
    ({"AWS_REGION": "r"}, "s3:/", None, None, {}),
    ({"AWS_REGION": "env"}, "s3://b/x", {"aws_region": "dict", "other": "o"}, None,
     {"aws_region": "dict", "other": "o"}),
    ({}, "s3://b/x", {"aws_region": "dict"}, {"aws_region": "explicit"}, {"aws_region": "explicit"}),
    ({"AWS_REGION": "env"}, "file:///x", "auto", {"extra": "1"}, {"extra": "1"}),
]
CREDENTIAL_VARS = ["AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION",
                   "GOOGLE_APPLICATION_CREDENTIALS", "AZURE_STORAGE_ACCOUNT", "AZURE_STORAGE_KEY"]


@pytest.mark.parametrize("env,location,provider,options,expected", CREDENTIALS)
def test_resolve_credentials(monkeypatch, env, location, provider, options, expected):
    for var in CREDENTIAL_VARS:
        monkeypatch.delenv(var, raising=False)
    for var, value in env.items():
        monkeypatch.setenv(var, value)
    assert _resolve_credentials(location, provider, options) == expected


def test_resolve_credentials_reads_the_environment_at_every_call(monkeypatch):
    monkeypatch.delenv("AWS_REGION", raising=False)
    assert _resolve_credentials("s3://b/x") == {}
    monkeypatch.setenv("AWS_REGION", "r")
    assert _resolve_credentials("s3://b/x") == {"aws_region": "r"}


@pytest.mark.parametrize("provider,exc,message", [
    ("AUTO", MorvelError, "Unsupported credential_provider: AUTO"),
    (42, MorvelError, 'credential_provider must be "auto" or dict[str, str]'),
    ({"aws_secret_access_key": "S3CR3T", "aws_region": 1}, TypeError, None),
    ({"aws_secret_access_key": "S3CR3T", 1: "S3CR3T"}, TypeError, None),
])
def test_refused_providers_never_show_a_secret(monkeypatch, provider, exc, message):
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "S3CR3T")
    with pytest.raises(exc) as info:
        _resolve_credentials("s3://b/x", provider)
    if message is not None:
        assert str(info.value) == message and info.value.code == "MORVEL-PY999"
    assert "S3CR3T" not in str(info.value) and "S3CR3T" not in repr(info.value)


@pytest.mark.parametrize("args,param", [
    ((1,), "storage_location"),
    (("s3://x", None, {"a": 1}), "storage_options"),
    (("s3://x", None, [("a", "b")]), "storage_options"),
])
def test_resolve_credentials_argument_errors_name_the_parameter(args, param):
    with pytest.raises(TypeError) as info:
        _resolve_credentials(*args)
    assert info.value.__notes__ == [f"while processing '{param}'"]
