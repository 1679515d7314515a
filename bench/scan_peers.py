#!/usr/bin/env python3
"""scan_bench's columnar queries beside DuckDB: runs build/bench/scan_bench --part columnar (ours),
then DuckDB over the same rows (built by the same formulas in DuckDB's own SQL) and the same
queries, best of three, once on one thread (as our scan runs) and once on all threads. Prints
each query's figures and the ratios (DuckDB's time over ours). Not run by CI.

With --knn, the nearest-neighbour part instead: scan_bench --part knn writes its vectors, queries
and answers, and hnswlib (pinned) builds an index with the same parameters (m 16,
ef_construction 200) over the same vectors and searches at the same width (50); prints the
recall@10 of both indexes against NumPy's exact answer, and checks the scan road against it.

    python3 bench/scan_peers.py [path/to/scan_bench] [--rows N] [--knn [--vectors N]]
"""
import os
import re
import subprocess
import sys
import tempfile
import time

import duckdb


def queries(rows: int):
    lo, hi = rows // 2, rows // 2 + rows // 100 - 1
    return [
        ("count x BETWEEN (clustered, 1%)", f"SELECT count(*) FROM t WHERE x BETWEEN {lo} AND {hi}"),
        ("count y BETWEEN (scattered, 1%)", "SELECT count(*) FROM t WHERE y BETWEEN 0 AND 100000"),
        ("sum(v)", "SELECT sum(v) FROM t"),
    ]


def duckdb_times(rows: int, threads: int) -> dict:
    con = duckdb.connect(":memory:")
    con.execute(f"SET threads = {threads}")
    con.execute(
        "CREATE TABLE t AS SELECT i::BIGINT AS id, i::BIGINT AS x, "
        "((i::UBIGINT * 2654435761) % 10000019)::BIGINT AS y, (i % 1000)::DOUBLE / 2.0 AS v "
        f"FROM range({rows}) r(i)")
    out = {}
    for name, sql in queries(rows):
        best = float("inf")
        answer = None
        for _ in range(3):
            start = time.perf_counter()
            answer = con.execute(sql).fetchall()[0][0]
            best = min(best, time.perf_counter() - start)
        out[name] = (best * 1e3, answer)
    return out


def read_fvecs(path: str):
    import numpy as np
    raw = np.fromfile(path, dtype=np.int32)
    return raw.reshape(-1, raw[0] + 1)[:, 1:].view(np.float32).copy()


def knn_peer(exe: str, args: list) -> None:
    import hnswlib
    import numpy as np
    k, width = 10, 50
    with tempfile.TemporaryDirectory() as work:
        prefix = os.path.join(work, "v")
        cmd = [exe, "--part", "knn", "--write-vectors", prefix]
        if "--vectors" in args:
            cmd += ["--vectors", args[args.index("--vectors") + 1]]
        run = subprocess.run(cmd, check=True, capture_output=True, text=True)
        print(run.stdout, end="")
        base = read_fvecs(prefix + ".base.fvecs")
        queries = read_fvecs(prefix + ".queries.fvecs")
        by_index, by_scan = [], []  # as vector numbers: row id i is vector i - 1
        with open(prefix + ".answers.txt") as f:
            for line in f:
                index_part, scan_part = line.split(" scan")
                by_index.append([int(x) - 1 for x in index_part.split()[1:]])
                by_scan.append([int(x) - 1 for x in scan_part.split()])
    wide = base.astype(np.float64)
    norms = (wide ** 2).sum(axis=1)
    exact = [np.argsort(norms - 2.0 * wide @ q)[:k].tolist() for q in queries.astype(np.float64)]

    def recall(found):
        return sum(len(set(f) & set(t)) for f, t in zip(found, exact)) / (len(exact) * k)

    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.init_index(max_elements=len(base), M=16, ef_construction=200, random_seed=100)
    index.add_items(base, np.arange(len(base)))
    index.set_ef(width)
    labels, _ = index.knn_query(queries, k=k, num_threads=1)
    print(f"  exact answers (NumPy): scan road recall@{k} {recall(by_scan):.3f} (must be 1)")
    print(f"  width {width}: ours recall@{k} {recall(by_index):.3f}  "
          f"hnswlib recall@{k} {recall(labels.tolist()):.3f}  ({len(queries)} queries)")


def main() -> None:
    args = sys.argv[1:]
    rows = 10000000
    if "--rows" in args:
        rows = int(args[args.index("--rows") + 1])
    exe = next((a for a in args if not a.startswith("--") and os.path.exists(a)),
               "build/bench/scan_bench")
    if "--knn" in args:
        knn_peer(exe, args)
        return
    run = subprocess.run([exe, "--part", "columnar", "--rows", str(rows)], check=True,
                         capture_output=True, text=True)
    ours = {}
    for line in run.stdout.splitlines():
        print(line)
        m = re.match(r"\s+(.+?)\s+ours\s+([\d.]+) ms", line)
        if m:
            ours[m.group(1)] = float(m.group(2))
    one = duckdb_times(rows, 1)
    many = duckdb_times(rows, os.cpu_count() or 1)
    for name, _ in queries(rows):
        o = ours.get(name)
        d1, a1 = one[name]
        dn, _ = many[name]
        print(f"  {name:34s} ours {o:9.2f} ms  DuckDB 1 thread {d1:8.2f} ms (ratio {d1 / o:.3f})"
              f"  all threads {dn:8.2f} ms (ratio {dn / o:.3f})  answer {a1}")


if __name__ == "__main__":
    main()
