"""DELETE and UPDATE of an in-memory table held to its memory limit, in autocommit and inside a
transaction. A DELETE without WHERE in autocommit drops its rows as one deleted range and charges
its change record (every row's former bytes) as it grows; otherwise the statement's batches of
wide rows are bounded by their bytes, or charged as they are read where a later batch could see
an earlier one, and the journal's notes, the write set and a statement's undo entries are charged
as they grow. So a statement that does not fit fails with the limit's error before the process
holds much more than the limit allows; the table, the account and the database stay as they
were, and a transaction goes on: its next statement sees what it held before the failed one,
and its rollback gives the state before it."""

import os
import re

import pytest
import subprocess
import sys

ROW_BYTES = 200_000
ROWS = 500  # about 95 MiB in the store

# Runs in a process of its own, so that its peak RSS is the statement's.
STATEMENT = r"""
import io, resource, sys, _morvel
limit, rows, width = (int(a) for a in sys.argv[1:4])
statement, referenced, in_txn = sys.argv[4], sys.argv[5] == "1", sys.argv[6] == "1"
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
count = "SELECT count(*) AS n, count(CASE WHEN length(s) > %d THEN 1 END) AS longer FROM big" % width
run = db
if in_txn:
    run = db.begin(_morvel.types.TxnMode.READ_WRITE)
    run.execute_sql("INSERT INTO keep VALUES (0)")
    if sys.argv[8]:
        run.execute_sql(sys.argv[8])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    print("done", run.execute_sql(statement))
except _morvel.MorvelError as e:
    print(e)
print("grown_kb", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
if in_txn:
    # The next statement runs, and sees the transaction as it stood before the failed one.
    print("in_txn", run.execute_sql(count), run.execute_sql("SELECT count(*) AS n FROM keep"))
    if sys.argv[7] == "commit":
        run.commit()
    else:
        run.rollback()
print("same_usage", db.memory_usage().used_bytes == used)
print("after", db.execute_sql(count))
print("first", db.execute_sql("SELECT id, length(s) AS n FROM big ORDER BY id LIMIT 1"))
db.execute_sql("INSERT INTO keep VALUES (1)")
print("keep", db.execute_sql("SELECT count(*) AS n FROM keep")[0]["n"])
"""

DELETE_ALL, DELETE_WHERE = "DELETE FROM big", "DELETE FROM big WHERE length(s) > 0"
UPDATE = "UPDATE big SET s = s || 'y' WHERE length(s) > 0"
# (statement, whether a foreign key references the table, inside a transaction)
CASES = [(statement, referenced, in_txn) for in_txn in (False, True)
         for statement, referenced in [(DELETE_ALL, False), (DELETE_WHERE, False),
                                       (DELETE_WHERE, True), (DELETE_ALL, True),
                                       (UPDATE, False), (UPDATE, True)]]
IDS = [f"{s.split()[0]}{'-where' if 'WHERE' in s else ''}{'-referenced' if r else ''}"
       f"{'-txn' if t else ''}" for s, r, t in CASES]


def run_statement(limit, statement, referenced, in_txn, end="rollback", first="", rows=ROWS,
                  width=ROW_BYTES):
    run = subprocess.run([sys.executable, "-c", STATEMENT, str(limit), str(rows), str(width),
                          statement, "1" if referenced else "0", "1" if in_txn else "0", end,
                          first],
                         capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=300)
    assert run.returncode == 0, run.stderr
    return run.stdout


@pytest.mark.parametrize("statement,referenced,in_txn", CASES, ids=IDS)
def test_a_statement_past_the_limit_fails_as_it_grows_and_leaves_the_table(statement, referenced,
                                                                           in_txn):
    limit = 100 << 20
    out = run_statement(limit, statement, referenced, in_txn)
    assert re.search(rf"memory limit exceeded: limit={limit}, requested=\d+", out), out
    # The account refuses past limit + 16 MiB; what it charges lags what is held by at most a
    # few MiB, and the rest is what it does not count (allocator slack, pages touched). Built
    # whole before its charge, the record alone would take the table's 95 MiB; a batch of 512
    # rows read uncharged, twice that (values and bytes).
    used = int(re.search(r"used (\d+)", out).group(1))
    room_mb = ((limit + (16 << 20)) - used) / (1 << 20)
    grown_mb = int(re.search(r"grown_kb (\d+)", out).group(1)) / 1024
    assert grown_mb < room_mb + 32, out
    if in_txn:
        assert f"in_txn [{{'n': {ROWS}, 'longer': 0}}] [{{'n': 1}}]" in out, out
    assert "same_usage True" in out and f"after [{{'n': {ROWS}, 'longer': 0}}]" in out, out
    assert f"'n': {ROW_BYTES}" in out and "keep 1" in out, out


@pytest.mark.parametrize("statement,referenced,in_txn", CASES, ids=IDS)
def test_the_same_statement_within_the_limit_succeeds(statement, referenced, in_txn):
    # An UPDATE holds the rows' former bytes (the notes) and their new ones (the write set and
    # the record) beside the table.
    limit = (800 if statement == UPDATE else 400) << 20
    out = run_statement(limit, statement, referenced, in_txn, end="commit")
    assert f"done {ROWS}" in out and "keep" in out, out
    changed = ROWS if statement == UPDATE else 0
    assert f"after [{{'n': {changed}, 'longer': {changed}}}]" in out, out
    assert f"keep {2 if in_txn else 1}" in out, out


def test_rewriting_the_transactions_own_wide_rows_counts_what_its_savepoint_keeps():
    # The first UPDATE fits: the table, its rows' former bytes (the notes) and their new ones
    # (the write set). The second keeps the first's values for its statement's rollback while
    # its own are short: those are what passes the limit.
    limit = 340 << 20
    out = run_statement(limit, "UPDATE big SET s = 'a'", False, True, first=UPDATE)
    assert re.search(rf"memory limit exceeded: limit={limit}, requested=\d+", out), out
    used = int(re.search(r"used (\d+)", out).group(1))
    room_mb = ((limit + (16 << 20)) - 3 * used) / (1 << 20)
    grown_mb = int(re.search(r"grown_kb (\d+)", out).group(1)) / 1024
    assert grown_mb < room_mb + 32, out
    assert f"in_txn [{{'n': {ROWS}, 'longer': {ROWS}}}] [{{'n': 1}}]" in out, out
    assert "same_usage True" in out and f"after [{{'n': {ROWS}, 'longer': 0}}]" in out, out


@pytest.mark.parametrize("in_txn", [False, True], ids=["autocommit", "txn"])
def test_an_update_that_widens_narrow_rows_fails_before_it_holds_their_new_values(in_txn):
    # Narrow rows make a batch of many rows; their new values are what grows.
    limit, rows = 100 << 20, 500
    out = run_statement(limit, "UPDATE big SET s = repeat(s, 1000000) WHERE length(s) > 0", False,
                        in_txn, rows=rows, width=1)
    assert re.search(rf"memory limit exceeded: limit={limit}, requested=\d+", out), out
    grown_mb = int(re.search(r"grown_kb (\d+)", out).group(1)) / 1024
    assert grown_mb < (limit >> 20) + 16 + 32, out
    if in_txn:
        assert f"in_txn [{{'n': {rows}, 'longer': 0}}] [{{'n': 1}}]" in out, out
    assert "same_usage True" in out and f"after [{{'n': {rows}, 'longer': 0}}]" in out, out
    assert "keep 1" in out, out
