"""A load into an in-memory database held to its memory limit: the limit's error comes while the
rows are being buffered, before the commit, with the process's peak RSS bounded by the limit, the
account's allowance and a constant; the database then holds what it held before and stays
usable. Within the limit the same load succeeds."""

import os
import re
import subprocess
import sys

import _morvel

Database = _morvel.database.Database
EmbeddedConfig = _morvel.types.EmbeddedConfig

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
