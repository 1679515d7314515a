"""Every commit acknowledged to Python survives a kill -9 of the process at any point."""

import os
import random
import signal
import subprocess
import sys
import time

import _morvel

CHILD = """
import sys
import _morvel
db = _morvel.database.Database.open(sys.argv[1])
i = int(sys.argv[2])
while True:
    t = db.begin(_morvel.types.TxnMode.READ_WRITE)
    t.execute_sql("INSERT INTO t VALUES (?, ?)", [i, "row %d" % i])
    t.commit()
    print(i, flush=True)
    i += 1
"""


def _child_env():
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.realpath(_morvel.__file__))
    env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    return env


def _kill_rounds(path, child_code, rounds, rng, max_lines, max_sleep):
    """Runs `child_code` (path, first id, round) `rounds` times, killing it with SIGKILL after
    up to `max_lines` acknowledged lines and a random pause; after each kill every acknowledged
    id must be stored with its value. Returns the acknowledged ids."""
    env = _child_env()
    acknowledged = set()
    next_id = 0
    for round_no in range(rounds):
        child = subprocess.Popen(
            [sys.executable, "-c", child_code, path, str(next_id), str(round_no)],
            stdout=subprocess.PIPE,
            env=env,
            text=True,
        )
        for _ in range(rng.randint(0, max_lines)):
            line = child.stdout.readline()
            if not line:
                break
            acknowledged.add(int(line))
        time.sleep(rng.random() * max_sleep)
        child.send_signal(signal.SIGKILL)
        # Lines already written to the pipe were printed after their commit returned.
        acknowledged.update(int(line) for line in child.stdout.read().split())
        child.wait()
        assert child.returncode == -signal.SIGKILL
        db = _morvel.database.Database.open(path)
        rows = db.execute_sql("SELECT id, v FROM t")
        db.close()
        stored = {r["id"]: r["v"] for r in rows}
        missing = acknowledged - stored.keys()
        assert not missing, (round_no, sorted(missing)[:10])
        assert all(stored[i] == "row %d" % i for i in stored)
        next_id = max(stored, default=-1) + 1
    return acknowledged


def test_acknowledged_commits_survive_kill_9(tmp_path):
    path = str(tmp_path / "kill.morvel")
    db = _morvel.database.Database.open(path)
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    db.close()
    acknowledged = _kill_rounds(path, CHILD, 20, random.Random(9), 8, 0.005)
    assert len(acknowledged) > 20


# Commits, flushes, index builds and close-and-reopen in a random mix: a kill lands inside any
# of them. A line is printed only once its commit (or the close after it) has returned.
MIXED_CHILD = """
import random
import sys
import _morvel
path, i, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
db = _morvel.database.Database.open(path)
while True:
    op = rng.random()
    if op < 0.70:
        t = db.begin(_morvel.types.TxnMode.READ_WRITE)
        for _ in range(rng.randint(1, 3)):
            t.execute_sql("INSERT INTO t VALUES (?, ?)", [i, "row %d" % i])
            i += 1
        t.commit()
        print(i - 1, flush=True)
    elif op < 0.80:
        db.execute_sql("INSERT INTO t VALUES (?, ?)", [i, "row %d" % i])
        print(i, flush=True)
        i += 1
    elif op < 0.87:
        db.flush()
    elif op < 0.94:
        name = "ix_%d" % rng.randint(0, 3)
        try:
            db.execute_sql("CREATE INDEX %s ON t (v)" % name)
        except _morvel.MorvelError:
            db.execute_sql("DROP INDEX %s" % name)
    else:
        db.close()
        db = _morvel.database.Database.open(path)
"""


def test_acknowledged_commits_survive_kill_9_inside_flush_index_builds_and_close(tmp_path):
    # MORVEL_KILL_ROUNDS raises the number of rounds for a long run by hand.
    rounds = int(os.environ.get("MORVEL_KILL_ROUNDS", "25"))
    path = str(tmp_path / "mixed.morvel")
    db = _morvel.database.Database.open(path)
    db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    db.close()
    acknowledged = _kill_rounds(path, MIXED_CHILD, rounds, random.Random(73), 12, 0.02)
    assert len(acknowledged) > rounds
