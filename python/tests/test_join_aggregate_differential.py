"""Joins of 2 to 5 tables read by aggregates, against sqlite3: random tables whose INTEGER and
BIGINT keys are dense ids, sparse, negative, near +-2^53 or the type's ends, with NULLs; comma
joins and JOIN ... ON chains; COUNT, SUM, MIN, MAX and AVG of columns and of + - * expressions,
with and without GROUP BY (integer and text keys), HAVING and DISTINCT. Rows compare as
multisets (in order under ORDER BY), errors by kind.

sqlite3 computes integers in 64 bits and turns an overflowing + - * into a REAL; here INTEGER is
32 bits and an overflow is an error. So each query's expressions are also asked of sqlite3 for a
row where one of their parts leaves its type's range: there the answer must be the overflow
error. A SUM that overflows on the way in one row order and not in another may go either way."""

import math
import os
import random
import sqlite3

import pytest

import _morvel

Database = _morvel.database.Database

I32 = (-(2**31), 2**31 - 1)
TWO53 = 2**53


def key_pool(profile, kind, n, rng, sparse):
    """Keys for a table of `n` rows: `profile` shapes them, `kind` is 'k' (INTEGER) or 'g';
    `sparse` the seed's spread keys, shared by its tables so that they meet."""
    if profile == "dense":
        return [rng.randint(1, max(1, n)) for _ in range(n)]
    if profile == "negative":
        return [rng.randint(-n - 3, 2) for _ in range(n)]
    if profile == "sparse":
        return [rng.choice(sparse[kind]) for _ in range(n)]
    if profile == "edge":
        if kind == "k":
            ends = [I32[0], I32[0] + 1, I32[1] - 1, I32[1], 0]
        else:
            # Past +-2^53 keys are no longer exact in a double; the ends of BIGINT too.
            ends = [TWO53 - 1, TWO53, TWO53 + 1, -TWO53, -TWO53 - 1, 2**63 - 1, -(2**63), 0]
        return [rng.choice(ends) for _ in range(n)]
    raise AssertionError(profile)


PROFILES = ["dense", "negative", "sparse", "edge"]
SMALL_V = list(range(-5, 6))
V_POOL = SMALL_V + [I32[1], I32[0], 2**30, 46341]
W_POOL = SMALL_V + [10**6, -(10**6), 3 * 2**60, TWO53 + 1, 2**31]
S_POOL = ["a", "b", "B", "", "ab"]


def make_tables(rng, count):
    tables = []
    shared = rng.choice(PROFILES)
    wide = [rng.randint(-(10**6), 10**6) for _ in range(12)]
    sparse = {"k": wide, "g": wide[:6] + [rng.randint(-(10**12), 10**12) for _ in range(6)]}
    for t in range(1, count + 1):
        n = rng.choice([0, 1, 5, 8, 15, 25, 25]) if t > 1 else rng.choice([1, 8, 25, 1500])
        rows = []
        keys = {
            c: key_pool(shared if rng.random() < 0.8 else rng.choice(PROFILES), c, n, rng, sparse)
            for c in ("k", "g")
        }
        for r in range(n):
            def maybe(v, p=0.12):
                return None if rng.random() < p else v

            rows.append(
                (
                    maybe(keys["k"][r]),
                    maybe(keys["g"][r]),
                    maybe(rng.choice(V_POOL) if rng.random() < 0.15 else rng.choice(SMALL_V)),
                    maybe(rng.choice(W_POOL) if rng.random() < 0.15 else rng.randint(-1000, 1000)),
                    maybe(rng.choice(S_POOL)),
                )
            )
        tables.append(rows)
    return tables


def literal(v):
    if v is None:
        return "NULL"
    # The least INTEGER and BIGINT have no literal of their own type.
    return f"({v + 1}-1)" if v in (I32[0], -(2**63)) else repr(v)


def load(ours, lite, tables):
    for t, rows in enumerate(tables, 1):
        ddl = f"CREATE TABLE t{t} (k{t} INTEGER, g{t} BIGINT, v{t} INTEGER, w{t} BIGINT, s{t} TEXT)"
        ours.execute_sql(ddl)
        lite.execute(ddl)
        for start in range(0, len(rows), 200):
            chunk = rows[start : start + 200]
            values = ",".join(
                "(" + ",".join(literal(v) for v in row) + ")" for row in chunk
            )
            ours.execute_sql(f"INSERT INTO t{t} VALUES {values}")
            lite.execute(f"INSERT INTO t{t} VALUES {values}")


# An expression: (sql text, is BIGINT, the parts whose range to check in sqlite3).
def column(rng, m, kinds="kgvw"):
    t = rng.randint(1, m)
    c = rng.choice(kinds)
    return f"{c}{t}", c in "gw", []


def expression(rng, m):
    a = column(rng, m)
    if rng.random() < 0.4:
        return a
    op = rng.choice(["+", "-", "*"])
    b = column(rng, m) if rng.random() < 0.6 else (str(rng.choice([1, 2, 3, -1, 2147483647])), False, [])
    text = f"({a[0]} {op} {b[0]})"
    big = a[1] or b[1]
    return text, big, a[2] + b[2] + [(text, big)]


def out_of_range(part):
    text, big = part
    # sqlite3 gives a REAL where 64 bits overflow.
    return f"typeof({text}) = 'real'" if big else f"({text}) NOT BETWEEN {I32[0]} AND {I32[1]}"


def random_query(rng, m):
    tables = [f"t{t}" for t in range(1, m + 1)]
    rng.shuffle(tables)
    ids = [int(t[1:]) for t in tables]
    # Each table after the first meets one before it on a key (INTEGER or BIGINT, maybe mixed).
    links = []
    for i in range(1, m):
        a = rng.choice(ids[:i])
        links.append(f"{rng.choice('kg')}{a} = {rng.choice('kg')}{ids[i]}")
    filters = []
    if rng.random() < 0.5:
        t = rng.randint(1, m)
        filters.append(
            rng.choice([f"v{t} > {rng.randint(-3, 3)}", f"s{t} <> 'b'", f"w{t} < 500", f"k{t} IS NOT NULL"])
        )
    if rng.random() < 0.5:
        from_sql = " FROM " + ", ".join(tables)
        where = links + filters
    else:
        from_sql = " FROM " + tables[0] + "".join(f" JOIN {t} ON {c}" for t, c in zip(tables[1:], links))
        where = filters
    where_sql = " WHERE " + " AND ".join(where) if where else ""

    group = []
    if rng.random() < 0.55:
        picked = [column(rng, m, rng.choice(["k", "g", "s", "ks"]))[0] for _ in range(rng.randint(1, 2))]
        group = list(dict.fromkeys(picked))
    parts = []
    calls = []
    avgs = []  # (call's place, call)
    for _ in range(rng.randint(1, 4)):
        fn = rng.choice(["count", "sum", "min", "max", "avg", "count(*)"])
        if fn == "count(*)":
            calls.append("count(*)")
            continue
        text, _big, checked = expression(rng, m)
        parts += checked
        distinct = "DISTINCT " if rng.random() < 0.15 else ""
        calls.append(f"{fn}({distinct}{text})")
        if fn == "avg":
            avgs.append((len(calls) - 1, calls[-1]))
    having = ""
    if group and rng.random() < 0.3:
        having = rng.choice(
            [" HAVING count(*) > 1", f" HAVING {calls[-1]} IS NOT NULL", f" HAVING min({column(rng, m, 'kv')[0]}) < 3"]
        )
    order = ""
    if group and rng.random() < 0.3:
        order = " ORDER BY " + ", ".join(f"{g} NULLS FIRST" for g in group)
    # Named apart: rows come back as dicts by column name.
    named = lambda items: ", ".join(f"{x} AS c{i}" for i, x in enumerate(items))  # noqa: E731
    if group:
        select = "SELECT " + named(group + calls)
        tail = " GROUP BY " + ", ".join(group) + having + order
    elif rng.random() < 0.2:
        # DISTINCT over joined columns, no aggregate.
        cols = list(dict.fromkeys(column(rng, m, "kgs")[0] for _ in range(2)))
        sql = f"SELECT DISTINCT {named(cols)}{from_sql}{where_sql}"
        return sql, from_sql + where_sql, [], False, [], [], []
    else:
        select = "SELECT " + named(calls)
        tail = ""
    sums = [c for c in calls if c.startswith("sum(")]
    avgs = [(len(group) + i, arg) for i, arg in avgs]
    return select + from_sql + where_sql + tail, from_sql + where_sql, parts, bool(order), group, sums, avgs


def canon(v):
    if isinstance(v, float):
        return ("f", float(f"{v:.12g}")) if math.isfinite(v) else ("f", repr(v))
    return ("v", v)


def normal(rows, ordered, inexact=()):
    out = [
        tuple(("f", "inexact") if i in inexact and v is not None else canon(v) for i, v in enumerate(r))
        for r in rows
    ]
    return out if ordered else sorted(out, key=repr)


def sum_may_go_either_way(lite, from_where, group, sums):
    """Whether a SUM of the query adds, in some group, positive or negative parts past 64 bits
    while its total fits: whether it overflows on the way depends on the row order."""
    for call in sums:
        arg = call[4:-1].removeprefix("DISTINCT ")
        distinct = arg != call[4:-1]
        keys = ", ".join(group) if group else "0"
        rows = lite.execute(f"SELECT {keys}, {arg}{from_where}").fetchall()
        by = {}
        for r in rows:
            e = r[-1]
            if e is None or isinstance(e, float):
                continue
            by.setdefault(r[:-1], []).append(e)
        for values in by.values():
            values = set(values) if distinct else values
            pos = sum(x for x in values if x > 0)
            neg = sum(x for x in values if x < 0)
            if (pos >= 2**63 or neg < -(2**63)) and -(2**63) <= pos + neg < 2**63:
                return True
    return False


def outcome_of(fn):
    try:
        return "rows", fn()
    except (_morvel.MorvelError, sqlite3.Error) as e:
        return ("overflow" if "overflow" in str(e) else "error"), str(e)


# JOIN_AGGREGATE_SEEDS=N runs N seeds (a longer campaign by hand).
@pytest.mark.parametrize("seed", range(int(os.environ.get("JOIN_AGGREGATE_SEEDS", "6"))))
def test_joins_read_by_aggregates_agree_with_sqlite(seed, tmp_path):
    rng = random.Random(seed)
    compared = answered = 0
    for round_ in range(6):
        m_tables = rng.randint(2, 5)
        # Odd seeds on disk, where the scans read table files and memtables.
        ours = Database.open(str(tmp_path / f"j{round_}.morvel")) if seed % 2 else Database.open_in_memory()
        lite = sqlite3.connect(":memory:")
        load(ours, lite, make_tables(rng, m_tables))
        for _ in range(50):
            m = rng.randint(2, m_tables)
            sql, from_where, parts, ordered, group, sums, avgs = random_query(rng, m)
            # sqlite3 adds an AVG's values in doubles, losing those past 2^53 (ours adds them
            # exactly), so it is asked for the exact SUM over the COUNT instead.
            lite_sql = sql
            for _, call in avgs:
                lite_sql = lite_sql.replace(call, f"(sum({call[4:-1]}) * 1.0 / count({call[4:-1]}))")

            def both(lite_sql, inexact=()):
                ours_rows = lambda: [tuple(r.values()) for r in ours.execute_sql(sql)]  # noqa: E731
                return (
                    outcome_of(lambda: normal(ours_rows(), ordered, inexact)),
                    outcome_of(lambda: normal(lite.execute(lite_sql).fetchall(), ordered, inexact)),
                )

            got, want = both(lite_sql)
            if want[0] == "overflow" and avgs:
                # That SUM overflowed 64 bits: the AVGs are compared as NULL or not.
                got, want = both(sql, {i for i, _ in avgs})
            where = " AND " if " WHERE " in from_where else " WHERE "
            if parts:
                probe = f"SELECT count(*){from_where}{where}(" + " OR ".join(map(out_of_range, parts)) + ")"
                if lite.execute(probe).fetchone()[0]:
                    want = ("overflow", "a part out of range")
            if got[0] != want[0] and sums and sum_may_go_either_way(lite, from_where, group, sums):
                continue
            if want[0] == "rows":
                assert got == want, sql
                answered += any(v != ("v", 0) and v != ("v", None) for r in want[1] for v in r)
            else:
                assert got[0] == want[0], (sql, got, want)
            compared += 1
    # The default seeds' joins meet (answers other than 0 and NULL); a rare seed's tables
    # hardly do.
    assert compared > 200 and (answered > 5 or seed >= 6), (compared, answered)

