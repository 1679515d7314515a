"""What a thread keeps from statement to statement (an INSERT's rows, a kept INSERT's or UPDATE's
bound values and literals) holds no long text once the statement ends, refused or not: a 64 MiB
text bound to a statement that its CHECK refuses leaves the process's resident size where it was
before, with the caller's string freed. Each case runs in a process of its own; the text is far
above the size the C allocator serves from its own pools, so its pages go back when freed."""

import os
import subprocess
import sys

import pytest

CHILD = r"""
import gc, sys, _morvel
sql, mode = sys.argv[1], sys.argv[2]
def rss_mib():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1]) / 1024
db = _morvel.database.Database.open_in_memory()
db.execute_sql("CREATE TABLE w (id INTEGER PRIMARY KEY, s TEXT CHECK (length(s) < 10), n INTEGER)")
db.execute_sql("INSERT INTO w VALUES (1, 'a', 1), (2, 'b', 2)")
run = db.begin(_morvel.types.TxnMode.READ_WRITE) if mode == "txn" else db
def params(text, i):
    return {"insert": (100 + i, text, 1), "insert2": (200 + 2 * i, text, 201 + 2 * i),
            "update": (text, 1), "update_where": (text, 2)}[sql]
STATEMENTS = {"insert": "INSERT INTO w VALUES (?, ?, ?)",
              "insert2": "INSERT INTO w VALUES (?, ?, 1), (?, 'c', 2)",
              "update": "UPDATE w SET s = ? WHERE id = ?",
              "update_where": "UPDATE w SET s = ? WHERE n = ?"}
text = STATEMENTS[sql]
for i in range(4):
    run.execute_sql(text, params("x", i))
gc.collect()
before = rss_mib()
big = "y" * (64 << 20)
try:
    run.execute_sql(text, params(big, 10))
    print("not refused")
except _morvel.MorvelError as e:
    print("refused", str(e)[:60])
del big
gc.collect()
print("held_mib", rss_mib() - before)
"""

CASES = [(sql, mode) for mode in ("autocommit", "txn")
         for sql in ("insert", "insert2", "update", "update_where")]


@pytest.mark.parametrize("sql,mode", CASES, ids=[f"{s}-{m}" for s, m in CASES])
def test_a_refused_statement_leaves_no_long_text_held(sql, mode):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # Under the sanitizer build, freed blocks go back at once rather than wait in its quarantine.
    env["ASAN_OPTIONS"] = ":".join(o for o in (env.get("ASAN_OPTIONS"), "quarantine_size_mb=0") if o)
    run = subprocess.run([sys.executable, "-c", CHILD, sql, mode], capture_output=True, text=True,
                         env=env, timeout=300)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].startswith("refused"), run.stdout
    held = float(lines[-1].split()[1])
    assert held < 16, run.stdout
