"""Expressions and lazy plans: Expr and its builders, the LazyFrame constructors and methods,
the module concat, the depth limits on nested inputs and expression trees, and files read
back beside pyarrow and polars."""

import pytest

import _morvel

t = _morvel.types
DataFrame, LazyFrame = t.DataFrame, t.LazyFrame
col, lit, concat, concat_str = t.col, t.lit, t.concat, t.concat_str


def values(df):
    return df.to_dict(as_series=False)


def run(frame, *exprs, **named):
    return values(frame.lazy().select(*exprs, **named).collect())


def coded(call, message, code="MORVEL-PY999"):
    with pytest.raises(_morvel.MorvelError) as excinfo:
        call()
    assert str(excinfo.value) == message and excinfo.value.code == code


def refused(call, option):
    with pytest.raises(NotImplementedError) as excinfo:
        call()
    assert str(excinfo.value) == f"Morvel does not yet implement Polars option {option}"
    assert not hasattr(excinfo.value, "code")


DF = DataFrame({"a": [1, 2, 3], "s": ["x", "b", None], "b": ["b", "x", "y"]})

# --- Expr ---------------------------------------------------------------------------------------


def test_binary_methods_take_literals_and_expressions():
    cases = [
        (col("a").add(1), [2, 3, 4]),
        (col("a").sub(col("a")), [0, 0, 0]),
        (col("a").mul(other=3), [3, 6, 9]),
        (col("a").div(2), [0, 1, 1]),
        (col("a").eq(2), [False, True, False]),
        (col("a").neq(2), [True, False, True]),
        (col("a").gt(2), [False, False, True]),
        (col("a").lt(2), [True, False, False]),
        (col("a").ge(2), [False, True, True]),
        (col("a").le(2), [True, True, False]),
        # A string operand is a literal, never a column.
        (col("s").eq("x"), [True, False, None]),
        (col("s").eq(col("b")), [False, False, None]),
        (col("a").gt(1).and_(col("a").lt(3)), [False, True, False]),
        (col("a").eq(1).or_(col("a").eq(3), col("a").eq(2)), [True, True, True]),
        (col("a").gt(1).not_(), [True, False, False]),
        (col("a").gt(1).and_(), [False, True, True]),
    ]
    for expr, expected in cases:
        assert run(DF, expr.alias("r")) == {"r": expected}


def test_literal_kinds():
    assert run(DF, lit(True).alias("v"))["v"] == [True] * 3
    assert run(DF, lit(-5).alias("v"))["v"] == [-5] * 3
    assert run(DF, lit("q").alias("v"))["v"] == ["q"] * 3
    for value in (2**70, -1.0, 1.5):
        frame = DF.lazy().select(lit(value).alias("v")).collect()
        with pytest.raises(_morvel.MorvelError, match=": Float64$"):
            values(frame)  # a Float64 column has no Python form here
    # An operand True is a Boolean literal, so Int64 + Boolean is a type error.
    with pytest.raises(_morvel.MorvelError):
        run(DF, col("a").add(True).alias("v"))


def test_lit_and_col_refusals():
    for bad in (b"x", col("a"), [1], object()):
        with pytest.raises(TypeError) as excinfo:
            lit(bad)
        assert str(excinfo.value) == "lit accepts None, bool, int, float, or str"
    with pytest.raises(TypeError, match="lit accepts None, bool, int, float, or str"):
        col("a").add(b"x")
    refused(lambda: lit(1, "int64"), "lit dtype")
    refused(lambda: lit(1, allow_object=True), "allow_object=True")
    refused(lambda: lit(b"x", "int64"), "lit dtype")
    assert run(DF, lit(1, dtype=None, allow_object=False).alias("v"))["v"] == [1, 1, 1]
    with pytest.raises(TypeError) as excinfo:
        lit(1, allow_object=1)
    assert excinfo.value.__notes__ == ["while processing 'allow_object'"]
    for call, name in ((lambda: col(5), "name"), (lambda: col("a").alias(None), "name")):
        with pytest.raises(TypeError) as excinfo:
            call()
        assert excinfo.value.__notes__ == [f"while processing '{name}'"]
    assert run(DataFrame({"*": [7]}), col("*"))["*"] == [7]  # not a wildcard
    with pytest.raises(TypeError, match="cannot create 'builtins.Expr' instances"):
        t.Expr()
    assert (col("a") == col("a")) is False


def test_concat_str():
    df = DataFrame({"a": ["x", None], "b": ["y", "z"]})
    assert run(df, concat_str("a", "b").alias("c"))["c"] == ["xy", None]
    got = run(df, concat_str(["a", "b"], separator="-", ignore_nulls=True).alias("c"))
    assert got["c"] == ["x-y", "z"]
    assert run(df, concat_str(col("b"), [lit("!"), ("a",)]).alias("c"))["c"] == ["y!x", None]
    for call in (lambda: concat_str(col("a")), lambda: concat_str([col("a")]), lambda: concat_str([])):
        coded(call, "invalid operation: concat_str requires at least two Expr inputs")
    with pytest.raises(TypeError) as excinfo:
        concat_str("a", "b", separator=None)
    assert excinfo.value.__notes__ == ["while processing 'separator'"]
    # concat_str("a", 1): the second input is the literal 1, which the engine refuses as text.
    with pytest.raises(_morvel.MorvelError):
        run(df, concat_str("a", 1).alias("c"))


# --- Depth limits -----------------------------------------------------------------------------


def test_self_nested_and_deeply_nested_inputs_are_refused():
    lf = DF.lazy()
    message = "invalid operation: expression input nests deeper than 1000 levels"
    loop = []
    loop.append(loop)
    coded(lambda: lf.select(loop), message)
    coded(lambda: lf.with_columns(loop), message)
    coded(lambda: lf.filter(loop), message)
    coded(lambda: concat_str(loop), message)
    deep = "a"
    for _ in range(1001):
        deep = [deep]
    coded(lambda: lf.select(deep), message)
    assert values(lf.select(deep[0]).collect()) == {"a": [1, 2, 3]}  # 999 levels pass
    tup = ("a",)
    for _ in range(2000):
        tup = (tup,)
    coded(lambda: lf.select(tup), message)


def test_expression_trees_deeper_than_the_limit_are_refused():
    message = "invalid operation: expression nests deeper than 1000 levels"
    coded(lambda: col("a").and_(*[col("b")] * 200000), message)
    coded(lambda: col("a").or_(*[col("b")] * 1000), message)
    e = col("a")
    for _ in range(999):
        e = e.add(1)
    # A tree at the limit is built, copied, evaluated and freed.
    assert list(run(DF, e).values()) == [[1000, 1001, 1002]]
    coded(lambda: e.add(1), message)
    coded(lambda: e.alias("x"), message)
    coded(lambda: e.not_(), message)
    coded(lambda: col("a").add(e), message)
    coded(lambda: DF.lazy().select(x=e), message)
    coded(lambda: DF.lazy().filter(*[col("a").gt(0)] * 1000), message)
    coded(lambda: concat_str(e, "s"), message)


def test_lazy_plans_deeper_than_the_limit_are_refused():
    lf = DF.lazy()
    for _ in range(999):
        lf = lf.select("a")
    assert values(lf.collect()) == {"a": [1, 2, 3]}
    coded(lambda: lf.filter(col("a").gt(1)), "invalid operation: lazy plan nests deeper than 1000 levels")
    coded(lambda: LazyFrame.concat([lf, DF.lazy()]), "invalid operation: lazy plan nests deeper than 1000 levels")


# --- LazyFrame --------------------------------------------------------------------------------


def test_select_and_with_columns_order_their_expressions():
    lf = DF.lazy()
    got = values(lf.select([col("a"), ("s", [col("b")])], x=col("a").add(1), y="s").collect())
    assert got == {"a": [1, 2, 3], "s": ["x", "b", None], "b": ["b", "x", "y"], "x": [2, 3, 4],
                   "y": ["x", "b", None]}
    got = values(lf.with_columns(col("a").mul(10).alias("a"), z=lit(0)).collect())
    assert got == {"a": [10, 20, 30], "s": ["x", "b", None], "b": ["b", "x", "y"], "z": [0, 0, 0]}
    lf.select()  # builds; the engine refuses a batch of no columns when it runs
    with pytest.raises(_morvel.MorvelError) as excinfo:
        lf.with_columns(col("a").add(1)).collect()
    assert str(excinfo.value) == "invalid operation: with_columns requires alias for non-column expressions"
    # The source plans are untouched and collect twice the same.
    assert values(lf.collect()) == values(lf.collect()) == values(DF)


def test_filter_predicates_and_constraints():
    lf = DF.lazy()
    with pytest.raises(TypeError) as excinfo:
        lf.filter()
    assert str(excinfo.value) == "filter requires at least one predicate"
    assert not hasattr(excinfo.value, "code")
    assert values(lf.filter(a=1).collect())["a"] == [1]
    assert values(lf.filter(col("a").gt(1), col("a").lt(4), b="y").collect())["a"] == [3]
    assert values(lf.filter([col("a").gt(1)], s="b").collect())["a"] == [2]
    with pytest.raises(TypeError, match="lit accepts None, bool, int, float, or str"):
        lf.filter(x=[1])
    with pytest.raises(_morvel.MorvelError) as excinfo:
        lf.filter(missing=1).collect()
    assert excinfo.value.code == "MORVEL-PY999"


def test_collect_options():
    lf = DF.lazy()
    same = lf.collect(type_coercion=True, engine="auto", no_optimization=False, optimizations=None)
    assert values(same) == values(DF)
    cases = [
        ({"engine": "AUTO"}, "non-default collect engine"),
        ({"engine": "streaming"}, "non-default collect engine"),
        ({"foo": 1}, "collect keyword"),
        ({"background": True, "foo": 1}, "background=True"),
        ({"type_coercion": False, "collapse_joins": False}, "type_coercion=False"),
        ({"predicate_pushdown": False}, "predicate_pushdown=False"),
        ({"projection_pushdown": False}, "projection_pushdown=False"),
        ({"simplify_expression": False}, "simplify_expression=False"),
        ({"slice_pushdown": False}, "slice_pushdown=False"),
        ({"comm_subplan_elim": False}, "comm_subplan_elim=False"),
        ({"comm_subexpr_elim": False}, "comm_subexpr_elim=False"),
        ({"cluster_with_columns": False}, "cluster_with_columns=False"),
        ({"collapse_joins": False}, "collapse_joins=False"),
        ({"no_optimization": True, "engine": "x"}, "no_optimization=True"),
        ({"optimizations": {}}, "optimizations"),
    ]
    for kwargs, option in cases:
        refused(lambda: lf.collect(**kwargs), option)
    with pytest.raises(TypeError) as excinfo:
        lf.collect(engine=None)
    assert excinfo.value.__notes__ == ["while processing 'engine'"]
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
        lf.collect(True)


def test_lazy_concat():
    a = DataFrame({"n": [1, 2]}).lazy()
    b = DataFrame({"n": [3]}).lazy()
    assert values(LazyFrame.concat([a, b, a]).collect()) == {"n": [1, 2, 3, 1, 2]}
    assert values(LazyFrame.concat(inputs=(a, b)).collect()) == {"n": [1, 2, 3]}
    for inputs in ([a], []):
        coded(lambda: LazyFrame.concat(inputs),
              "invalid operation: concat requires at least two LazyFrame inputs")
    for bad in ("ab", 5, [a, DataFrame({"n": [1]})]):
        with pytest.raises(TypeError) as excinfo:
            LazyFrame.concat(bad)
        assert excinfo.value.__notes__ == ["while processing 'inputs'"]
    other = DataFrame({"m": [1]}).lazy()
    coded(lambda: LazyFrame.concat([a, b, other]),
          "schema mismatch: concat_schema_mismatch: input 0 != input 2")


def test_module_concat():
    a = DataFrame({"n": [1, 2], "s": ["x", None]})
    b = DataFrame({"n": [3], "s": ["y"]})
    assert values(concat([a, b])) == {"n": [1, 2, 3], "s": ["x", None, "y"]}
    assert values(concat((a,))) == values(a)
    coded(lambda: concat([]), "invalid operation: concat requires at least one DataFrame input")
    refused(lambda: concat([a, b], strict=False), "strict")
    refused(lambda: concat([a, b], strict=True), "strict")
    refused(lambda: concat([a, b], how="horizontal"), "non-vertical concat")
    refused(lambda: concat([a, b], how="Vertical", rechunk=True), "non-vertical concat")
    refused(lambda: concat([a, b], rechunk=True), "rechunk=True")
    refused(lambda: concat([a, b], parallel=False), "parallel=False")
    assert values(concat([a, b], how="vertical", rechunk=False, parallel=True, strict=None))["n"] == [1, 2, 3]
    coded(lambda: concat([a, DataFrame({"n": ["t"], "s": ["y"]})]),
          "schema mismatch: concat_schema_mismatch: input 0 != input 1")
    for bad in ("ab", [a, a.lazy()]):
        with pytest.raises(TypeError) as excinfo:
            concat(bad)
        assert excinfo.value.__notes__ == ["while processing 'items'"]


def test_lazy_constructors_check_their_arguments():
    for call, name in (
        (lambda: LazyFrame.scan_csv(1), "path"),
        (lambda: LazyFrame.scan_parquet(None), "path"),
        (lambda: LazyFrame.from_dataframe(DF.lazy()), "dataframe"),
    ):
        with pytest.raises(TypeError) as excinfo:
            call()
        assert excinfo.value.__notes__ == [f"while processing '{name}'"]
    with pytest.raises(TypeError, match="cannot create 'builtins.LazyFrame' instances"):
        LazyFrame()
    assert values(LazyFrame.from_dataframe(dataframe=DF).collect()) == values(DF)
    # A missing file fails only when the plan runs.
    lf = LazyFrame.scan_parquet("/nonexistent/morvel-missing.parquet")
    with pytest.raises(_morvel.MorvelError) as excinfo:
        lf.collect()
    assert excinfo.value.code == "MORVEL-PY999"


# --- Files beside pyarrow and polars ------------------------------------------------------------


def test_parquet_and_csv_files_read_back_as_the_peers_read_them(tmp_path):
    import polars as pl
    import pyarrow as pa
    import pyarrow.parquet as pq

    n = 5000
    table = pa.table(
        {
            "a": pa.array([i if i % 7 else None for i in range(n)], pa.int64()),
            "s": pa.array([f"s{i % 13}" if i % 5 else None for i in range(n)], pa.utf8()),
        }
    )
    pq_path = str(tmp_path / "t.parquet")
    pq.write_table(table, pq_path, row_group_size=1000)
    csv_path = str(tmp_path / "t.csv")
    pl.from_arrow(table).write_csv(csv_path)

    ours = values(
        LazyFrame.scan_parquet(pq_path).filter(col("a").gt(2500)).select("s", "a").collect()
    )
    theirs = (
        pl.scan_parquet(pq_path).filter(pl.col("a") > 2500).select("s", "a").collect().to_dict(
            as_series=False
        )
    )
    assert ours == theirs
    assert values(LazyFrame.scan_parquet(pq_path).collect()) == pq.read_table(pq_path).to_pydict()

    ours_csv = values(LazyFrame.scan_csv(csv_path).filter(s="s3").select("a").collect())
    theirs_csv = pl.read_csv(csv_path).filter(pl.col("s") == "s3").select("a").to_dict(
        as_series=False
    )
    assert ours_csv == theirs_csv

    # A frame built here, written by pyarrow from our values, reads back equal in both peers.
    df = DataFrame({"k": list(range(100)), "t": [f"v{i}" for i in range(100)]})
    out = str(tmp_path / "ours.parquet")
    pq.write_table(pa.table(values(df)), out)
    assert pq.read_table(out).to_pydict() == values(df) == pl.read_parquet(out).to_dict(
        as_series=False
    )
    assert values(LazyFrame.scan_parquet(out).collect()) == values(df)


def test_every_member_publishes_its_signature():
    import inspect

    classes = [t.DataFrame, t.Series, t.StringNamespace, t.DatetimeNamespace, t.ListNamespace,
               t.Expr, LazyFrame, _morvel.database.LocalScan]
    counts = {}
    for cls in classes:
        methods = [m for m in vars(cls) if not m.startswith("_") and callable(getattr(cls, m))]
        counts[cls.__name__] = len(methods)
        for name in methods:
            member = getattr(cls, name)
            # The interpreter takes "name(...)\n--\n\n" off the docstring as the signature.
            assert member.__text_signature__ is not None, (cls, name)
            inspect.signature(member)
    assert counts == {"DataFrame": 8, "Series": 1, "StringNamespace": 8, "DatetimeNamespace": 6,
                      "ListNamespace": 3, "Expr": 14, "LazyFrame": 9, "LocalScan": 5}
    for fn in (col, lit, concat, concat_str):
        assert fn.__module__ == "types"
        inspect.signature(fn)
    assert str(inspect.signature(t.StringNamespace.strip_chars)) == "(self, /, chars=None, output=None)"
