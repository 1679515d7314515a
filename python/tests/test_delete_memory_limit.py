"""DELETE of an in-memory table held to its memory limit, in autocommit. Without WHERE its rows
go as one deleted range and its change record (every row's former bytes) is charged as it grows;
with a WHERE its batches of wide rows are bounded by their bytes, or charged as they are read
where a foreign key references the table. So a DELETE that does not fit fails with the limit's
error before the process holds much more than the limit allows; the table, the account and the
database stay as they were."""

import os
import re

import pytest
import subprocess
import sys

ROW_BYTES = 200_000
ROWS = 500  # about 95 MiB in the store

# Runs in a process of its own, so that its peak RSS is the statement's.
DELETE = r"""
import io, resource, sys, _morvel
limit, rows, width = (int(a) for a in sys.argv[1:4])
statement, referenced = sys.argv[4], sys.argv[5] == "1"
db = _morvel.database.Database.open_with_config(_morvel.types.EmbeddedConfig(memory_limit_bytes=limit))
db.execute_sql("CREATE TABLE big (id INTEGER PRIMARY KEY, s TEXT)")
db.execute_sql("CREATE TABLE keep (a INTEGER)")
if referenced:
    db.execute_sql("CREATE TABLE kid (pid INTEGER REFERENCES big(id) ON DELETE CASCADE)")
line = "x" * width
for start in range(0, rows, 20):
    db.copy_from_csv("big", io.BytesIO("".join(f"{i},{line}\n" for i in range(start, start + 20)).encode()))
used = db.memory_usage().used_bytes
print("used", used)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    print("deleted", db.execute_sql(statement))
except _morvel.MorvelError as e:
    print(e)
print("grown_kb", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
print("same_usage", db.memory_usage().used_bytes == used)
print("rows", db.execute_sql("SELECT count(*) AS n FROM big")[0]["n"])
print("first", db.execute_sql("SELECT id, length(s) AS n FROM big ORDER BY id LIMIT 1"))
db.execute_sql("INSERT INTO keep VALUES (1)")
print("keep", db.execute_sql("SELECT count(*) AS n FROM keep")[0]["n"])
"""


# (statement, whether a foreign key references the table)
CASES = [("DELETE FROM big", False), ("DELETE FROM big WHERE length(s) > 0", False),
         ("DELETE FROM big WHERE length(s) > 0", True), ("DELETE FROM big", True)]


def run_delete(limit, statement, referenced):
    run = subprocess.run([sys.executable, "-c", DELETE, str(limit), str(ROWS), str(ROW_BYTES),
                          statement, "1" if referenced else "0"],
                         capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=300)
    assert run.returncode == 0, run.stderr
    return run.stdout


@pytest.mark.parametrize("statement,referenced", CASES)
def test_a_delete_past_the_limit_fails_as_it_grows_and_leaves_the_table(statement, referenced):
    limit = 100 << 20
    out = run_delete(limit, statement, referenced)
    assert re.search(rf"memory limit exceeded: limit={limit}, requested=\d+", out), out
    # The account refuses past limit + 16 MiB; the record is charged at most 1 MiB behind its
    # growth, and the rest is what the account does not count (allocator slack, pages touched).
    # Built whole before its charge, the record alone would take the table's 95 MiB; a batch
    # of 512 rows read uncharged, twice that (values and bytes).
    used = int(re.search(r"used (\d+)", out).group(1))
    room_mb = ((limit + (16 << 20)) - used) / (1 << 20)
    grown_mb = int(re.search(r"grown_kb (\d+)", out).group(1)) / 1024
    assert grown_mb < room_mb + 32, out
    assert "same_usage True" in out and f"rows {ROWS}" in out and "keep 1" in out, out
    assert f"'n': {ROW_BYTES}" in out, out


@pytest.mark.parametrize("statement,referenced", CASES)
def test_the_same_delete_within_the_limit_succeeds(statement, referenced):
    out = run_delete(400 << 20, statement, referenced)
    assert f"deleted {ROWS}" in out and "rows 0" in out and "keep 1" in out, out
