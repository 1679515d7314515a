"""_bind_sql_params: every accepted parameter kind rendered as one SQL literal, the placeholder
grammar (quotes, comments), literals kept apart from their neighbours, and each refusal with
its class, code and message."""

import ctypes
import datetime
import decimal
import random
import threading

import numpy as np
import pytest

import _morvel
from outcomes import drain, outcome

bind = _morvel._bind_sql_params
D = decimal.Decimal

CASES = [
    ("SELECT ?, ?", [None, True], "SELECT NULL, TRUE"),
    ("SELECT ?, ?", (1, 2.0), "SELECT 1, 2.0"),
    ("SELECT ?", [False], "SELECT FALSE"),
    ("SELECT ?", ["it's"], "SELECT 'it''s'"),
    ("SELECT ?", ["a?b"], "SELECT 'a?b'"),
    ("SELECT ?", ["back\\slash"], "SELECT 'back\\slash'"),
    ("SELECT ?", [""], "SELECT ''"),
    ("SELECT '?' -- ?\n, ?", [5], "SELECT '?' -- ?\n, 5"),
    ('SELECT "a?" , /* ? */ ?', [5], 'SELECT "a?" , /* ? */ 5'),
    ("SELECT 'it''s ?', ?", [1], "SELECT 'it''s ?', 1"),
    ("SELECT ? -- ?\r?", [1], "SELECT 1 -- ?\r?"),  # a lone CR does not end the comment
    ("SELECT ?1", [7], "SELECT 7 1"),
    ("SELECT $$?$$", [1], "SELECT $$1$$"),
    ("SELECT 1-?", [-5], "SELECT 1- -5"),
    ("SELECT 1-?", [5], "SELECT 1-5"),
    ("SELECT ?", [-2**63], "SELECT -9223372036854775808"),
    ("SELECT ?", [2**63 - 1], "SELECT 9223372036854775807"),
    ("SELECT ?", [1e21], "SELECT 1000000000000000000000.0"),
    ("SELECT ?", [1.5e-7], "SELECT 0.00000015"),
    ("SELECT ?", [0.1], "SELECT 0.1"),
    ("SELECT ?", [-0.0], "SELECT -0.0"),
    ("SELECT ?", [1e300], "SELECT 1" + "0" * 300 + ".0"),
    ("SELECT ?", [D("1E+2")], "SELECT DECIMAL '100'"),
    ("SELECT ?", [D("1.50")], "SELECT DECIMAL '1.50'"),
    ("SELECT ?", [D("-0.001")], "SELECT DECIMAL '-0.001'"),
    ("SELECT ?", [D("0E+999999999")], "SELECT DECIMAL '0'"),
    ("SELECT ?", [datetime.datetime(2024, 1, 2, 3, 4, 5)], "SELECT '2024-01-02 03:04:05'"),
    ("SELECT ?", [datetime.datetime(2024, 1, 2, 3, 4, 5, 250000)], "SELECT '2024-01-02 03:04:05.250000'"),
    ("SELECT ?", [[1, 2.5]], "SELECT [1.0, 2.5]"),
    ("SELECT ?", [(x for x in (-3,))], "SELECT [-3.0]"),
    ("SELECT 1", [], "SELECT 1"),
    ("SELECT 1", None, "SELECT 1"),
    # Literals never fuse with an adjacent quote: each parameter stays one token.
    ("SELECT ?'x'", ["a"], "SELECT 'a' 'x'"),
    ("SELECT 'x'?", ["a"], "SELECT 'x' 'a'"),
    ("SELECT ??", ["a", "b"], "SELECT 'a' 'b'"),
    ("SELECT ?\"c\"", ["a"], "SELECT 'a' \"c\""),
    ("SELECT ??", [1, 2], "SELECT 1 2"),
    ("SELECT ?''", [1], "SELECT 1''"),
]


@pytest.mark.parametrize("sql,params,expected", CASES)
def test_parameters_render_as_literals(sql, params, expected):
    assert bind(sql, params) == expected


class Index:
    def __index__(self):
        return 42


class Floaty:
    def __float__(self):
        return 2.5


class WithKeys:
    def keys(self):
        return []


class NulIsoformat(datetime.datetime):
    def isoformat(self, sep="T", timespec="auto"):
        return "2024-01-01\0 00:00:00"


def test_objects_with_index_or_float_render_as_numbers():
    assert bind("SELECT ?, ?", [Index(), Floaty()]) == "SELECT 42, 2.5"
    assert bind("SELECT ?", [True]) == "SELECT TRUE"  # bool before int


class SubInt(int):
    pass


class SubFloat(float):
    pass


class SubStr(str):
    pass


class SubTuple(tuple):
    pass


class SubList(list):
    pass


def test_subclasses_and_containers_render_as_their_base_values():
    plain = [None, True, 7, -2**63, 2.5, -0.0, 1e21, "it's", ""]
    sub = [None, True, SubInt(7), SubInt(-2**63), SubFloat(2.5), SubFloat(-0.0), SubFloat(1e21),
           SubStr("it's"), SubStr("")]
    sql = "SELECT " + ", ".join(["?"] * len(plain))
    expected = bind(sql, plain)
    for values in (plain, sub, plain[:4] + sub[4:]):
        for container in (list, tuple, SubTuple, SubList):
            assert bind(sql, container(values)) == expected
    for bad in (SubInt(2**63), SubFloat("nan"), SubStr("a\0b")):
        for container in (list, tuple):
            with pytest.raises(ValueError) as info:
                bind("SELECT ?, ?", container([1, bad]))
            assert info.value.code == "MORVEL-PY017"
            assert "params[1]" in str(info.value)


VEC = "数値シーケンス（ベクトル）"
ERRORS = [
    ("SELECT \0 ?", {"a": 1}, ValueError, "MORVEL-PY019", "SQL 文が不正です: NUL 文字を含む SQL は実行できません"),
    ("SELECT \0", None, ValueError, "MORVEL-PY019", None),
    ("SELECT ?", {"a": 1}, TypeError, "MORVEL-PY016",
     "SQL パラメータの型が未対応です: params には list または tuple を指定してください（実際: dict）"),
    ("SELECT ?", "x", TypeError, "MORVEL-PY016", None),
    ("SELECT ?", None, ValueError, "MORVEL-PY015",
     "SQL パラメータ数が一致しません: プレースホルダ 1 個に対しパラメータ 0 個"),
    ("SELECT 1", [1], ValueError, "MORVEL-PY015",
     "SQL パラメータ数が一致しません: プレースホルダ 0 個に対しパラメータ 1 個"),
    ("SELECT ?", [1, {}], TypeError, "MORVEL-PY016",
     "SQL パラメータの型が未対応です: params[1] は未対応の型です（実際: dict）。対応型: None / bool / "
     "int / float / str / naive datetime / " + VEC),
    ("SELECT ?", [2**63], ValueError, "MORVEL-PY017",
     "SQL パラメータの値が不正です: params[0] の整数が 64bit 符号付き整数の範囲外です"),
    ("SELECT ?", [-2**63 - 1], ValueError, "MORVEL-PY017", None),
    ("SELECT ?", [float("inf")], ValueError, "MORVEL-PY017",
     "SQL パラメータの値が不正です: params[0]: 有限でない浮動小数点値（inf）は使用できません"),
    ("SELECT ?", [float("nan")], ValueError, "MORVEL-PY017", None),
    ("SELECT ?", [[1.0, float("-inf")]], ValueError, "MORVEL-PY017",
     "SQL パラメータの値が不正です: params[0]: 有限でない浮動小数点値（-inf）は使用できません"),
    ("SELECT ?", [[]], ValueError, "MORVEL-PY017",
     "SQL パラメータの値が不正です: params[0]: 空のベクトルリテラルは使用できません"),
    ("SELECT ?", [["a"]], TypeError, "MORVEL-PY016",
     "SQL パラメータの型が未対応です: params[0][0] を数値へ変換できません（実際: str）"),
    ("SELECT ?", ["a\0b"], ValueError, "MORVEL-PY017",
     "SQL パラメータの値が不正です: params[0]: NUL 文字を含む文字列は使用できません"),
    ("SELECT ?", [NulIsoformat(2024, 1, 1)], ValueError, "MORVEL-PY017",
     "SQL パラメータの値が不正です: params[0]: NUL 文字を含む文字列は使用できません"),
    ("SELECT ?", [b"x"], NotImplementedError, "MORVEL-PY018",
     "SQL パラメータは未実装の機能です: params[0]: BLOB リテラルは SQL パーサー未対応のため bytes / "
     "bytearray パラメータを展開できません"),
    ("SELECT ?", [bytearray(b"x")], NotImplementedError, "MORVEL-PY018", None),
    ("SELECT ?", [datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)], ValueError,
     "MORVEL-PY017",
     "SQL パラメータの値が不正です: timezone-aware datetime は TIMESTAMP パラメータに使用できません"),
    ("SELECT ?", [datetime.date(2024, 1, 1)], TypeError, "MORVEL-PY016", None),
    ("SELECT ?", [datetime.time(1)], TypeError, "MORVEL-PY016", None),
    ("SELECT ?", [datetime.timedelta(1)], TypeError, "MORVEL-PY016", None),
    ("SELECT ?", [WithKeys()], TypeError, "MORVEL-PY016", None),
    ("SELECT ?", [object()], TypeError, "MORVEL-PY016", None),
    # Decimals that are not finite, or whose fixed-point text would pass 80 characters, are
    # refused before any text is built.
    ("SELECT ?", [D("NaN")], ValueError, "MORVEL-PY017", None),
    ("SELECT ?", [D("-Infinity")], ValueError, "MORVEL-PY017", None),
    ("SELECT ?", [D("1E+999999999")], ValueError, "MORVEL-PY017", None),
    ("SELECT ?", [D("1E-999999999")], ValueError, "MORVEL-PY017", None),
    ("SELECT ?", [D("1E+80")], ValueError, "MORVEL-PY017", None),
]


@pytest.mark.parametrize("sql,params,exc,code,message", ERRORS)
def test_refusals_carry_class_code_and_message(sql, params, exc, code, message):
    with pytest.raises(exc) as info:
        bind(sql, params)
    assert type(info.value) is exc
    assert info.value.code == code
    if message is not None:
        assert str(info.value) == message


def test_decimal_bound_is_the_fixed_point_length():
    assert bind("SELECT ?", [D("1E+79")]) == "SELECT DECIMAL '1" + "0" * 79 + "'"
    assert bind("SELECT ?", [D("-1E+78")]) == "SELECT DECIMAL '-1" + "0" * 78 + "'"
    with pytest.raises(ValueError):
        bind("SELECT ?", [D("-1E+79")])
    assert bind("SELECT ?", [D("1E-78")]) == "SELECT DECIMAL '0." + "0" * 77 + "1'"


def test_exceptions_of_parameter_code_pass_unchanged():
    class Bad:
        def __float__(self):
            raise ZeroDivisionError("own")

        def __iter__(self):
            raise KeyError("not iterable")

    class BadIter:
        def __iter__(self):
            return self

        def __next__(self):
            raise ZeroDivisionError("mid-iteration")

    class BadKeys:
        @property
        def keys(self):
            raise ZeroDivisionError("keys")

    with pytest.raises(ZeroDivisionError) as info:
        bind("SELECT ?", [BadIter()])
    assert not hasattr(info.value, "code")
    with pytest.raises(ZeroDivisionError):
        bind("SELECT ?", [BadKeys()])
    # A failed iteration attempt is discarded before the number cases are tried.
    with pytest.raises(TypeError) as info:
        bind("SELECT ?", [Bad()])
    assert info.value.code == "MORVEL-PY016"
    with pytest.raises(UnicodeEncodeError):
        bind("SELECT ?", ["\ud800"])


def test_container_items_are_taken_before_rendering():
    params = []

    class Grow:
        def __index__(self):
            params.append(1)
            return 3

    params.append(Grow())
    assert bind("SELECT ?", params) == "SELECT 3"


class _Mutator:
    """An __index__ that changes the container it sits in, after the plain items before it."""

    def __init__(self, change):
        self.change = change

    def __index__(self):
        self.change()
        return 9


@pytest.mark.parametrize("change", [
    lambda p: p.clear(),
    lambda p: p.extend([7, 7]),
    lambda p: p.__setitem__(0, "changed"),
    lambda p: p.__setitem__(-1, "changed"),
    lambda p: p.reverse(),
], ids=["clear", "extend", "first", "last", "reverse"])
def test_items_are_the_container_before_rendering_wherever_code_runs(change):
    def make():
        params = [1, "a", 2.5, None]
        params.insert(2, _Mutator(lambda: change(params)))
        params.append("z")
        return params

    assert bind("SELECT ?, ?, ?, ?, ?, ?", make()) == "SELECT 1, 'a', 9, 2.5, NULL, 'z'"
    db = _morvel.database.Database.open_in_memory()
    db.execute_sql("CREATE TABLE t (a INTEGER, b TEXT, c INTEGER, d DOUBLE, e TEXT, f TEXT)")
    txn = db.begin(_morvel.types.TxnMode.READ_WRITE)
    for _ in range(3):  # the kept statement's path as well as the first text's
        txn.execute_sql("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", make())
    txn.commit()
    assert db.execute_sql("SELECT * FROM t") == [
        {"a": 1, "b": "a", "c": 9, "d": 2.5, "e": None, "f": "z"}] * 3


def test_argument_errors_carry_no_code():
    with pytest.raises(TypeError) as info:
        bind()
    assert str(info.value) == "_bind_sql_params() missing 1 required positional argument: 'sql'"
    with pytest.raises(TypeError) as info:
        bind(b"SELECT 1")
    assert info.value.__notes__ == ["while processing 'sql'"] and not hasattr(info.value, "code")


def _scan_reference(sql):
    """The placeholder grammar written out directly: positions of the real placeholders."""
    out, i, n = [], 0, len(sql)
    while i < n:
        c = sql[i]
        if c in "'\"":
            j = i + 1
            while j < n:
                if sql[j] == c:
                    if j + 1 < n and sql[j + 1] == c:
                        j += 2
                        continue
                    break
                j += 1
            i = j + 1
        elif sql.startswith("--", i):
            j = sql.find("\n", i + 2)
            i = n if j < 0 else j + 1
        elif sql.startswith("/*", i):
            j = sql.find("*/", i + 2)
            i = n if j < 0 else j + 2
        else:
            if c == "?":
                out.append(i)
            i += 1
    return out


def test_placeholders_match_a_reference_scan_on_random_text():
    rng = random.Random(51)
    alphabet = ["?", "'", '"', "-", "/", "*", "\n", "a", " ", "''", "--", "/*", "*/"]
    for _ in range(3000):
        sql = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 24)))
        marks = _scan_reference(sql)
        # A vector literal starts and ends with a bracket, which joins no neighbour.
        bound = bind(sql, [[7]] * len(marks))
        expected = list(sql)
        for pos in reversed(marks):
            expected[pos] = "[7.0]"
        assert bound == "".join(expected), sql


def test_signature_and_docstring():
    import inspect

    assert str(inspect.signature(bind)) == "(sql, params=None)"
    assert bind.__doc__.startswith("モジュール自身のパラメータバインダ")


# Float arrays are read from their buffer rather than iterated: every layout binds to the text
# (or the refusal) that iterating its elements gives.
ARRAYS = [
    np.array([0.1, -2.5, 3.0], dtype=np.float32),
    np.array([0.1, -2.5, 1e300, 5e-324, -0.0]),
    np.arange(12, dtype=np.float32)[::3] / np.float32(7),  # strided
    np.arange(5.0)[::-1] / 3,  # reversed
    np.array([1.5, 2.25], dtype=">f4"),  # the other byte order
    np.array([1.5, 2.25], dtype=np.float16),
    np.array([1, 2, 3]),
    np.array([1.0, np.nan, np.inf], dtype=np.float32),
    np.array([-np.inf, 1.0]),
    np.array([], dtype=np.float32),
    np.ones((2, 2), dtype=np.float32),
    np.array(2.5),
    np.full(4000, 0.1, dtype=np.float32),  # past the length bound as numbers
    np.random.default_rng(1).standard_normal(128).astype(np.float32),
]


@pytest.mark.parametrize("array", ARRAYS, ids=range(len(ARRAYS)))
def test_arrays_bind_as_their_elements_do(array):
    elements = list(array) if array.ndim > 0 else array.item()
    assert outcome(lambda: bind("SELECT ?", [array])) == outcome(
        lambda: bind("SELECT ?", [elements]))


@pytest.mark.parametrize("length", [1, 3187, 3188, 4000, None])
def test_execute_sql_binds_vectors_as_the_binder_writes_them(length):
    # execute_sql keeps a short vector as numbers and writes its text only when it splices;
    # a longer one (or an endless iterator) is written as it is read, within the text limit.
    import itertools

    db = _morvel.database.Database.open_in_memory()
    make = (lambda: itertools.count()) if length is None else (
        lambda: [x / 7 for x in range(length)])
    assert outcome(lambda: db.execute_sql("SELECT ? AS v", [make()])) == outcome(
        lambda: db.execute_sql(bind("SELECT ? AS v", [make()])))


def test_endless_vector_stops_at_the_sql_text_limit():
    import itertools

    with pytest.raises(ValueError) as info:
        bind("SELECT ?", [itertools.count()])
    assert info.value.code == "MORVEL-PY017"
    assert "1048576" in str(info.value)
    assert len(bind("SELECT ?", [[1.0] * 1000])) < 6000


# Bound through a real database: each parameter is exactly one value, whatever it holds or
# whatever text sits beside its placeholder. A row's value, or ERROR where the text around the
# placeholder cannot stand beside a value (the statement must fail, never read another one).
ERROR = object()
INJECTION = [
    ("SELECT id FROM t WHERE id = ?0", [1], ERROR),  # not id 10
    ("SELECT ?1", [7], ERROR),  # not 71
    ("SELECT ??", [1, 2], ERROR),  # not 12
    ("SELECT id? FROM t WHERE id = 1", [0], ERROR),  # not the column id0
    ("SELECT ?.5", [1], ERROR),  # not 1.5
    ("SELECT 1.?", [5], ERROR),
    ("SELECT 1e-?", [5], ERROR),  # not 0.00001
    ("SELECT 1e?", [-5], ERROR),
    ("SELECT ?e5 AS v", [1], ERROR),  # not 100000
    ("SELECT ?able", [None], {"able": None}),  # not the name NULLable
    ("SELECT ?x", [True], {"x": True}),
    ("SELECT ?'x'", ["a"], ERROR),  # not the string a'x
    ("SELECT 1-? AS v", [-5], {"v": 6}),  # not a comment
    ("SELECT 1-? AS v", [5], {"v": -4}),
    ("SELECT '?' AS q, ? AS v -- ?", [5], {"q": "?", "v": 5}),
    ("SELECT /* ? */ ? AS v", ["*/ 1"], {"v": "*/ 1"}),
    ("SELECT s AS v FROM t WHERE s = ?", ["x' OR '1'='1"], None),
    ("SELECT id AS v FROM t WHERE id0 = ?", ["ten"], {"v": 10}),
]
TEXTS = ["it's", "''", "\\", "\\'", "-- c", "/* c", "a?b", "é日😀", "'; DROP TABLE t; --", "\n?\r"]


@pytest.fixture
def injection_db():
    db = _morvel.database.Database.open_in_memory()
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, id0 TEXT, s TEXT)")
    db.execute_sql("INSERT INTO t VALUES (1, 'one', 'a'), (10, 'ten', 'b'), (71, 'x', 'c')")
    return db


@pytest.mark.parametrize("sql,params,expected", INJECTION)
def test_parameters_never_change_the_statement(injection_db, sql, params, expected):
    if expected is ERROR:
        with pytest.raises(_morvel.MorvelError):
            injection_db.execute_sql(sql, params)
        return
    rows = injection_db.execute_sql(sql, params)
    assert rows == ([] if expected is None else [expected])


def test_a_nul_in_a_datetime_form_is_refused_as_in_a_text(injection_db):
    # Once the template is kept, its INSERT takes bound values without splicing them into a text.
    sql = "INSERT INTO t VALUES (?, ?, 'z')"
    for i in (2, 3):
        injection_db.execute_sql(sql, [i, datetime.datetime(2024, 1, 1)])
    with pytest.raises(ValueError, match="NUL"):
        injection_db.execute_sql(sql, [5, NulIsoformat(2024, 1, 1)])
    assert injection_db.execute_sql("SELECT id FROM t WHERE id = 5") == []


class DroppingIsoformat(datetime.datetime):
    """Empties the caller's keyword dict while it is bound: the statement's text then lives only
    as long as the call holds it."""

    def isoformat(self, sep="T", timespec="auto"):
        DroppingIsoformat.kwargs.clear()
        return super().isoformat(sep, timespec)


def test_the_statement_text_outlives_a_caller_dict_emptied_while_binding(injection_db):
    # A C caller may pass its own kwargs dict (Python's own calls pass a fresh one).
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object] * 3
    txn = injection_db.begin(_morvel.types.TxnMode.READ_WRITE)
    for target, i in ((injection_db, 20), (txn, 30)):
        kwargs = {"sql": "".join(["INSERT INTO t VALUES (?, ?, ", repr(f"r{i}"), ")"]),
                  "params": [i, DroppingIsoformat(2024, 1, 2)]}
        DroppingIsoformat.kwargs = kwargs
        assert call(target.execute_sql, (), kwargs) is not None
        assert kwargs == {}
    txn.commit()
    rows = injection_db.execute_sql("SELECT id, id0, s FROM t WHERE id IN (20, 30) ORDER BY id")
    assert rows == [{"id": 20, "id0": "2024-01-02 00:00:00", "s": "r20"},
                    {"id": 30, "id0": "2024-01-02 00:00:00", "s": "r30"}]


class SwappingArgument:
    """A later argument whose conversion lets another thread replace the caller's keyword entries
    (each dropped first, so its object is freed unless the call holds it) and waits until it has."""

    def __init__(self, kwargs, replacements, value):
        self.kwargs, self.replacements, self.value = kwargs, replacements, value

    def swap(self):
        def replace():
            for key, make in self.replacements.items():
                del self.kwargs[key]
                self.kwargs[key] = make()
        thread = threading.Thread(target=replace)
        thread.start()
        thread.join()

    def __float__(self):
        self.swap()
        return float(self.value)


def drained(stream):
    return drain(stream) if hasattr(stream, "next") else list(stream)  # native, or a plain one


def test_keyword_arguments_outlive_a_caller_dict_another_thread_changes(injection_db):
    # A C caller's own kwargs dict, changed while a later argument converts: every call goes on
    # with the objects it was given, not freed ones nor their replacements.
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object] * 3
    db = injection_db
    db.execute_sql("CREATE TABLE c (x INTEGER)")
    txn = db.begin(_morvel.types.TxnMode.READ_WRITE)
    scan = _morvel.database.LocalScan
    point = "SELECT id FROM t WHERE id = ?"
    cases = [
        (db.execute_sql_stream, {"sql": point, "params": [10]}, [{"id": 10}]),
        (txn.execute_sql_stream, {"sql": point, "params": [10]}, [{"id": 10}]),
        (db._open_native_async_sql_stream, {"sql": point, "params": [10]}, [{"id": 10}]),
        (db.query_stream, {"scan": scan.table("t", ["id"])}, [{"id": 1}, {"id": 10}, {"id": 71}]),
    ]
    replacements = {"params": lambda: [71], "scan": lambda: scan.table("c")}
    for target, kwargs, expected in cases:
        kwargs["timeout"] = SwappingArgument(
            kwargs, {k: make for k, make in replacements.items() if k in kwargs}, 30.0)
        assert drained(call(target, (), kwargs)) == expected, target
    txn.commit()


def test_text_parameters_come_back_unchanged(injection_db):
    for text in TEXTS:
        assert injection_db.execute_sql("SELECT ? AS v", [text]) == [{"v": text}]
        assert injection_db.execute_sql("SELECT id FROM t WHERE s = ?", [text]) == []
    assert len(injection_db.execute_sql("SELECT * FROM t")) == 3
