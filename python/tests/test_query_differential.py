"""Query operators against DuckDB: random small tables with NULLs, duplicates, signed zeros,
infinities, NaN, decimals and texts, and random filters, projections, sorts with LIMIT, OFFSET
and WITH TIES, DISTINCT, DISTINCT ON, joins on both join paths and set operations, on a database
on disk. Where this engine's answer is meant to differ from DuckDB's, the DuckDB query is
written to give this engine's answer: a NaN equals nothing in a join; DISTINCT and the set
operations tell 0.0 from -0.0 (rows compare by their encodings); equal sort keys keep the scan
order; a NaN in a comparison is an error here, so the filters and join conditions leave the NaN
column out."""

import collections
import decimal
import math
import os
import random
import sys
from fractions import Fraction

import pytest

import _morvel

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
    failures = run(seed, 50, str(tmp_path))
    assert not failures, "\n\n".join("\n".join(f) for f in failures[:3])


if __name__ == "__main__":
    import tempfile

    first, count, per = (int(x) for x in sys.argv[1:4])
    total = 0
    with tempfile.TemporaryDirectory() as tmp:
        for seed in range(first, first + count):
            for f in run(seed, per, tmp):
                total += 1
                print(f"--- seed {seed}\n" + "\n".join(f) + "\n")
    print("failures:", total)
