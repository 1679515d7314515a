"""HNSW indexes written a few records at a time survive a kill -9 at any point: after each kill
the database opens, both indexes load (no torn or mis-sealed entries), the vector index holds
every acknowledged upsert (and at most the one cut short), and the SQL table's index holds
exactly its rows."""

import os
import random
import signal
import subprocess
import sys
import time

import numpy as np

import _morvel

T = _morvel.types

# One line per acknowledged change: "api <key>" after upsert_to_hnsw + commit, "sql <id>" after
# an autocommit INSERT, "del <i>" after a DELETE of an earlier id (each change takes the next i).
CHILD = """
import random
import sys
import numpy as np
import _morvel
T = _morvel.types
path, i, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
vec = np.random.default_rng(seed)
db = _morvel.database.Database.open(path)
while True:
    v = vec.standard_normal(8).astype(np.float32)
    op = rng.random()
    if op < 0.45:
        t = db.begin(T.TxnMode.READ_WRITE)
        t.upsert_to_hnsw("a", i.to_bytes(8, "big"), v)
        t.commit()
        print("api", i, flush=True)
    elif op < 0.9:
        db.execute_sql("INSERT INTO t VALUES (?, ?)", [i, [float(x) for x in v]])
        print("sql", i, flush=True)
    else:
        gone = rng.randrange(i) if i else 0
        db.execute_sql("DELETE FROM t WHERE id = ?", [gone])
        print("del", i, flush=True)
    i += 1
"""


def test_hnsw_entries_survive_kill_9(tmp_path):
    path = str(tmp_path / "hnsw.morvel")
    db = _morvel.database.Database.open(path)
    db.create_hnsw_index("a", T.HnswConfig(8, m=4, ef_construction=16, metric=T.Metric.L2))
    db.execute_sql("CREATE TABLE t (id BIGINT PRIMARY KEY, e VECTOR(8, l2))")
    db.execute_sql("CREATE INDEX t_e ON t (e) USING HNSW WITH (m = '4', ef_construction = '16')")
    db.close()
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.realpath(_morvel.__file__))
    env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    rng = random.Random(77)
    stored_api, total_acked, next_id = 0, 0, 0
    for round_no in range(15):
        child = subprocess.Popen(
            [sys.executable, "-c", CHILD, path, str(next_id), str(round_no)],
            stdout=subprocess.PIPE,
            env=env,
            text=True,
        )
        lines = []
        for _ in range(rng.randint(0, 20)):
            line = child.stdout.readline()
            if not line:
                break
            lines.append(line)
        time.sleep(rng.random() * 0.01)
        child.send_signal(signal.SIGKILL)
        lines += child.stdout.read().splitlines()
        child.wait()
        acked = 0
        for line in lines:
            if len(line.split()) != 2:  # cut short by the kill: its change is the one in flight
                continue
            kind, n = line.split()
            if kind == "api":
                acked += 1
            next_id = max(next_id, int(n) + 1)
        total_acked += acked
        next_id += 2  # the change in flight (its line cut short or unwritten) may have committed

        db = _morvel.database.Database.open(path)
        # Every acknowledged upsert is there, and at most the one the kill cut short besides.
        nodes = db.get_hnsw_stats("a").node_count
        assert stored_api + acked <= nodes <= stored_api + acked + 1, (round_no, nodes)
        stored_api = nodes
        db.search_hnsw("a", np.zeros(8, dtype=np.float32), 3)
        rows = db.execute_sql("SELECT count(*) AS n FROM t")[0]["n"]
        assert db.get_hnsw_stats("t_e").node_count == rows, round_no
        db.execute_sql("SELECT id FROM t ORDER BY vector_distance(e, ?, 'l2') LIMIT 3",
                       [[0.0] * 8])
        db.close()
    assert total_acked > 5
