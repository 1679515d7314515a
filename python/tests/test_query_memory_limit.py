"""A query's materialising operators held to the database's memory limit, texts capped as
repeat() caps them, and a failed statement that leaves the database usable: after every failure
the next statement succeeds and sees the data as it was."""

import os
import re
import subprocess
import sys

import pytest

import _morvel

Database = _morvel.database.Database
EmbeddedConfig = _morvel.types.EmbeddedConfig
MorvelError = _morvel.MorvelError

LIMIT = 16 << 20


def generated(rows_a, rows_b, name):
    """rows_a * rows_b rows (k unique, v repeating) made inside the query, so that the store
    holds nothing of them."""
    return (
        f"(SELECT a.g * {rows_b} + b.g AS k, a.g AS v FROM generate_series(0, {rows_a - 1}) AS a(g), "
        f"generate_series(0, {rows_b - 1}) AS b(g)) AS {name}"
    )


# Each materialises about 1M rows, far past 16 MiB.
OVER_LIMIT = [
    ("hash_join", f"SELECT count(*) FROM {generated(50000, 20, 'x')} JOIN {generated(50000, 20, 'y')} ON x.k = y.k"),
    ("group_by", f"SELECT count(*) FROM (SELECT k, count(*) FROM {generated(50000, 20, 'x')} GROUP BY k) AS s"),
    ("distinct", f"SELECT count(*) FROM (SELECT DISTINCT k FROM {generated(50000, 20, 'x')}) AS s"),
    ("union", f"SELECT count(*) FROM (SELECT k FROM {generated(50000, 20, 'x')} UNION SELECT v FROM {generated(50000, 20, 'y')}) AS u"),
    ("cross_join", f"SELECT x.k, y.k FROM {generated(2000, 1, 'x')}, {generated(2000, 1, 'y')}"),
    ("result_set", f"SELECT k, v FROM {generated(50000, 20, 'x')}"),
]


def limited_db():
    db = Database.open_with_config(EmbeddedConfig(memory_limit_bytes=LIMIT))
    db.execute_sql("CREATE TABLE keep (a INTEGER, b TEXT)")
    db.execute_sql("INSERT INTO keep VALUES (1, 'one'), (2, 'two')")
    return db


@pytest.fixture
def limited():
    return limited_db()


def assert_usable(db):
    assert db.execute_sql("SELECT a, b FROM keep ORDER BY a") == [{"a": 1, "b": "one"}, {"a": 2, "b": "two"}]
    db.execute_sql("INSERT INTO keep VALUES (3, 'three')")
    db.execute_sql("DELETE FROM keep WHERE a = 3")


@pytest.mark.parametrize("name,sql", OVER_LIMIT, ids=[c[0] for c in OVER_LIMIT])
def test_operators_past_the_limit_fail_with_the_resource_error(name, sql):
    # Each case runs in a process of its own, so a case that grew the process past the limit
    # before failing would not hide among the others.
    script = (
        "import sys, test_query_memory_limit as t\n"
        "db = t.limited_db()\n"
        "try:\n"
        "    db.execute_sql(sys.argv[1])\n"
        "    print('no error')\n"
        "except t.MorvelError as e:\n"
        "    print(e)\n"
        "t.assert_usable(db)\n"
    )
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here] + sys.path))
    run = subprocess.run([sys.executable, "-c", script, sql], capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    assert re.search(r"query memory limit exceeded: \d+ bytes \(limit 16777216\)", run.stdout), run.stdout


def test_the_same_operators_within_the_limit_answer():
    db = Database.open_with_config(EmbeddedConfig(memory_limit_bytes=LIMIT))
    small = generated(500, 4, "x")
    assert db.execute_sql(f"SELECT count(*) AS n FROM {small} JOIN {generated(500, 4, 'y')} ON x.k = y.k") == [{"n": 2000}]
    assert db.execute_sql(f"SELECT count(*) AS n FROM (SELECT DISTINCT v FROM {small}) AS s") == [{"n": 500}]
    # No limit: the large forms run to the end.
    free = Database.open_in_memory()
    grouped = f"SELECT count(*) AS n FROM (SELECT k, count(*) FROM {generated(10000, 20, 'x')} GROUP BY k) AS s"
    assert free.execute_sql(grouped) == [{"n": 200000}]


@pytest.mark.parametrize(
    "sides,texts_read,answers",
    [
        # One side's 5.4 MB of texts as a vector beside the rows the chain collected fits.
        (2, 1, True),
        # Both sides' as vectors would pass the limit: the chain hands the aggregate its rows one
        # at a time instead, which holds no second copy of them.
        (2, 2, True),
        # The collected rows alone pass the limit.
        (3, 3, False),
    ],
)
def test_a_star_chain_hands_out_rows_where_its_vectors_would_pass_the_limit(sides, texts_read, answers):
    db = limited_db()
    db.execute_sql("CREATE TABLE wf (a INTEGER, b INTEGER)")
    db.execute_sql("CREATE TABLE wide (id INTEGER, t TEXT)")
    db.execute_sql("INSERT INTO wf SELECT g % 3000, g % 1000 FROM generate_series(0, 19999) AS s(g)")
    db.execute_sql("INSERT INTO wide SELECT g, repeat('x', 1800) FROM generate_series(0, 2999) AS s(g)")
    names = [f"w{i}" for i in range(sides)]
    counts = "".join(f", count({n}.t) AS {n}" for n in names[:texts_read])
    joins = " AND ".join(f"f.{'ab'[i % 2]} = {n}.id" for i, n in enumerate(names))
    sql = f"SELECT count(*) AS n{counts} FROM wf AS f, {', '.join(f'wide AS {n}' for n in names)} WHERE {joins}"
    if answers:
        assert db.execute_sql(sql) == [{"n": 20000, **{n: 20000 for n in names[:texts_read]}}]
    else:
        with pytest.raises(MorvelError, match=r"query memory limit exceeded: \d+ bytes \(limit 16777216\)"):
            db.execute_sql(sql)
        assert_usable(db)


@pytest.mark.parametrize(
    "sql",
    [
        "SELECT length(repeat('ab', 4194304) || repeat('cd', 4194304) || 'x') AS n",
        "SELECT length(concat(repeat('ab', 4194304), repeat('cd', 4194304), 'x')) AS n",
        "SELECT length(concat_ws(',', repeat('ab', 4194304), repeat('cd', 4194304))) AS n",
        "SELECT length(string_agg(s, ',')) AS n FROM (SELECT repeat('a', 4194304) AS s FROM generate_series(1, 5)) AS t",
        "WITH RECURSIVE t(n, s) AS (SELECT 1, 'ab' UNION ALL SELECT n + 1, s || s FROM t WHERE n < 40) SELECT max(length(s)) FROM t",
    ],
    ids=["concat_operator", "concat", "concat_ws", "string_agg", "recursive_doubling"],
)
def test_built_texts_are_capped_as_repeat_is(limited, sql):
    with pytest.raises(MorvelError, match=r"result exceeds 16777216 bytes"):
        Database.open_in_memory().execute_sql(sql)
    assert_usable(limited)


def test_texts_at_the_cap_are_built():
    db = Database.open_in_memory()
    assert db.execute_sql("SELECT length(repeat('ab', 4194304) || repeat('cd', 4194304)) AS n") == [{"n": 16777216}]
    assert db.execute_sql("SELECT length(concat(repeat('a', 8388608), repeat('b', 8388608))) AS n") == [{"n": 16777216}]


def test_failed_and_refused_statements_leave_the_database_usable(limited):
    failing = [
        "SELECT * FROM nosuch",
        "INSERT INTO keep VALUES (1, 'one'), ('x', 2, 3)",
        "SELECT 1 / 0",
        "SELECT a FROM keep WHERE a = (SELECT a FROM keep)",
        "BEGIN",
    ]
    for sql in failing:
        with pytest.raises(Exception):
            limited.execute_sql(sql)
        assert_usable(limited)
