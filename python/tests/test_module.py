"""The module as the interpreter loads it: what `import _morvel` registers, the exception class
and the code list, a second execution of the module, and the shape of the binary itself."""

import ctypes.util
import importlib
import os
import shutil
import subprocess
import sys

import pytest

import _morvel

EXPECTED_CODES = (
    [f"MORVEL-PY{n:03d}" for n in range(1, 20)]
    + [
        "thread_mode_violation",
        "unsupported_streaming_sql",
        "unsupported_streaming_scan",
        "stream_closed",
        "stream_cancelled",
        "stream_timeout",
        "stream_resource_limit",
        "stream_failure",
        "stream_active",
        "stream_abort_required",
        "stream_busy",
    ]
    + [f"MORVEL-PY{n}" for n in (101, 102, 103, 104, 201, 202, 203, 204, 205)]
    + [
        "INVALID_CONFIG",
        "INVALID_REQUEST",
        "UNAUTHORIZED",
        "NOT_FOUND",
        "CONFLICT",
        "PAYLOAD_TOO_LARGE",
        "QUERY_TIMEOUT",
        "SESSION_EXPIRED",
        "FUTURE_DISTRIBUTED_EXECUTION_REQUIRED",
        "CAPABILITY_UNAVAILABLE",
        "NOT_IMPLEMENTED",
        "RESTORE_INTEGRITY_MISMATCH",
        "INTERNAL",
        "SERVER_BACKPRESSURE",
        "MORVEL-PY999",
    ]
)


def test_import_registers_names_in_order():
    # The classes of the subsystems still to come keep their places when they land.
    assert _morvel.__all__ == [
        "MorvelError",
        "MORVEL_ERROR_CODES",
        "Catalog",
        "CatalogInfo",
        "NamespaceInfo",
        "TableInfo",
        "ColumnInfo",
        "_bind_sql_params",
        "database",
        "_NativeAsyncPayload",
        "_NativeAsyncSqlResultStream",
        "transaction",
        "types",
        "catalog",
    ]
    assert _morvel.__doc__ == ""
    assert _morvel.database.__all__ == [
        "ThreadMode",
        "Database",
        "PreparedStatement",
        "SqlResultStream",
        "LocalScan",
    ]
    assert _morvel.transaction.__all__ == ["Transaction"]
    assert _morvel.types.__all__ == [
        "TxnMode",
        "Metric",
        "StorageMode",
        "HnswConfig",
        "EmbeddedConfig",
        "DatabaseOptions",
        "DataFrame",
        "Series",
        "Expr",
        "LazyFrame",
        "DataFrameStream",
        "StringNamespace",
        "DatetimeNamespace",
        "ListNamespace",
        "SearchResult",
        "HnswStats",
        "SearchStats",
        "MemoryStats",
        "SharedExecutionStep",
        "CommitMetadata",
        "ExecutionStepError",
        "SharedExecutionStepResult",
        "SharedExecutionReport",
        "CatalogInfo",
        "NamespaceInfo",
        "TableInfo",
        "ColumnInfo",
        "col",
        "lit",
        "concat",
        "concat_str",
    ]
    assert _morvel.catalog.__all__ == [
        "Catalog", "CatalogInfo", "NamespaceInfo", "TableInfo", "ColumnInfo", "_resolve_credentials"]
    assert _morvel.TableInfo is _morvel.types.TableInfo is _morvel.catalog.TableInfo
    assert _morvel.catalog.ColumnInfo is _morvel.types.ColumnInfo
    for name in ("database", "transaction", "types", "catalog"):
        sub = getattr(_morvel, name)
        assert type(sub) is type(_morvel) and sub.__name__ == name
    assert _morvel._bind_sql_params.__module__ == "_morvel"
    assert not hasattr(_morvel, "ThreadMode") and not hasattr(_morvel, "HnswConfig")


def test_error_class_is_a_plain_exception_named_pymorvelerror():
    err = _morvel.MorvelError
    assert err.__name__ == "PyMorvelError"
    assert err.__module__ == "_morvel"
    assert err.__bases__ == (Exception,)
    for builtin in (ValueError, TypeError, RuntimeError, LookupError, OSError):
        assert not issubclass(err, builtin)
    e = err("boom")
    e.code = "MORVEL-PY999"
    assert str(e) == "boom" and e.args == ("boom",)
    with pytest.raises(err):
        raise e


def test_error_codes_list_every_stable_code_once_in_order():
    codes = _morvel.MORVEL_ERROR_CODES
    assert type(codes) is list
    assert codes == EXPECTED_CODES
    assert len(codes) == 54 and len(set(codes)) == 54
    assert codes[0] == "MORVEL-PY001"
    assert codes[19] == "thread_mode_violation"
    assert codes[-1] == "MORVEL-PY999"


def test_module_created_again_gets_new_lists_and_the_same_class():
    first = sys.modules.pop("_morvel")
    try:
        second = importlib.import_module("_morvel")
        assert second is not first
        assert second.MorvelError is first.MorvelError
        assert second.MORVEL_ERROR_CODES is not first.MORVEL_ERROR_CODES
        assert second.MORVEL_ERROR_CODES == first.MORVEL_ERROR_CODES
        assert second.types is not first.types
        assert second.types.HnswConfig is first.types.HnswConfig
    finally:
        sys.modules["_morvel"] = first


def test_submodule_import_is_refused_and_import_loads_no_numpy():
    script = (
        "import sys, _morvel\n"
        "print('numpy' in sys.modules, 'pyarrow' in sys.modules, 'polars' in sys.modules)\n"
        "try:\n"
        "    import _morvel.database\n"
        "except ModuleNotFoundError:\n"
        "    try:\n"
        "        import _morvel.types\n"
        "    except ModuleNotFoundError:\n"
        "        print('refused')\n"
        "from _morvel import types\n"
        "print(types.HnswConfig(4).dim, 'numpy' in sys.modules, 'decimal' in sys.modules)\n"
    )
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=True, env=os.environ
    ).stdout.split("\n")
    assert out[0] == "False False False"
    assert out[1] == "refused"
    assert out[2] == "4 False False"


def test_binary_is_abi3_exports_only_its_init_and_resolves_every_library():
    path = _morvel.__file__
    assert os.path.basename(path) == "_morvel.abi3.so"
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    symbols = subprocess.run(
        ["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True
    ).stdout.split()
    assert [s for s in symbols[2::3]] == ["PyInit__morvel"]
    # Arrow's libraries come from the installed pyarrow through the module's run path.
    ldd = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
    assert "not found" not in ldd, ldd


@pytest.mark.parametrize("first", ["module", "openmp"])
def test_module_loads_beside_an_openmp_runtime_in_either_order(first):
    # The module's thread-locals are in the static TLS block, whose spare room an OpenMP
    # runtime (faiss, scikit-learn and PyTorch load one) needs too: either load used to fail
    # with "cannot allocate memory in static TLS block".
    gomp = ctypes.util.find_library("gomp")
    if gomp is None:
        pytest.skip("no OpenMP runtime on this machine")
    loads = ["import _morvel", f"import ctypes; ctypes.CDLL({gomp!r})"]
    script = "\n".join(loads if first == "module" else loads[::-1]) + "\nprint('loaded')\n"
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, env=os.environ
    )
    assert out.stdout == "loaded\n", out.stderr


def test_module_thread_locals_leave_the_static_tls_block_room():
    # The OpenMP runtime above needs room the module's thread-locals share. At 1,648 bytes it no
    # longer loaded; large per-thread records belong on the heap behind a pointer.
    if shutil.which("readelf") is None:
        pytest.skip("readelf is not installed")
    headers = subprocess.run(
        ["readelf", "-lW", _morvel.__file__], capture_output=True, text=True, check=True
    ).stdout
    tls = [line.split() for line in headers.splitlines() if line.split()[:1] == ["TLS"]]
    assert len(tls) == 1, headers
    assert int(tls[0][5], 16) <= 1024
