"""A load into an in-memory database held to its memory limit: the limit's error comes while the
rows are being buffered, before the commit, with the process's peak RSS bounded by the limit, the
account's allowance and a constant; the database then holds what it held before and stays
usable. Within the limit the same load succeeds."""

import os
import re
import subprocess
import sys

import _morvel
import pytest

Database = _morvel.database.Database
EmbeddedConfig = _morvel.types.EmbeddedConfig
TxnMode = _morvel.types.TxnMode

SCHEMA = "id INTEGER PRIMARY KEY, k INTEGER, v DOUBLE, s TEXT"


def write_rows(path, rows):
    with open(path, "w") as f:
        for i in range(rows):
            f.write(f"{i},{i % 1000},{i * 0.5},name {i % 1000}\n")


# Runs in a process of its own, so that its peak RSS is the load's.
LOAD = r"""
import resource, sys, _morvel
limit, csv = int(sys.argv[1]), sys.argv[2]
db = _morvel.database.Database.open_with_config(_morvel.types.EmbeddedConfig(memory_limit_bytes=limit))
db.execute_sql("CREATE TABLE t (%s)")
db.execute_sql("CREATE TABLE keep (a INTEGER)")
db.execute_sql("INSERT INTO keep VALUES (1)")
used = db.memory_usage().used_bytes
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    db.execute_sql(f"COPY t FROM '{csv}'")
    print("loaded")
except _morvel.MorvelError as e:
    print(e)
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print("grown_kb", grown)
print("same_usage", db.memory_usage().used_bytes == used)
print("rows", db.execute_sql("SELECT count(*) AS n FROM t")[0]["n"])
db.execute_sql("INSERT INTO keep VALUES (2)")
print("keep", db.execute_sql("SELECT count(*) AS n FROM keep")[0]["n"])
""" % SCHEMA


def run_load(limit, csv):
    run = subprocess.run([sys.executable, "-c", LOAD, str(limit), str(csv)], capture_output=True,
                         text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=300)
    assert run.returncode == 0, run.stderr
    return run.stdout


def test_a_load_past_the_limit_fails_while_buffering_and_leaves_the_database_usable(tmp_path):
    csv = tmp_path / "rows.csv"
    write_rows(csv, 400_000)  # about 200 MB held if it were loaded whole
    limit = 8 << 20
    out = run_load(limit, csv)
    assert re.search(rf"memory limit exceeded: limit={limit}, requested=\d+", out), out
    # The account refuses at limit + 16 MiB; the rest of the growth is what it does not charge
    # (the CSV reader's buffers, the allocator's slack, code paged in). Loaded whole, the rows
    # would take some 200 MB.
    grown_mb = int(re.search(r"grown_kb (\d+)", out).group(1)) / 1024
    assert grown_mb < 8 + 16 + 64, out
    assert "same_usage True" in out and "rows 0" in out and "keep 2" in out, out


def test_the_same_load_within_the_limit_succeeds(tmp_path):
    csv = tmp_path / "rows.csv"
    write_rows(csv, 20_000)
    out = run_load(64 << 20, csv)
    assert "loaded" in out and "rows 20000" in out and "keep 2" in out, out


def test_an_index_build_in_a_transaction_counts_its_entries_against_the_limit():
    # An index over long texts: the build holds its keys until they are written, so while they
    # are written it holds about twice what the written entries take.
    rows, width = 20_000, 1000
    schema = "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, s TEXT)"

    def fill(db):
        db.execute_sql(schema)
        txn = db.begin(TxnMode.READ_WRITE)
        for start in range(0, rows, 500):
            txn.execute_sql("INSERT INTO t VALUES " + ",".join(
                f"({i}, {i % 97}, '{(i * 7919) % rows:06d}{'x' * width}')"
                for i in range(start, start + 500)))
        txn.commit()

    # The written entries' size, from a build without a limit: their bytes once committed, and
    # the write set's overhead an entry while pending.
    free = Database.open_in_memory()
    fill(free)
    loaded = free.memory_usage().used_bytes
    free.execute_sql("CREATE INDEX on_s ON t (s)")
    written = free.memory_usage().used_bytes - loaded + rows * 56

    # Room for the rows and half as much again as the written entries (the account's 16 MiB
    # allowance included), not for the build's buffers beside them.
    limit = loaded + rows * 88 + written * 3 // 2 - (16 << 20)
    db = Database.open_with_config(EmbeddedConfig(memory_limit_bytes=limit))
    fill(db)
    used = db.memory_usage().used_bytes
    txn = db.begin(TxnMode.READ_WRITE)
    with pytest.raises(_morvel.MorvelError, match=rf"memory limit exceeded: limit={limit}"):
        txn.execute_sql("CREATE INDEX on_s ON t (s)")
    with pytest.raises(_morvel.MorvelError, match="transaction is failed and must be rolled back"):
        txn.commit()
    assert txn.status == {"state": "rolled_back", "stream_effect": "closed"}
    assert db.memory_usage().used_bytes == used
    # The same build in autocommit fails alike; smaller ones and writes still go through.
    with pytest.raises(_morvel.MorvelError, match="memory limit exceeded"):
        db.execute_sql("CREATE INDEX on_s ON t (s)")
    txn = db.begin(TxnMode.READ_WRITE)
    txn.execute_sql("CREATE INDEX on_k ON t (k)")
    txn.execute_sql(f"INSERT INTO t VALUES ({rows}, 5, 'new')")
    txn.commit()
    assert db.execute_sql("SELECT count(*) AS n FROM t WHERE k = 5")[0]["n"] == rows // 97 + 2
