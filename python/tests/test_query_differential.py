"""Query answers against peers, two ways.

The operator cases: random small tables with NULLs, duplicates, signed zeros, infinities, NaN,
decimals and texts, and random filters, projections, sorts with LIMIT, OFFSET and WITH TIES,
DISTINCT, DISTINCT ON, joins on both join paths and set operations, on a database on disk,
against DuckDB. Where this engine's answer is meant to differ from DuckDB's, the DuckDB query is
written to give this engine's answer: a NaN equals nothing in a join; DISTINCT and the set
operations tell 0.0 from -0.0 (rows compare by their encodings); equal sort keys keep the scan
order; a NaN in a comparison is an error here, so the filters and join conditions leave the NaN
column out.

The random queries (below the operator cases): random schemas and data, random queries of the
whole grammar, checked against DuckDB and sqlite3 and by the engine's own oracles; seeded, a
few seeds here and a long run by hand (scripts/query_differential.py). The differences this
engine means to have are listed once, in INTENDED_DIFFERENCES."""

import collections
import datetime
import decimal
import math
import os
import random
import re
import sqlite3
import sys
from fractions import Fraction

import pytest

import _morvel
from scale import scaled

duckdb = pytest.importorskip("duckdb")

Database = _morvel.database.Database
D = decimal.Decimal

# Column name, SQL type, value pool. `n` is the only column holding NaN.
COLUMNS = [
    ("i", "INTEGER", [-2, -1, 0, 1, 2, 3, 7, None]),
    ("b", "BIGINT", [-5, 0, 1, 2, 3, 10**12, -(10**12), None]),
    ("d", "DOUBLE", [0.0, -0.0, 1.0, -1.5, 2.0, 0.5, 3.0, math.inf, -math.inf, None]),
    ("n", "DOUBLE", [0.0, -0.0, 1.0, 2.0, math.inf, -math.inf, math.nan, None]),
    ("m", "DECIMAL(10,2)", [D("0.00"), D("1.00"), D("-1.50"), D("2.25"), D("2.00"), D("3"), None]),
    ("s", "TEXT", ["", "a", "A", "ab", "b", "Z", "\u00e9", "a ", "1", None]),
    ("e", "DECIMAL(12,3)", [D("0.000"), D("1.000"), D("-1.500"), D("2.250"), D("0.125"), None]),
]
NAMES = [c[0] for c in COLUMNS]
POOLS = {c[0]: c[2] for c in COLUMNS}
FLOATS = {"d", "n"}


def our_literal(v, sql_type):
    if v is None:
        return "NULL"
    if isinstance(v, float):
        if math.isnan(v):
            return "((1e308 * 10) - (1e308 * 10))"
        if math.isinf(v):
            return "(1e308 * 10)" if v > 0 else "(-1e308 * 10)"
        return repr(v)
    if isinstance(v, D):
        return f"CAST('{v}' AS {sql_type})"
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    return str(v)


def make_rows(rng, count):
    return [
        tuple([k + 1] + [rng.choice(POOLS[name]) for name in NAMES]) for k in range(count)
    ]


def load(ours, duck, table, rows):
    cols = ", ".join(f"{name} {t}" for name, t, _ in COLUMNS)
    ours.execute_sql(f"CREATE TABLE {table} (id INTEGER PRIMARY KEY, {cols})")
    duck.execute(f"CREATE TABLE {table} (id INTEGER PRIMARY KEY, {cols.replace('TEXT', 'VARCHAR')})")
    types = ["INTEGER"] + [t for _, t, _ in COLUMNS]
    for start in range(0, len(rows), 50):
        chunk = rows[start : start + 50]
        if not chunk:
            break
        values = ", ".join(
            "(" + ", ".join(our_literal(v, t) for v, t in zip(row, types)) + ")" for row in chunk
        )
        ours.execute_sql(f"INSERT INTO {table} VALUES {values}")
    if rows:
        # One statement: DuckDB's executemany runs a statement per row.
        marks = ", ".join(["(" + ", ".join("?" * len(types)) + ")"] * len(rows))
        duck.execute(f"INSERT INTO {table} VALUES {marks}", [v for row in rows for v in row])


def canon(v):
    """A hashable, comparable form in which equal SQL values of either engine agree."""
    if v is None:
        return (0,)
    if isinstance(v, bool):
        return (1, int(v))
    if isinstance(v, float):
        if math.isnan(v):
            return (3, "nan")
        if math.isinf(v):
            return (2, "inf" if v > 0 else "-inf")
        return (2, Fraction(v))
    if isinstance(v, (int, D)):
        return (2, Fraction(v))
    return (4, v)


def canon_rows(rows):
    return [tuple(canon(v) for v in row) for row in rows]


# --- random query pieces ----------------------------------------------------------------------


def literal_for(rng, col):
    v = rng.choice([x for x in POOLS[col] if x is not None])
    if col in ("m", "e"):
        t = dict((c[0], c[1]) for c in COLUMNS)[col]
        return f"CAST('{v}' AS {t})", f"CAST('{v}' AS {t})"
    if isinstance(v, float):
        if math.isinf(v):
            return our_literal(v, ""), ("'inf'::DOUBLE" if v > 0 else "'-inf'::DOUBLE")
        return repr(v), f"{v!r}::DOUBLE"
    if isinstance(v, str):
        return our_literal(v, ""), our_literal(v, "")
    return str(v), str(v)


def predicate(rng, t, depth=0):
    """A filter as (ours, duckdb) texts over the non-NaN columns of alias `t`."""
    pick = rng.random()
    if depth < 2 and pick < 0.25:
        a, b = predicate(rng, t, depth + 1), predicate(rng, t, depth + 1)
        op = rng.choice(["AND", "OR"])
        return f"({a[0]} {op} {b[0]})", f"({a[1]} {op} {b[1]})"
    if depth < 2 and pick < 0.32:
        a = predicate(rng, t, depth + 1)
        return f"(NOT {a[0]})", f"(NOT {a[1]})"
    col = rng.choice(["i", "b", "d", "m", "s", "e"])
    ref = f"{t}.{col}"
    if pick < 0.42:
        neg = rng.choice(["", "NOT "])
        return f"{ref} IS {neg}NULL", f"{ref} IS {neg}NULL"
    if pick < 0.52 and col != "s":
        lo, hi = literal_for(rng, col), literal_for(rng, col)
        neg = rng.choice(["", "NOT "])
        return (f"{ref} {neg}BETWEEN {lo[0]} AND {hi[0]}", f"{ref} {neg}BETWEEN {lo[1]} AND {hi[1]}")
    if pick < 0.62:
        items = [literal_for(rng, col) for _ in range(rng.randint(1, 3))]
        neg = rng.choice(["", "NOT "])
        return (
            f"{ref} {neg}IN ({', '.join(x[0] for x in items)})",
            f"{ref} {neg}IN ({', '.join(x[1] for x in items)})",
        )
    op = rng.choice(["=", "<>", "<", "<=", ">", ">="])
    if pick < 0.75 and col != "s":
        other = rng.choice([c for c in ("i", "b", "d", "m", "e") if c != col])
        return f"{ref} {op} {t}.{other}", f"{ref} {op} {t}.{other}"
    lit = literal_for(rng, col)
    return f"{ref} {op} {lit[0]}", f"{ref} {op} {lit[1]}"


def projection(rng, t):
    """A projected expression as (ours, duckdb) texts."""
    choices = [
        (f"{t}.i + 1", f"{t}.i + 1"),
        (f"{t}.i * {t}.b", f"{t}.i * {t}.b"),
        (f"-{t}.d", f"-{t}.d"),
        (f"{t}.d * 2", f"{t}.d * 2"),
        (f"{t}.m + 1", f"{t}.m + 1"),
        (f"{t}.m * {t}.i", f"{t}.m * {t}.i"),
        (f"{t}.s || 'x'", f"{t}.s || 'x'"),
        (f"COALESCE({t}.i, {t}.b)", f"COALESCE({t}.i, {t}.b)"),
        (f"CASE WHEN {t}.i > 0 THEN {t}.s ELSE 'neg' END", f"CASE WHEN {t}.i > 0 THEN {t}.s ELSE 'neg' END"),
        (f"abs({t}.b)", f"abs({t}.b)"),
        (f"{t}.i - {t}.b", f"{t}.i - {t}.b"),
        (f"{t}.d + {t}.i", f"{t}.d + {t}.i"),
        (f"{t}.i IS NULL", f"{t}.i IS NULL"),
        (f"{t}.e - {t}.m", f"{t}.e - {t}.m"),
        (f"{t}.m = {t}.e", f"{t}.m = {t}.e"),
        (f"{t}.n IS NULL", f"{t}.n IS NULL"),
    ]
    return rng.choice(choices)


def sort_key(rng, t, with_expr=True):
    if with_expr and rng.random() < 0.2:
        ours, duck = rng.choice(
            [
                (f"{t}.i + {t}.b", f"{t}.i + {t}.b"),
                (f"-{t}.n", f"-{t}.n"),
                (f"{t}.s || {t}.s", f"{t}.s || {t}.s"),
                (f"COALESCE({t}.d, {t}.n)", f"COALESCE({t}.d, {t}.n)"),
            ]
        )
    else:
        col = rng.choice(NAMES)
        ours = duck = f"{t}.{col}"
    direction = rng.choice(["", " ASC", " DESC"])
    nulls = rng.choice(["", "", " NULLS FIRST", " NULLS LAST"])
    return ours + direction + nulls, duck + direction + (nulls or " NULLS LAST")


# --- query kinds: each gives (ours sql, duckdb sql, how to compare) ------------------------------
# how: "bag" compares multisets; ("ordered", None) compares sequences; ("slice", offset, limit,
# ties_width) takes DuckDB's fully ordered rows and cuts them as OFFSET/LIMIT/WITH TIES would.


def q_filter(rng):
    exprs = [projection(rng, "t1") for _ in range(rng.randint(1, 3))]
    where = predicate(rng, "t1")
    ours = ", ".join(f"{e[0]} AS e{k}" for k, e in enumerate(exprs))
    duck = ", ".join(f"{e[1]} AS e{k}" for k, e in enumerate(exprs))
    return (
        f"SELECT t1.id AS id, {ours} FROM t1 WHERE {where[0]}",
        f"SELECT t1.id AS id, {duck} FROM t1 WHERE {where[1]} ORDER BY t1.id",
        ("ordered",),
    )


def q_order(rng):
    keys = [sort_key(rng, "t1") for _ in range(rng.randint(1, 3))]
    where = predicate(rng, "t1") if rng.random() < 0.4 else None
    cols = ", ".join(f"t1.{c} AS {c}" for c in NAMES)
    w_ours = f" WHERE {where[0]}" if where else ""
    w_duck = f" WHERE {where[1]}" if where else ""
    ours = f"SELECT t1.id AS id, {cols} FROM t1{w_ours} ORDER BY {', '.join(k[0] for k in keys)}"
    duck = (
        f"SELECT t1.id AS id, {cols} FROM t1{w_duck} ORDER BY {', '.join(k[1] for k in keys)}, t1.id"
    )
    pick = rng.random()
    if pick < 0.3:
        return ours, duck, ("ordered",)
    limit = rng.randint(0, 8)
    offset = rng.choice([0, 0, 1, 3, 10])
    if pick < 0.65:
        text = f" LIMIT {limit}" + (f" OFFSET {offset}" if offset else "")
        return ours + text, duck, ("slice", offset, limit, 0)
    text = (f" OFFSET {offset} ROWS" if offset else "") + f" FETCH FIRST {limit} ROWS WITH TIES"
    return ours + text, duck, ("slice", offset, limit, len(keys), [k[0] for k in keys])


def distinct_cols(rng, t, count):
    cols = rng.sample(NAMES, count)
    ours = ", ".join(f"{t}.{c}" for c in cols)
    # DuckDB treats -0.0 as 0.0 in DISTINCT; here the encodings differ, so the sign joins the key.
    duck = ", ".join(
        [f"{t}.{c}" for c in cols] + [f"signbit({t}.{c}) AS sb_{c}" for c in cols if c in FLOATS]
    )
    return cols, ours, duck


def q_distinct(rng):
    cols, ours, duck = distinct_cols(rng, "t1", rng.randint(1, 3))
    names = ", ".join(cols)
    return (
        f"SELECT DISTINCT {ours} FROM t1",
        f"SELECT {names} FROM (SELECT DISTINCT {duck} FROM t1)",
        ("bag",),
    )


def q_distinct_on(rng):
    on = rng.sample(NAMES, rng.randint(1, 2))
    # A DISTINCT ON column again after another key is refused (T014), so the rest leave them out.
    rest = [sort_key(rng, "t1", with_expr=False) for _ in range(rng.randint(0, 2))]
    rest = [k for k in rest if k[0].split()[0][3:] not in on]
    on_keys = []
    for c in on:
        direction = rng.choice(["", " DESC"])
        nulls = rng.choice(["", " NULLS FIRST"])
        on_keys.append((f"t1.{c}{direction}{nulls}", f"t1.{c}{direction}{nulls or ' NULLS LAST'}"))
    order_ours = ", ".join([k[0] for k in on_keys] + [k[0] for k in rest])
    order_duck = ", ".join([k[1] for k in on_keys] + [k[1] for k in rest] + ["t1.id"])
    cols = ", ".join(f"t1.{c} AS {c}" for c in NAMES)
    on_ours = ", ".join(f"t1.{c}" for c in on)
    # DuckDB's DISTINCT ON groups -0.0 with 0.0, as this engine's sort does: no sign needed.
    return (
        f"SELECT DISTINCT ON ({on_ours}) t1.id AS id, {cols} FROM t1 ORDER BY {order_ours}",
        f"SELECT DISTINCT ON ({on_ours}) t1.id AS id, {cols} FROM t1 ORDER BY {order_duck}",
        ("ordered",),
    )


JOIN_PAIRS = [
    ("i", "i"), ("i", "b"), ("b", "i"), ("d", "d"), ("i", "d"), ("d", "b"), ("m", "m"),
    ("m", "i"), ("d", "m"), ("s", "s"), ("n", "n"), ("n", "d"), ("b", "b"), ("m", "e"),
    ("e", "m"), ("e", "i"), ("e", "d"), ("id", "id"), ("id", "b"), ("d", "id"),
]


def join_condition(rng):
    left, right = rng.choice(JOIN_PAIRS)
    # NaN = NaN is not TRUE here; DuckDB matches NaNs. (`n` is only ever the left column.)
    nan_guard = " AND NOT isnan(t1.n)" if left == "n" else ""
    pick = rng.random()
    if pick < 0.6:
        eq = f"t1.{left} = t2.{right}" if rng.random() < 0.7 else f"t2.{right} = t1.{left}"
        return eq, f"t1.{left} = t2.{right}{nan_guard}"
    if "n" in (left, right):
        left, right = "i", "b"
    if pick < 0.75:
        op = rng.choice(["<", "<=", "<>", ">"])
        return f"t1.{left} {op} t2.{right}", f"t1.{left} {op} t2.{right}"
    if pick < 0.9:
        extra = predicate(rng, "t2")
        return (f"t1.{left} = t2.{right} AND {extra[0]}", f"t1.{left} = t2.{right} AND {extra[1]}")
    return (
        f"(t1.{left} = t2.{right} OR t1.i = t2.b)",
        f"(t1.{left} = t2.{right} OR t1.i = t2.b)",
    )


def q_join(rng):
    kind = rng.choice(["JOIN", "INNER JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "FULL OUTER JOIN"])
    cond = join_condition(rng)
    cols = "t1.id AS l_id, t2.id AS r_id, t1.i AS li, t2.s AS rs, t1.d AS ld, t2.m AS rm"
    where = ""
    where_duck = ""
    if rng.random() < 0.2:
        w = predicate(rng, "t1")
        where, where_duck = f" WHERE ({w[0]} OR t1.id IS NULL)", f" WHERE ({w[1]} OR t1.id IS NULL)"
    ours = f"SELECT {cols} FROM t1 {kind} t2 ON {cond[0]}{where}"
    duck = f"SELECT {cols} FROM t1 {kind} t2 ON {cond[1]}{where_duck}"
    pick = rng.random()
    if pick < 0.5:
        # The join's own order: left rows in order with their matches in right order, then the
        # right rows that matched nothing.
        return ours, duck + " ORDER BY l_id NULLS LAST, r_id", ("ordered",)
    if pick < 0.8:
        keys = [rng.choice(["li", "rs", "ld", "rm", "l_id", "r_id"]) for _ in range(rng.randint(1, 2))]
        keys = [k + rng.choice(["", " DESC", " DESC NULLS FIRST", " NULLS FIRST"]) for k in keys]
        dkeys = [k if "NULLS" in k else k + " NULLS LAST" for k in keys]
        limit = rng.randint(0, 10)
        return (
            f"{ours} ORDER BY {', '.join(keys)} LIMIT {limit}",
            f"{duck} ORDER BY {', '.join(dkeys)}, l_id NULLS LAST, r_id",
            ("slice", 0, limit, 0),
        )
    return ours, duck, ("bag",)


def q_setop(rng):
    op = rng.choice(["UNION", "INTERSECT", "EXCEPT"]) + rng.choice(["", " ALL"])
    cols = rng.sample(NAMES, rng.randint(1, 2))
    ours_cols = ", ".join(cols)
    duck_cols = ", ".join(cols + [f"signbit({c}) AS sb_{c}" for c in cols if c in FLOATS])
    sides = []
    for t in ("t1", "t2"):
        if rng.random() < 0.4:
            w = predicate(rng, t)
            sides.append((f" WHERE {w[0]}", f" WHERE {w[1]}"))
        else:
            sides.append(("", ""))
    ours = f"SELECT {ours_cols} FROM t1 AS t1{sides[0][0]} {op} SELECT {ours_cols} FROM t2 AS t2{sides[1][0]}"
    duck = f"SELECT {duck_cols} FROM t1{sides[0][1]} {op} SELECT {duck_cols} FROM t2{sides[1][1]}"
    if rng.random() < 0.4:
        op2 = rng.choice(["UNION", "INTERSECT", "EXCEPT"]) + rng.choice(["", " ALL"])
        w = predicate(rng, "t1")
        third = f"SELECT {ours_cols} FROM t1 AS t1 WHERE {w[0]}"
        third_duck = f"SELECT {duck_cols} FROM t1 WHERE {w[1]}"
        if rng.random() < 0.5:
            ours, duck = f"{ours} {op2} {third}", f"{duck} {op2} {third_duck}"
        else:
            # Operands are never parenthesised here: the inner chain goes into a derived table.
            ours = f"{third} {op2} SELECT {ours_cols} FROM ({ours}) AS y"
            duck = f"{third_duck} {op2} SELECT {duck_cols} FROM ({duck}) AS y"
    duck = f"SELECT {', '.join(cols)} FROM ({duck})"
    if rng.random() < 0.4:
        keys = [c + rng.choice(["", " DESC", " NULLS FIRST"]) for c in cols]
        dkeys = [k if "NULLS" in k else k + " NULLS LAST" for k in keys]
        limit = rng.randint(0, 6)
        return (
            f"{ours} ORDER BY {', '.join(keys)} LIMIT {limit}",
            f"{duck} ORDER BY {', '.join(dkeys)}",
            ("keys", limit),
        )
    return ours, duck, ("bag",)


def q_scan_limit(rng):
    limit, offset = rng.randint(0, 5), rng.choice([0, 2, 30])
    where = predicate(rng, "t1") if rng.random() < 0.5 else ("TRUE", "TRUE")
    return (
        f"SELECT id, s, d FROM t1 WHERE {where[0]} LIMIT {limit} OFFSET {offset}",
        f"SELECT id, s, d FROM t1 WHERE {where[1]} ORDER BY id",
        ("slice", offset, limit, 0),
    )


def q_derived(rng):
    """A sorted, limited subquery under a filter and a DISTINCT."""
    key = sort_key(rng, "t1", with_expr=False)
    limit = rng.randint(1, 20)
    return (
        f"SELECT DISTINCT x.i, x.s FROM (SELECT t1.i AS i, t1.s AS s FROM t1 ORDER BY {key[0]} "
        f"LIMIT {limit}) AS x WHERE x.i IS NOT NULL OR x.s IS NULL",
        f"SELECT DISTINCT x.i, x.s FROM (SELECT t1.i AS i, t1.s AS s FROM t1 ORDER BY {key[1]}, t1.id "
        f"LIMIT {limit}) AS x WHERE x.i IS NOT NULL OR x.s IS NULL",
        ("bag",),
    )


KINDS = [
    q_filter, q_order, q_order, q_distinct, q_distinct_on, q_join, q_join, q_setop, q_setop,
    q_scan_limit, q_derived,
]


def check(ours_rows, duck_rows, how):
    got = canon_rows(ours_rows)
    want = canon_rows(duck_rows)
    if how[0] == "bag":
        return collections.Counter(got) == collections.Counter(want), want
    if how[0] == "ordered":
        return got == want, want
    if how[0] == "keys":
        # Every output column is a sort key: the first rows of DuckDB's order, as a sequence.
        return got == want[: how[1]], want[: how[1]]
    # ("slice", offset, limit, 0): DuckDB's complete order cut as OFFSET and LIMIT cut it.
    _, offset, limit, _ = how
    cut = want[offset : offset + limit]
    return got == cut, cut


def run_case(ours, duck, rng):
    kind = rng.choice(KINDS)
    ours_sql, duck_sql, how = kind(rng)
    try:
        got = ours.execute_sql(ours_sql)
    except _morvel.MorvelError as e:
        return ours_sql, duck_sql, f"ours failed: {e}"
    try:
        rel = duck.execute(duck_sql)
        names = [c[0] for c in rel.description]
        want_rows = rel.fetchall()
    except duckdb.Error as e:
        return ours_sql, duck_sql, f"duckdb failed: {e}"
    got_rows = [tuple(r.values()) for r in got]
    if how[0] == "slice" and how[3]:
        # WITH TIES: DuckDB lists every row in order; extend the cut with the rows whose tie
        # keys equal those of the cut's last row, read back from DuckDB by position.
        return check_ties(ours_sql, duck_sql, got_rows, want_rows, how, duck)
    ok, want = check(got_rows, want_rows, how)
    if not ok:
        return ours_sql, duck_sql, f"got {got_rows}\nwant {want_rows if how[0] != 'slice' else 'cut'} {want}"
    return None


def check_ties(ours_sql, duck_sql, got_rows, want_rows, how, duck):
    _, offset, limit, _, _keys = how
    ids = [r[0] for r in want_rows]
    # The tie keys of each row, as DuckDB evaluates them, in its order.
    key_sql = duck_sql.replace("SELECT t1.id AS id,", "SELECT t1.id AS id, ROW(__KEYS__) AS k,", 1)
    order_part = duck_sql.rsplit(" ORDER BY ", 1)[1]
    key_exprs = [
        k.replace(" ASC", "").replace(" DESC", "").replace(" NULLS FIRST", "").replace(" NULLS LAST", "")
        for k in order_part.split(", ")[:-1]
    ]
    rel = duck.execute(key_sql.replace("__KEYS__", ", ".join(key_exprs)))
    key_of = {r[0]: canon_rows([tuple(r[1].values()) if isinstance(r[1], dict) else tuple(r[1])])[0] for r in rel.fetchall()}
    cut = list(range(offset, min(offset + limit, len(ids))))
    if cut:
        last = key_of[ids[cut[-1]]]
        k = cut[-1] + 1
        while k < len(ids) and key_of[ids[k]] == last:
            cut.append(k)
            k += 1
    want = canon_rows([want_rows[k] for k in cut])
    if canon_rows(got_rows) != want:
        return ours_sql, duck_sql, f"got {got_rows}\nwant {[want_rows[k] for k in cut]}"
    return None


# Table sizes (t1, t2) by seed: both filled, an empty right side, a one-row left side, equal.
SIZES = [(40, 60), (60, 0), (1, 40), (25, 25)]


def run(seed, queries, tmp):
    rng = random.Random(seed)
    ours = Database.open(os.path.join(tmp, f"diff{seed}.morvel"))
    duck = duckdb.connect()
    failures = []
    try:
        sizes = SIZES[seed % len(SIZES)] if seed < len(SIZES) else (rng.randint(0, 300), rng.randint(0, 300))
        load(ours, duck, "t1", make_rows(rng, sizes[0]))
        load(ours, duck, "t2", make_rows(rng, sizes[1]))
        for _ in range(queries):
            bad = run_case(ours, duck, rng)
            if bad:
                failures.append(bad)
    finally:
        ours.close()
        duck.close()
    return failures


@pytest.mark.parametrize("seed", range(len(SIZES)))
def test_query_operators_agree_with_duckdb(seed, tmp_path):
    failures = run(seed, scaled(50), str(tmp_path))
    assert not failures, "\n\n".join("\n".join(f) for f in failures[:3])


# --- random schemas, random queries: DuckDB, sqlite3 and the engine's own oracles --------------
#
# Every seed makes 2 to 4 tables of random column kinds (NULLs, duplicates, signed zeros,
# infinity, integers past 2^53, texts that differ in case, dates before 1970; primary keys,
# UNIQUE columns, indexes; in memory or on disk), then random queries. Each query is written
# once per dialect: ours, DuckDB's and sqlite3's (None where sqlite3's dialect has no form of
# it). A query is checked by
#   (a) the peers: the rows as a multiset, or as a sequence when ORDER BY orders every output
#       column; a peer that refuses the query proves nothing;
#   (b) the engine itself: Ternary Logic Partitioning (the rows of WHERE p, WHERE NOT p and
#       WHERE p IS NULL together are the rows without WHERE; likewise for DISTINCT, MIN, MAX and
#       COUNT) and NoREC (count(*) under WHERE p equals the count of rows whose p IS TRUE);
#   (c) the kinds: each value is of its column's declared type, as a view over the query
#       declares it in information_schema, and the view gives the same rows.
# The differences this engine means to have are listed once, in INTENDED_DIFFERENCES; the
# generator writes around each of them as that list says.

INTENDED_DIFFERENCES = {
    "signed zero": "DISTINCT, GROUP BY, the set operations and aggregates with DISTINCT tell 0.0 "
    "from -0.0 (values compare by their encodings); keys of those clauses are drawn from columns "
    "holding no -0.0",
    "NaN": "a NaN in a comparison is an error here; no data or expression makes a NaN (no "
    "infinity is subtracted from another or negated)",
    "sum overflow": "sum of BIGINT is a BIGINT and fails past 2^63, where DuckDB sums into 128 "
    "bits; the data keep sums in range",
    "sqlite3 numeric comparison": "sqlite3 compares an integer with a float exactly; here both "
    "are compared as 64-bit floats (as in DuckDB), so sqlite3 gets no BIGINT-to-DOUBLE "
    "comparison",
    "sqlite3 LIKE": "sqlite3's LIKE ignores ASCII case; sqlite3 gets no LIKE",
    "sqlite3 types": "sqlite3 stores DECIMAL as a float, BOOLEAN as 0 or 1 and DATE as text; "
    "values are compared as numbers or text, floats within a relative 1e-9",
    "DuckDB literals": "a literal such as 2.5 is DECIMAL in DuckDB and DOUBLE here; DuckDB gets "
    "CAST(2.5 AS DOUBLE)",
    "integer division": "no '/' is generated: DuckDB divides integers into a DOUBLE",
    "grouping sets": "sqlite3 has no ROLLUP, GROUPING SETS, INTERSECT ALL or EXCEPT ALL",
    "DuckDB 128-bit sums": "DuckDB's sum of BIGINT (a HUGEINT) compared with a DECIMAL answers "
    "FALSE for some positive sums; HAVING compares such sums with INTEGER literals",
    "float sort keys": "a sum or average of floats differs in its last digits by summing order, "
    "so no ORDER BY key is one (the values themselves compare within a relative 1e-9)",
}

KIND_POOLS = {
    "INTEGER": [-3, -1, 0, 1, 2, 3, 7, 42],
    "BIGINT": [-5, 0, 1, 2, 10**12, -(10**12), 2**53, 2**53 + 1, -(2**53 + 1)],
    "DOUBLE": [0.0, -0.0, 1.0, -1.5, 2.5, 0.1, 3.0, 2.0**53, math.inf, 1e300],
    "DECIMAL(10,2)": [D("0.00"), D("1.00"), D("-1.50"), D("2.25"), D("3.10"), D("-0.01"), D("7.00")],
    "TEXT": ["", "a", "A", "ab", "Ab", "b", "B", "Z", "\u00e9", "a ", "1"],
    "BOOLEAN": [True, False],
    "DATE": [
        datetime.date(1969, 12, 31),
        datetime.date(1970, 1, 1),
        datetime.date(1900, 2, 28),
        datetime.date(2000, 2, 29),
        datetime.date(2024, 5, 1),
        datetime.date(1812, 6, 24),
    ],
}
NUMERIC = ("INTEGER", "BIGINT", "DOUBLE", "DECIMAL(10,2)")
DUCK_TYPE = {"TEXT": "VARCHAR"}


def comparable(a, b):
    return a == b or (a in NUMERIC and b in NUMERIC)


class Col:
    """One column of a table: its kind, and whether its data hold a -0.0."""

    def __init__(self, name, kind):
        self.name, self.kind, self.neg_zero, self.unique = name, kind, False, False
        # DOUBLE values of 2^53 and 1e300 beside small ones: a sum of them loses digits by
        # summing order, so sums and averages take no such column.
        self.big = False


class Table:
    def __init__(self, name, cols, rows):
        self.name, self.cols, self.rows = name, cols, rows


class Q:
    """One expression or query written in each dialect (lite None: sqlite3 has none), with its
    result kind and whether it may be a -0.0."""

    def __init__(self, o, d, l, kind=None, zero=False):
        self.o, self.d, self.l, self.kind, self.zero = o, d, l, kind, zero

    @staticmethod
    def same(text, kind=None, zero=False, lite=True):
        return Q(text, text, text if lite else None, kind, zero)

    def map(self, fn, kind=None, zero=None, lite=True):
        return Q(
            fn(self.o, "o"),
            fn(self.d, "d"),
            fn(self.l, "l") if (lite and self.l is not None) else None,
            self.kind if kind is None else kind,
            self.zero if zero is None else zero,
        )

    @staticmethod
    def join(parts, fn, kind=None, zero=False, lite=True):
        lite = lite and all(p.l is not None for p in parts)
        return Q(
            fn([p.o for p in parts], "o"),
            fn([p.d for p in parts], "d"),
            fn([p.l for p in parts], "l") if lite else None,
            kind,
            zero,
        )


def value_sql(v, kind, dialect):
    if v is None:
        return "NULL"
    if kind == "BOOLEAN":
        return "TRUE" if v else "FALSE"
    if kind == "DOUBLE":
        if math.isinf(v):
            return {"o": "(1e308 * 10)", "d": "CAST('inf' AS DOUBLE)", "l": "1e999"}[dialect]
        text = repr(v)
        return {"o": text, "d": f"CAST({text} AS DOUBLE)", "l": text}[dialect]
    if kind.startswith("DECIMAL"):
        return str(v) if dialect == "l" else f"CAST('{v}' AS {kind})"
    if kind == "DATE":
        return f"'{v.isoformat()}'" if dialect == "l" else f"DATE '{v.isoformat()}'"
    if kind == "TEXT":
        return "'" + v.replace("'", "''") + "'"
    return str(v)


def literal(rng, kind):
    v = rng.choice(KIND_POOLS[kind])
    return Q(*(value_sql(v, kind, x) for x in "odl"), kind=kind, zero=kind == "DOUBLE" and v == 0)


def make_schema(rng):
    tables = []
    kinds = list(KIND_POOLS)
    for t in range(rng.randint(2, 4)):
        cols = [Col(f"c{k}", rng.choice(kinds)) for k in range(rng.randint(2, 5))]
        # Numbers often enough that joins and aggregates find something.
        if not any(c.kind in NUMERIC for c in cols):
            cols[0].kind = rng.choice(NUMERIC)
        for c in cols:
            c.neg_zero = c.kind == "DOUBLE" and rng.random() < 0.5
            c.big = c.kind == "DOUBLE" and rng.random() < 0.5
        n = rng.choice([0, 1, 5, 20, 40, 80]) if t else rng.choice([5, 20, 40, 80])
        rows = []
        for k in range(n):
            row = [k * 3 + 1]
            for c in cols:
                pool = [
                    v for v in KIND_POOLS[c.kind]
                    if not (c.kind == "DOUBLE" and v == 0 and not c.neg_zero and math.copysign(1, v) < 0)
                    and not (c.kind == "DOUBLE" and not c.big and v in (2.0**53, 1e300))
                ]
                row.append(None if rng.random() < 0.15 else rng.choice(pool))
            rows.append(row)
        # A UNIQUE column holds distinct values (NULLs aside): its kind's values numbered.
        u = rng.choice(cols)
        if u.kind in ("INTEGER", "BIGINT") and rng.random() < 0.4:
            u.unique = True
            for k, row in enumerate(rows):
                row[cols.index(u) + 1] = None if k % 7 == 3 else k * 11 - 40
        tables.append(Table(f"t{t}", cols, rows))
    return tables


def schema_statements(tables, rng):
    """(ours, duck, lite) statement lists that create and fill the tables."""
    out = {"o": [], "d": [], "l": []}
    for t in tables:
        for x in "odl":
            cols = ", ".join(
                f"{c.name} {DUCK_TYPE.get(c.kind, c.kind) if x == 'd' else c.kind}"
                + (" UNIQUE" if c.unique else "")
                for c in t.cols
            )
            out[x].append(f"CREATE TABLE {t.name} (id INTEGER PRIMARY KEY, {cols})")
        for start in range(0, len(t.rows), 40):
            chunk = t.rows[start : start + 40]
            for x in "odl":
                values = ", ".join(
                    "("
                    + ", ".join(
                        [str(r[0])] + [value_sql(v, c.kind, x) for v, c in zip(r[1:], t.cols)]
                    )
                    + ")"
                    for r in chunk
                )
                out[x].append(f"INSERT INTO {t.name} VALUES {values}")
        if rng.random() < 0.5:
            c = rng.choice(t.cols)
            for x in "odl":
                out[x].append(f"CREATE INDEX {t.name}_{c.name}_idx ON {t.name} ({c.name})")
    return out


# --- expressions over a scope: a list of (alias, Col) ------------------------------------------


def col_ref(alias, c):
    return Q.same(f"{alias}.{c.name}", c.kind, zero=c.neg_zero)


def pick_col(rng, scope, kinds=None, zero_free=False, summable=False):
    cands = [
        (a, c) for a, c in scope
        if (kinds is None or c.kind in kinds) and not (zero_free and c.neg_zero)
        and not (summable and c.big)
    ]
    return rng.choice(cands) if cands else None


def scalar(rng, scope, depth=0, kinds=None, zero_free=False, summable=False):
    """A value expression of one of `kinds` (any kind when None); `summable`: no column of
    large doubles, whose sums depend on the order of summing."""
    ac = pick_col(rng, scope, kinds, zero_free, summable)
    if ac is None:
        return literal(rng, rng.choice(kinds or list(KIND_POOLS)))
    base = col_ref(*ac)
    kind = base.kind
    pick = rng.random()
    if depth > 1 or pick < 0.45:
        return base
    if kind in ("INTEGER", "BIGINT", "DECIMAL(10,2)"):
        if pick < 0.6:
            other = scalar(rng, scope, depth + 1, ("INTEGER", "DECIMAL(10,2)"), zero_free, summable)
            op = rng.choice(["+", "-"])
            out_kind = "DECIMAL(10,2)" if "DECIMAL(10,2)" in (kind, other.kind) else (
                "BIGINT" if "BIGINT" in (kind, other.kind) else "INTEGER")
            return Q.join([base, other], lambda p, x: f"({p[0]} {op} {p[1]})", out_kind, other.zero)
        if pick < 0.7:
            k = rng.choice([2, 3, -1])
            return base.map(lambda t, x: f"({t} * {k})")
        if pick < 0.8:
            return base.map(lambda t, x: f"abs({t})")
        if pick < 0.9:
            lit = literal(rng, kind)
            return Q.join([base, lit], lambda p, x: f"COALESCE({p[0]}, {p[1]})", kind)
        p = condition(rng, scope, depth + 1)
        other = scalar(rng, scope, depth + 1, (kind,), zero_free, summable)
        return Q.join([p, base, other], lambda q, x: f"CASE WHEN {q[0]} THEN {q[1]} ELSE {q[2]} END", kind, base.zero or other.zero)
    if kind == "DOUBLE":
        # Infinity is never negated or subtracted: no NaN.
        if pick < 0.65:
            other = scalar(rng, scope, depth + 1, ("INTEGER",), zero_free, summable)
            return Q.join([base, other], lambda p, x: f"({p[0]} + {p[1]})", "DOUBLE", base.zero)
        if pick < 0.8:
            return base.map(lambda t, x: f"({t} * 2)")
        return base.map(lambda t, x: f"abs({t})", zero=False)
    if kind == "TEXT":
        if pick < 0.65:
            other = scalar(rng, scope, depth + 1, ("TEXT",))
            return Q.join([base, other], lambda p, x: f"({p[0]} || {p[1]})", "TEXT")
        if pick < 0.8:
            # sqlite3 folds ASCII letters only.
            fn = rng.choice(["lower", "upper"])
            return base.map(lambda t, x: f"{fn}({t})", lite=False)
        return Q.join([base, literal(rng, "TEXT")], lambda p, x: f"COALESCE({p[0]}, {p[1]})", "TEXT")
    return base


def condition(rng, scope, depth=0, allow_sub=None):
    pick = rng.random()
    if depth < 2 and pick < 0.2:
        a, b = condition(rng, scope, depth + 1, allow_sub), condition(rng, scope, depth + 1, allow_sub)
        op = rng.choice(["AND", "OR"])
        return Q.join([a, b], lambda p, x: f"({p[0]} {op} {p[1]})", "BOOLEAN")
    if depth < 2 and pick < 0.27:
        a = condition(rng, scope, depth + 1, allow_sub)
        return a.map(lambda t, x: f"(NOT {t})")
    if allow_sub and depth < 2 and pick < 0.35:
        return allow_sub(rng, scope)
    ac = pick_col(rng, scope)
    if ac is None:
        return Q.same("TRUE", "BOOLEAN")
    a = scalar(rng, scope, depth + 1, (ac[1].kind,)) if ac[1].kind != "BOOLEAN" else col_ref(*ac)
    kind = a.kind
    if pick < 0.42:
        neg = rng.choice(["", "NOT "])
        return a.map(lambda t, x: f"({t} IS {neg}NULL)", "BOOLEAN")
    if kind == "BOOLEAN":
        if pick < 0.6:
            return a.map(lambda t, x: f"{t}", "BOOLEAN")
        lit = literal(rng, "BOOLEAN")
        return Q.join([a, lit], lambda p, x: f"({p[0]} = {p[1]})", "BOOLEAN")
    if pick < 0.5 and kind != "BOOLEAN":
        lo, hi = literal(rng, kind), literal(rng, kind)
        neg = rng.choice(["", "NOT "])
        return Q.join([a, lo, hi], lambda p, x: f"({p[0]} {neg}BETWEEN {p[1]} AND {p[2]})", "BOOLEAN")
    if pick < 0.58:
        items = [literal(rng, kind) for _ in range(rng.randint(1, 3))]
        neg = rng.choice(["", "NOT "])
        return Q.join([a] + items, lambda p, x: f"({p[0]} {neg}IN ({', '.join(p[1:])}))", "BOOLEAN")
    if pick < 0.63 and kind == "TEXT":
        pat = rng.choice(["a%", "%b", "_", "%", "A_%", ""])
        return Q(f"({a.o} LIKE '{pat}')", f"({a.d} LIKE '{pat}')", None, "BOOLEAN")
    if pick < 0.68:
        lit = literal(rng, kind)
        neg = rng.choice(["", "NOT "])
        return Q(f"({a.o} IS {neg}DISTINCT FROM {lit.o})", f"({a.d} IS {neg}DISTINCT FROM {lit.d})",
                 None if a.l is None or lit.l is None else f"({a.l} {'IS' if neg else 'IS NOT'} {lit.l})", "BOOLEAN")
    op = rng.choice(["=", "<>", "<", "<=", ">", ">="])
    if pick < 0.82:
        other_ac = pick_col(rng, scope, [k for k in KIND_POOLS if comparable(kind, k)])
        b = col_ref(*other_ac) if other_ac else literal(rng, kind)
    else:
        lit_kind = rng.choice([k for k in NUMERIC]) if kind in NUMERIC else kind
        b = literal(rng, lit_kind)
    lite = not ({a.kind, b.kind} >= {"BIGINT", "DOUBLE"})
    return Q.join([a, b], lambda p, x: f"({p[0]} {op} {p[1]})", "BOOLEAN", lite=lite)


# --- FROM clauses ------------------------------------------------------------------------------


def from_clause(rng, tables, max_tables=3):
    """(Q of the FROM text, scope, whether an outer join may leave NULL rows)."""
    n = 1 if rng.random() < 0.45 else rng.randint(2, max_tables)
    picked = [rng.choice(tables) for _ in range(n)]
    scope = [(f"a0", c) for c in picked[0].cols] + [("a0", Col("id", "INTEGER"))]
    text = Q.same(f"{picked[0].name} AS a0")
    for k, t in enumerate(picked[1:], start=1):
        alias = f"a{k}"
        right = [(alias, c) for c in t.cols] + [(alias, Col("id", "INTEGER"))]
        kind = rng.choice(["JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "CROSS JOIN", ",", "JOIN", "LEFT JOIN"])
        if kind == "," and k != len(picked) - 1:
            # A comma binds looser than JOIN: a later ON could not see the tables before it.
            kind = "CROSS JOIN"
        if kind in ("CROSS JOIN", ","):
            text = text.map(lambda s, x: f"{s}{' ' if kind != ',' else ''}{kind} {t.name} AS {alias}")
        else:
            pairs = [(l, r) for l in scope for r in right if comparable(l[1].kind, r[1].kind)]
            l, r = rng.choice(pairs)
            lite = not ({l[1].kind, r[1].kind} >= {"BIGINT", "DOUBLE"})
            cond = Q.same(f"{l[0]}.{l[1].name} = {r[0]}.{r[1].name}", lite=lite)
            if rng.random() < 0.3:
                extra = condition(rng, scope + right, 1)
                cond = Q.join([cond, extra], lambda p, x: f"{p[0]} AND {p[1]}")
            elif rng.random() < 0.1:
                cond = Q.same(f"{l[0]}.{l[1].name} < {r[0]}.{r[1].name}", lite=lite)
            text = Q.join([text, cond], lambda p, x: f"{p[0]} {kind} {t.name} AS {alias} ON {p[1]}")
        scope = scope + right
    return text, scope


# --- queries -----------------------------------------------------------------------------------


def order_suffix(rng, n_out, keys=()):
    """ORDER BY the given keys, then every output column by ordinal: a total order of the rows."""
    items = list(keys)
    for k in rng.sample(range(1, n_out + 1), n_out):
        items.append(Q.same(str(k)))
    parts = []
    for it in items:
        direction = rng.choice(["", " DESC"])
        nulls = rng.choice([" NULLS FIRST", " NULLS LAST"])
        parts.append(it.map(lambda t, x: f"{t}{direction}{nulls}"))
    return Q.join(parts, lambda p, x: " ORDER BY " + ", ".join(p))


def limit_suffix(rng):
    if rng.random() < 0.5:
        return ""
    off = rng.choice([0, 0, 1, 3])
    return f" LIMIT {rng.randint(0, 10)}" + (f" OFFSET {off}" if off else "")


def select_list(items):
    return Q.join(items, lambda p, x: ", ".join(f"{e} AS o{k}" for k, e in enumerate(p)))


def exists_sub(tables):
    def make(rng, scope):
        t = rng.choice(tables)
        inner = [("s", c) for c in t.cols]
        pairs = [(o, i) for o in scope for i in inner if comparable(o[1].kind, i[1].kind)]
        if not pairs:
            return Q.same("TRUE", "BOOLEAN")
        o, i = rng.choice(pairs)
        lite = not ({o[1].kind, i[1].kind} >= {"BIGINT", "DOUBLE"})
        if rng.random() < 0.5:
            neg = rng.choice(["", "NOT "])
            return Q.same(f"({neg}EXISTS (SELECT 1 FROM {t.name} AS s WHERE s.{i[1].name} = {o[0]}.{o[1].name}))", "BOOLEAN", lite=lite)
        if o[1].kind != i[1].kind and not lite:
            return Q.same("TRUE", "BOOLEAN")
        return Q.same(f"({o[0]}.{o[1].name} IN (SELECT s.{i[1].name} FROM {t.name} AS s))", "BOOLEAN", lite=lite)
    return make


def q_plain(rng, tables):
    frm, scope = from_clause(rng, tables)
    distinct = rng.random() < 0.25
    items = [scalar(rng, scope, zero_free=distinct) for _ in range(rng.randint(1, 3))]
    if distinct:
        items = [e for e in items if not e.zero] or [Q.same("1", "INTEGER")]
    where = condition(rng, scope, allow_sub=exists_sub(tables)) if rng.random() < 0.7 else None
    head = "SELECT DISTINCT " if distinct else "SELECT "
    parts = [select_list(items), frm]
    text = lambda p, x: f"{head}{p[0]} FROM {p[1]}" + (f" WHERE {p[2]}" if where else "")
    if where:
        parts.append(where)
    q = Q.join(parts, text)
    q.width = len(items)
    if rng.random() < 0.4:
        o = order_suffix(rng, len(items))
        lim = limit_suffix(rng)
        q = Q.join([q, o], lambda p, x: p[0] + p[1] + lim)
        q.width = len(items)
        return q, "ordered"
    return q, "bag"


AGGS = ["count", "sum", "min", "max", "avg", "count_star"]


def aggregate(rng, scope, zero_free):
    f = rng.choice(AGGS)
    if f == "count_star":
        base = Q.same("count(*)", "BIGINT")
    else:
        kinds = NUMERIC if f in ("sum", "avg") else None
        if f in ("min", "max"):
            kinds = ("INTEGER", "BIGINT", "DOUBLE", "DECIMAL(10,2)", "TEXT", "DATE")
        arg = scalar(rng, scope, 1, kinds, zero_free, summable=f in ("sum", "avg"))
        if arg.kind not in (kinds or KIND_POOLS):
            arg = Q.same("1", "INTEGER")
        # DISTINCT inside an aggregate tells -0.0 from 0.0 too.
        dist = "DISTINCT " if rng.random() < 0.2 and f != "avg" and not arg.zero else ""
        kind = {"count": "BIGINT", "avg": "DOUBLE"}.get(f, arg.kind)
        base = arg.map(lambda t, x: f"{f}({dist}{t})", kind, zero=arg.zero and f in ("min", "max", "sum"))
    if rng.random() < 0.15:
        p = condition(rng, scope, 1)
        base = Q.join([base, p], lambda q, x: f"{q[0]} FILTER (WHERE {q[1]})", base.kind, base.zero)
    return base


def q_grouped(rng, tables):
    frm, scope = from_clause(rng, tables)
    distinct = rng.random() < 0.3
    group_cols = [ac for ac in scope if not ac[1].neg_zero]
    keys = rng.sample(group_cols, min(len(group_cols), rng.randint(0, 2)))
    key_q = [col_ref(*k) for k in keys]
    aggs = [aggregate(rng, scope, distinct) for _ in range(rng.randint(1, 3))]
    if rng.random() < 0.2 and aggs:
        aggs.append(aggs[0])  # a repeated aggregate
    items = []
    for e in key_q + aggs:
        pick = rng.random()
        if e.kind in ("INTEGER", "BIGINT", "DECIMAL(10,2)") and pick < 0.2:
            e = e.map(lambda t, x: f"({t} + 1)")
        elif e.kind in ("INTEGER", "BIGINT") and pick < 0.3:
            e = e.map(lambda t, x: f"(-{t})")
        items.append(e)
    rng.shuffle(items)
    if distinct:
        items = [e for e in items if not e.zero] or [Q.same("count(*)", "BIGINT")]
    where = condition(rng, scope) if rng.random() < 0.4 else None
    having = None
    if rng.random() < 0.35:
        agg = aggregate(rng, scope, False)
        if agg.kind in NUMERIC:
            lit_kinds = ("INTEGER",) if agg.kind == "BIGINT" else ("INTEGER", "DECIMAL(10,2)")
            lit = literal(rng, rng.choice(lit_kinds))
            op = rng.choice([">", "<", ">=", "=", "<>"])
            # sqlite3 sums BIGINT exactly too, and decides where DuckDB's 128-bit sum errs.
            lite = not (agg.kind == "BIGINT" and lit.kind != "INTEGER")
            having = Q.join([agg, lit], lambda p, x: f"{p[0]} {op} {p[1]}", lite=lite)
        else:
            having = agg.map(lambda t, x: f"{t} IS NOT NULL")
    group = ""
    lite_group = True
    if keys:
        names = [f"{a}.{c.name}" for a, c in keys]
        form = rng.random()
        if form < 0.1 and len(names) >= 1:
            group = f" GROUP BY ROLLUP({', '.join(names)})"
            lite_group = False
        elif form < 0.15 and len(names) == 2:
            group = f" GROUP BY GROUPING SETS (({names[0]}), ({names[0]}, {names[1]}), ())"
            lite_group = False
        else:
            group = " GROUP BY " + ", ".join(names)
    head = "SELECT DISTINCT " if distinct else "SELECT "
    parts = [select_list(items), frm] + ([where] if where else []) + ([having] if having else [])

    def text(p, x):
        out = f"{head}{p[0]} FROM {p[1]}"
        k = 2
        if where:
            out += f" WHERE {p[k]}"
            k += 1
        out += group
        if having:
            out += f" HAVING {p[k]}"
        return out

    q = Q.join(parts, text)
    if not lite_group:
        q.l = None
    # A sum or average of floats differs in its last digits by summing order: rows ordered by
    # one are compared as a bag, and not cut by LIMIT.
    floats = any(e.kind == "DOUBLE" and ("sum(" in e.o or "avg(" in e.o) for e in items)
    if rng.random() < 0.5:
        # ORDER BY an alias, a repeated aggregate or one the select list does not show, then
        # every output column.
        extra = []
        if rng.random() < 0.5:
            extra.append(Q.same(f"o{rng.randrange(len(items))}"))
        if not distinct and rng.random() < 0.4:
            # Not a sum or average of floats: its last digits depend on the summing order.
            agg = aggregate(rng, scope, False)
            if agg.kind not in ("DOUBLE",) and "sum(" not in agg.o and "avg(" not in agg.o:
                extra.append(agg)
        o = order_suffix(rng, len(items), extra)
        lim = "" if floats else limit_suffix(rng)
        q = Q.join([q, o], lambda p, x: p[0] + p[1] + lim)
        q.width = len(items)
        return q, "bag" if floats else "ordered"
    q.width = len(items)
    return q, "bag"


def q_set_operation(rng, tables):
    t1, t2 = rng.choice(tables), rng.choice(tables)
    width = rng.randint(1, 2)
    kinds = []
    sides = []
    for t, alias in ((t1, "a0"), (t2, "a1")):
        scope = [(alias, c) for c in t.cols if not c.neg_zero] + [(alias, Col("id", "INTEGER"))]
        if not kinds:
            picks = [rng.choice(scope) for _ in range(width)]
            kinds = [c.kind for _, c in picks]
        else:
            picks = []
            for k in kinds:
                cands = [ac for ac in scope if ac[1].kind == k]
                picks.append(rng.choice(cands) if cands else None)
        items = [col_ref(*p) if p else Q.same(f"CAST(NULL AS {k})", k) for p, k in zip(picks, kinds)]
        where = condition(rng, scope) if rng.random() < 0.5 else None
        head = select_list(items).map(lambda t, x, n=t.name, a=alias: f"SELECT {t} FROM {n} AS {a}")
        side = Q.join([head, where], lambda p, x: f"{p[0]} WHERE {p[1]}") if where else head
        sides.append(side)
    op = rng.choice(["UNION", "INTERSECT", "EXCEPT"]) + rng.choice(["", " ALL"])
    q = Q.join(sides, lambda p, x: f"{p[0]} {op} {p[1]}")
    if op in ("INTERSECT ALL", "EXCEPT ALL"):
        q.l = None
    if rng.random() < 0.3:
        o = order_suffix(rng, width)
        lim = limit_suffix(rng)
        return Q.join([q, o], lambda p, x: p[0] + p[1] + lim), "ordered"
    return q, "bag"


def q_subquery(rng, tables):
    """A correlated scalar subquery in the select list, aggregated or not."""
    frm, scope = from_clause(rng, tables, 2)
    t = rng.choice(tables)
    inner = [("s", c) for c in t.cols]
    pairs = [(o, i) for o in scope for i in inner if o[1].kind == i[1].kind]
    if not pairs:
        return q_plain(rng, tables)
    o, i = rng.choice(pairs)
    num = [c for _, c in inner if c.kind in NUMERIC] or [i[1]]
    agg_col = rng.choice(num)
    f = rng.choice(["max", "min", "count"] + ([] if agg_col.big else ["sum"])) if agg_col.kind in NUMERIC else rng.choice(["max", "count"])
    plus = f" + {o[0]}.{o[1].name}" if o[1].kind in ("INTEGER", "DECIMAL(10,2)") and rng.random() < 0.4 else ""
    sub = Q.same(f"(SELECT {f}(s.{agg_col.name}){plus} FROM {t.name} AS s WHERE s.{i[1].name} = {o[0]}.{o[1].name})")
    items = [scalar(rng, scope), sub]
    q = Q.join([select_list(items), frm], lambda p, x: f"SELECT {p[0]} FROM {p[1]}")
    return q, "bag"


def q_window(rng, tables):
    frm, scope = from_clause(rng, tables, 2)
    part = pick_col(rng, scope, zero_free=True)
    order = [ac for ac in scope if ac[1].name == "id"]
    num = pick_col(rng, scope, NUMERIC, summable=True)
    f = rng.choice(["rank()", "dense_rank()", "count(*)", "sum", "max", "row_number()"])
    over_parts = []
    if part and rng.random() < 0.7:
        over_parts.append(f"PARTITION BY {part[0]}.{part[1].name}")
    if f in ("rank()", "dense_rank()", "row_number()") or rng.random() < 0.5:
        # Every join side's id: a total order within the partition.
        ids = ", ".join(f"{a}.id NULLS LAST" for a, c in order)
        over_parts.append(f"ORDER BY {ids}")
    over = " OVER (" + " ".join(over_parts) + ")"
    if f in ("sum", "max"):
        if num is None:
            return q_plain(rng, tables)
        call = f"{f}({num[0]}.{num[1].name}){over}"
        kind = num[1].kind
    else:
        call = f + over
        kind = "BIGINT"
    items = [scalar(rng, scope), Q.same(call, kind)]
    q = Q.join([select_list(items), frm], lambda p, x: f"SELECT {p[0]} FROM {p[1]}")
    return q, "bag"


def q_cte(rng, tables):
    inner, _ = q_grouped(rng, tables) if rng.random() < 0.5 else q_plain(rng, tables)
    # The CTE's columns o0, o1 ...: one more block over them.
    cols = [f"c.o{k}" for k in range(inner.width)]
    pick = rng.choice(cols)
    text = f"SELECT {', '.join(cols)}, {pick} IS NULL AS isnull FROM c WHERE {pick} IS NOT NULL OR {pick} IS NULL"
    return inner.map(lambda t, x: f"WITH c AS ({t}) {text}"), "bag"


RANDOM_KINDS = [q_plain, q_plain, q_grouped, q_grouped, q_grouped, q_set_operation, q_subquery, q_window, q_cte]


# --- the engine's own oracles ------------------------------------------------------------------


def tlp_case(rng, tables):
    """Ternary Logic Partitioning: (whole query, [the three partitions], how to combine)."""
    frm, scope = from_clause(rng, tables)
    p = condition(rng, scope)
    mode = rng.choice(["where", "where", "distinct", "max", "min", "count"])
    if mode in ("where", "distinct"):
        items = [scalar(rng, scope, zero_free=mode == "distinct") for _ in range(rng.randint(1, 2))]
        head = "SELECT DISTINCT " if mode == "distinct" else "SELECT "
        sel = select_list(items).o
    else:
        arg = scalar(rng, scope, 1, ("INTEGER", "BIGINT", "DECIMAL(10,2)", "TEXT", "DATE"))
        head, sel = "SELECT ", (f"{mode}({arg.o}) AS o0" if mode != "count" else "count(*) AS o0")
    whole = f"{head}{sel} FROM {frm.o}"
    parts = [f"{whole} WHERE {w}" for w in (p.o, f"NOT {p.o}", f"({p.o}) IS NULL")]
    norec = (f"SELECT count(*) AS o0 FROM {frm.o} WHERE {p.o}",
             f"SELECT ({p.o}) IS TRUE AS o0 FROM {frm.o}")
    return whole, parts, mode, norec


def combine_partitions(mode, results):
    rows = [r for res in results for r in res]
    if mode == "where":
        return collections.Counter(rows)
    if mode == "distinct":
        return set(rows)
    vals = [r[0] for r in rows if r[0] != (0,)]
    if mode == "count":
        return [((2, sum((v[1] for v in vals), Fraction(0))),)]
    if not vals:
        return [((0,),)]
    return [((max if mode == "max" else min)(vals),)]


# --- running and comparing ---------------------------------------------------------------------


def canon_value(v):
    """A comparable form in which equal values of the three engines agree: booleans, integers
    and decimals as exact fractions, floats as they are (close_values compares them within a
    relative 1e-9: sums of floats differ in their last digits by summing order)."""
    if v is None:
        return (0,)
    if isinstance(v, bool):
        return (2, Fraction(int(v)))
    if isinstance(v, (int, D)):
        return (2, Fraction(v))
    if isinstance(v, float):
        return (3, "nan") if math.isnan(v) else (2, v)
    if isinstance(v, datetime.date):
        return (4, v.isoformat())
    return (4, v)


def canon_result(rows):
    return [tuple(canon_value(v) for v in r) for r in rows]


def close_values(a, b):
    if a == b:
        return True
    if a[0] != 2 or b[0] != 2 or not (isinstance(a[1], float) or isinstance(b[1], float)):
        return False
    return math.isclose(float(a[1]), float(b[1]), rel_tol=1e-9, abs_tol=1e-12)


def close_rows(a, b):
    return len(a) == len(b) and all(
        len(x) == len(y) and all(close_values(p, q) for p, q in zip(x, y)) for x, y in zip(a, b)
    )


ERROR_CODE = re.compile(r"error\[([A-Za-z0-9_-]+)\]")


def error_code(e):
    m = ERROR_CODE.search(str(e))
    return m.group(1) if m else type(e).__name__


def run_ours(db, sql):
    """(rows as value tuples, None) or (None, error code and text)."""
    try:
        return [tuple(r.values()) for r in db.execute_sql(sql)], None
    except _morvel.MorvelError as e:
        return None, (error_code(e), str(e))


def run_peer(conn, sql):
    if sql is None or conn is None:
        return None
    try:
        return conn.execute(sql).fetchall()
    except Exception:  # a peer's refusal proves nothing
        return None


def coarse(row):
    """A sort key in which floats that close_values takes as equal mostly fall together."""
    return tuple(
        (v[0], float(f"{v[1]:.9g}")) if v[0] == 2 and isinstance(v[1], float) else v for v in row
    )


def same_rows(a, b, how):
    a, b = canon_result(a), canon_result(b)
    if how != "ordered":
        a, b = sorted(a, key=coarse), sorted(b, key=coarse)
    return close_rows(a, b)


# Engine switches: (name, set(db, on)) pairs. Each random query also runs with every switch
# off, and must give the same rows as with all on. A test of a switchable pass registers its
# switch here (or through register_engine_switch) before the differential run.
ENGINE_SWITCHES = []


def register_engine_switch(name, set_switch):
    ENGINE_SWITCHES.append((name, set_switch))


PY_KINDS = {
    "INTEGER": int, "BIGINT": int, "SMALLINT": int, "DOUBLE": float, "REAL": float,
    "TEXT": str, "VARCHAR": str, "BOOLEAN": bool, "DATE": datetime.date,
}


def kind_of_declared(data_type):
    if data_type.startswith("DECIMAL"):
        return D
    return PY_KINDS.get(data_type)


def wrong_kinds(rows, declared):
    for r in rows:
        for v, t in zip(r, declared):
            want = kind_of_declared(t)
            if v is None or want is None:
                continue
            if type(v) is not want and not (want is datetime.date and type(v) is datetime.date):
                return f"value {v!r} of kind {type(v).__name__} in a column declared {t}"
    return None


class Outcomes:
    """Tallies of one run: what was compared, what differed, what the engine refused."""

    def __init__(self):
        self.counts = collections.Counter()
        self.refused = collections.Counter()  # error code -> queries a peer answered
        self.refused_texts = collections.Counter()  # error text -> count
        self.examples = {}  # error text -> one query
        self.failures = []

    def fail(self, label, sql, detail):
        self.counts["mismatch:" + label] += 1
        self.failures.append((label, sql, detail))

    def merge(self, other):
        self.counts.update(other.counts)
        self.refused.update(other.refused)
        self.refused_texts.update(other.refused_texts)
        for k, v in other.examples.items():
            self.examples.setdefault(k, v)
        self.failures.extend(other.failures)

    @property
    def mismatches(self):
        return sum(n for k, n in self.counts.items() if k.startswith("mismatch:"))


def check_peers(q, how, ours, duck, lite, out):
    got, err = run_ours(ours, q.o)
    want_d = run_peer(duck, q.d)
    want_l = run_peer(lite, q.l)
    out.counts["queries"] += 1
    if err is not None:
        if want_d is not None or want_l is not None:
            out.refused[err[0]] += 1
            out.counts["refused"] += 1
            text = re.sub(r"\d+", "N", err[1])[:160]
            out.refused_texts[text] += 1
            out.examples.setdefault(text, q.o)
        else:
            out.counts["all refused"] += 1
        return None, err
    if want_d is None and want_l is None:
        out.counts["peers refused"] += 1
        return got, None
    d_ok = want_d is None or same_rows(got, want_d, how)
    l_ok = want_l is None or same_rows(got, want_l, how)
    if d_ok and l_ok:
        out.counts["agreed"] += 1
    elif not d_ok and (want_l is None or not l_ok or same_rows(want_d, want_l, how)):
        out.fail("duckdb", q.o, f"duckdb: {q.d}\ngot  {got}\nwant {want_d}")
    elif not l_ok and (want_d is None or same_rows(want_d, want_l, how)):
        out.fail("sqlite3", q.o, f"sqlite3: {q.l}\ngot  {got}\nwant {want_l}")
    else:
        # The engine agrees with DuckDB, sqlite3 answers otherwise: the peers differ.
        out.counts["peers differ"] += 1
    return got, None


def check_switches(q, how, ours, got, out):
    for name, set_switch in ENGINE_SWITCHES:
        set_switch(ours, False)
        try:
            other, err = run_ours(ours, q.o)
        finally:
            set_switch(ours, True)
        if err is not None or not same_rows(got, other, how):
            out.fail("switch " + name, q.o, f"on: {got}\noff: {other if err is None else err}")


def check_kinds(q, ours, got, out, serial):
    """The values against the declared column types, and the view over the query."""
    view = f"dv{serial}"
    if ours.execute_sql is None:
        return
    try:
        ours.execute_sql(f"CREATE VIEW {view} AS {q.o}")
    except _morvel.MorvelError as e:
        out.counts["view refused:" + error_code(e)] += 1
        return
    try:
        declared = [
            r["data_type"]
            for r in ours.execute_sql(
                "SELECT data_type FROM information_schema.columns "
                f"WHERE table_name = '{view}' ORDER BY ordinal_position"
            )
        ]
        bad = wrong_kinds(got, declared)
        if bad:
            out.fail("kind", q.o, bad)
        through, err = run_ours(ours, f"SELECT * FROM {view}")
        if err is not None:
            out.fail("view", q.o, f"the view fails: {err[1]}")
        else:
            bad = wrong_kinds(through, declared)
            if bad:
                out.fail("view kind", q.o, bad)
            elif not same_rows(got, through, "bag"):
                out.fail("view", q.o, f"direct {got}\nview   {through}")
        out.counts["kinds checked"] += 1
    finally:
        ours.execute_sql(f"DROP VIEW {view}")


def check_tlp(rng, tables, ours, out):
    whole, parts, mode, norec = tlp_case(rng, tables)
    results = []
    for p in parts + [whole]:
        r, err = run_ours(ours, p)
        if err is not None:
            if results:
                out.fail("tlp", p, f"fails where the first partition does not: {err[1]}")
            else:
                out.counts["tlp refused:" + err[0]] += 1
            return
        results.append(canon_result(r))
    got = results.pop()
    want = combine_partitions(mode, results)
    have = got
    have = collections.Counter(have) if mode == "where" else set(have) if mode == "distinct" else have
    if have != want:
        out.fail("tlp", whole, f"partitions {parts}\nwhole {have}\nparts {want}")
    out.counts["tlp"] += 1
    counted, err1 = run_ours(ours, norec[0])
    flags, err2 = run_ours(ours, norec[1])
    if err1 is None and err2 is None:
        if counted[0][0] != sum(1 for (f,) in flags if f is True):
            out.fail("norec", norec[0], f"count {counted[0][0]}, rows whose predicate is TRUE: "
                     f"{sum(1 for (f,) in flags if f is True)}")
        out.counts["norec"] += 1
    elif (err1 is None) != (err2 is None):
        out.fail("norec", norec[0], f"one form fails: {err1 or err2}")


def open_peers(tables, rng, ours):
    """Creates the schema in all three; a statement the engine refuses is left out of all."""
    duck = duckdb.connect()
    lite = sqlite3.connect(":memory:")
    stmts = schema_statements(tables, rng)
    for o, d, l in zip(stmts["o"], stmts["d"], stmts["l"]):
        try:
            ours.execute_sql(o)
        except _morvel.MorvelError:
            continue
        duck.execute(d)
        lite.execute(l)
    return duck, lite


def run_random(seed, queries, tmp=None, kinds_every=5):
    """One seed: a schema and `queries` random queries. Returns its Outcomes."""
    rng = random.Random(seed)
    out = Outcomes()
    tables = make_schema(rng)
    on_disk = tmp is not None and seed % 2 == 0
    ours = Database.open(os.path.join(tmp, f"rand{seed}.morvel")) if on_disk else Database.open_in_memory()
    duck, lite = open_peers(tables, rng, ours)
    try:
        for n in range(queries):
            if rng.random() < 0.15:
                check_tlp(rng, tables, ours, out)
                continue
            q, how = rng.choice(RANDOM_KINDS)(rng, tables)
            got, err = check_peers(q, how, ours, duck, lite, out)
            if err is None:
                if ENGINE_SWITCHES:
                    check_switches(q, how, ours, got, out)
                if kinds_every and n % kinds_every == 0:
                    check_kinds(q, ours, got, out, n)
    finally:
        ours.close()
        duck.close()
        lite.close()
    return out


def summary(out):
    lines = [f"{k}: {n}" for k, n in sorted(out.counts.items())]
    lines.append("refused while a peer answered, by code: " + (
        ", ".join(f"{c} {n}" for c, n in out.refused.most_common()) or "none"))
    return "\n".join(lines)


@pytest.mark.parametrize("seed", range(8))
def test_random_queries_agree_with_peers_and_oracles(seed, tmp_path):
    out = run_random(seed, scaled(300), str(tmp_path))
    assert out.mismatches == 0, summary(out) + "\n\n" + "\n\n".join(
        "\n".join(f) for f in out.failures[:3])


# --- fixed cases: faults the random run found, each with its expected answer ---------------------

FIXED_SETUP = [
    "CREATE TABLE g (k INTEGER, a INTEGER, c INTEGER)",
    "INSERT INTO g VALUES (1, 10, 300), (2, 20, 100), (3, 30, 200), (4, 10, 300)",
    "CREATE TABLE h (b INTEGER, c INTEGER)",
    "INSERT INTO h VALUES (5, 300), (6, 100), (4, 200), (4, 50)",
    "CREATE TABLE m (v DECIMAL(10,2))",
    "INSERT INTO m VALUES (CAST('0' AS DECIMAL(10,2))), (CAST('0' AS DECIMAL(10,2))), "
    "(CAST('1' AS DECIMAL(10,2)))",
    "CREATE TABLE big (b BIGINT)",
    "INSERT INTO big VALUES (9007199254740993)",
    "CREATE TABLE dbl (d DOUBLE)",
    "INSERT INTO dbl VALUES (9007199254740992.0)",
    "CREATE TABLE oa (k INTEGER, x INTEGER)",
    "INSERT INTO oa VALUES (1, 10), (2, 20), (3, 30)",
    "CREATE TABLE ob (k INTEGER, y INTEGER)",
    "INSERT INTO ob VALUES (5, 10), (6, 10), (7, 20)",
]

# (query, expected rows, "bag" or "ordered")
FIXED_CASES = [
    # SELECT DISTINCT over aggregates projects the select list, not the aggregation row.
    ("SELECT DISTINCT max(c) FROM g GROUP BY a", [(300,), (100,), (200,)], "bag"),
    ("SELECT DISTINCT a + 1 FROM g GROUP BY a", [(11,), (21,), (31,)], "bag"),
    ("SELECT DISTINCT max(c) AS m, a FROM g GROUP BY a", [(300, 10), (100, 20), (200, 30)], "bag"),
    ("SELECT DISTINCT -MIN(c) FROM g", [(-100,)], "bag"),
    ("SELECT DISTINCT 24*COUNT(*) FROM g", [(96,)], "bag"),
    ("SELECT DISTINCT 22 + -77 * -COUNT(a), 81 AS a FROM g", [(330, 81)], "bag"),
    # ORDER BY in a grouped block sorts by the value it names.
    ("SELECT max(c) AS m FROM h GROUP BY b ORDER BY m", [(100,), (200,), (300,)], "ordered"),
    ("SELECT count(*) AS n, b FROM h GROUP BY b ORDER BY count(*) DESC LIMIT 1", [(2, 4)], "ordered"),
    ("SELECT b, max(c) AS m1, max(c) AS m2, min(c) AS lo FROM h GROUP BY b ORDER BY lo",
     [(4, 200, 200, 50), (6, 100, 100, 100), (5, 300, 300, 300)], "ordered"),
    ("SELECT max(c) AS m FROM h GROUP BY ROLLUP(b) ORDER BY m", [(100,), (200,), (300,), (300,)],
     "ordered"),
    ("SELECT (count(c) + 1) AS n, b, count(*) AS k FROM h GROUP BY b HAVING count(*) > 0 ORDER BY 1",
     [(2, 5, 1), (2, 6, 1), (3, 4, 2)], "bag"),
    # AVG over DECIMAL is a DOUBLE, not rounded to six places first.
    ("SELECT avg(v) FROM m", [(1 / 3,)], "bag"),
    ("SELECT avg(v) OVER () + 1 FROM m LIMIT 1", [(4 / 3,)], "bag"),
    ("SELECT avg(v) FROM m UNION SELECT CAST(1.5 AS DOUBLE)", [(1 / 3,), (1.5,)], "bag"),
    # BIGINT against DOUBLE compares as two doubles.
    ("SELECT CAST(9007199254740993 AS BIGINT) = CAST(9007199254740992.0 AS DOUBLE)", [(True,)],
     "bag"),
    ("SELECT big.b FROM big JOIN dbl ON big.b = dbl.d", [(9007199254740993,)], "bag"),
    ("SELECT b FROM big WHERE b IN (SELECT d FROM dbl)", [(9007199254740993,)], "bag"),
    ("SELECT CASE b WHEN CAST(9007199254740992.0 AS DOUBLE) THEN 1 ELSE 0 END FROM big", [(1,)],
     "bag"),
    # A column of the enclosing query inside an aggregated subquery is one value for it.
    ("SELECT oa.k, (SELECT max(ob.k) + oa.x FROM ob) FROM oa", [(1, 17), (2, 27), (3, 37)], "bag"),
    ("SELECT oa.k, (SELECT count(*) FROM ob GROUP BY ob.y HAVING ob.y = oa.x) FROM oa",
     [(1, 2), (2, 1), (3, None)], "bag"),
    ("SELECT oa.k, (SELECT ob.y + oa.k FROM ob GROUP BY ob.y ORDER BY ob.y + oa.k DESC LIMIT 1) "
     "FROM oa", [(1, 21), (2, 22), (3, 23)], "bag"),
    ("SELECT oa.k, (SELECT DISTINCT count(*) + oa.k FROM ob) FROM oa", [(1, 4), (2, 5), (3, 6)],
     "bag"),
]


def test_fixed_cases_give_the_expected_answers():
    db = Database.open_in_memory()
    duck = duckdb.connect()
    for stmt in FIXED_SETUP:
        db.execute_sql(stmt)
        duck.execute(stmt)
    bad = []
    for sql, want, how in FIXED_CASES:
        got, err = run_ours(db, sql)
        if err is not None or not same_rows(got, want, how):
            bad.append(f"{sql}\n  got  {got if err is None else err[1]}\n  want {want}")
        # The expected answers are DuckDB's too.
        assert same_rows(duck.execute(sql).fetchall(), want, how), sql
    db.close()
    assert not bad, "\n".join(bad)


def main(argv):
    """By hand: `operators FIRST COUNT PER` runs the fixed-table operator cases of COUNT seeds;
    `random FIRST COUNT PER` the random-schema queries, with a summary of the outcomes."""
    import tempfile

    mode, first, count, per = argv[0], *(int(x) for x in argv[1:4])
    verbose = "-v" in argv
    total = Outcomes()
    with tempfile.TemporaryDirectory() as tmp:
        for seed in range(first, first + count):
            if mode == "operators":
                for f in run(seed, per, tmp):
                    total.fail("duckdb", f[0], "\n".join(f[1:]))
                continue
            out = run_random(seed, per, tmp)
            for label, sql, detail in out.failures:
                print(f"--- seed {seed} {label}\n{sql}\n{detail}\n")
            total.merge(out)
    print(summary(total))
    if verbose:
        for text, n in total.refused_texts.most_common():
            print(f"{n:6d}  {text}\n        {total.examples[text]}")
    print("mismatches:", total.mismatches)
    return total


if __name__ == "__main__":
    main(sys.argv[1:])
