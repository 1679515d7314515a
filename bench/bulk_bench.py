#!/usr/bin/env python3
"""Bulk work side by side through Python: _morvel against sqlite3 and DuckDB, in memory and on
disk, on the same rows t(id INTEGER PRIMARY KEY, k INTEGER, v DOUBLE, s TEXT) with k taking
rows/10 values. Each engine and mode runs the whole sequence in a fresh child process (so that
its peak RSS is its own), the engines interleaved, --repeat times; the table gives the median
seconds, the spread (max - min) and peer seconds / our seconds (above 1: we are faster).
Steps: COPY FROM CSV (sqlite3: csv module + executemany in one transaction), a second load
(ours: Database.copy_from_csv), SUM(v) over 10% of the primary key (the first query after the
loads, then the same query again), SUM(v) over every row,
GROUP BY k, CREATE INDEX on k, DELETE of every second row, DROP TABLE of the rest, TRUNCATE of
the second table (sqlite3: DELETE without WHERE). Peak RSS is taken after the GROUP BY (load + range + GROUP BY).
--limit MB: instead, loads the rows into an in-memory database limited to MB and prints the
outcome and the peak RSS. Opt-in; never run by CI.
--only STEP[,STEP...]: the load (copy) and the named steps only, the others left out (for
profiling one step: --only copy --engines morvel).
Usage: PYTHONPATH=BUILD/python bulk_bench.py [--rows N[,N...]] [--repeat N] [--limit MB]
       [--only STEPS] [--engines E[,E...]]"""
import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

STEPS = ("copy", "load2", "range_sum", "range_warm", "full_sum", "group_by", "create_index", "delete", "drop", "truncate")
SCHEMA = "id INTEGER PRIMARY KEY, k INTEGER, v DOUBLE, s TEXT"


def make_csv(path, rows):
    groups = max(1, rows // 10)
    with open(path, "w") as f:
        for i in range(rows):
            f.write(f"{i},{(i * 7919) % groups},{i * 0.5},name {i % 1000}\n")


def dir_bytes(path):
    """The disk blocks the files hold: a file grown ahead of its data (a log made to a size
    before it is written) counts for what it holds, not for its length."""
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.stat(os.path.join(root, name)).st_blocks * 512
            except OSError:
                pass
    return total


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


class Ours:
    def __init__(self, path):
        import _morvel
        D = _morvel.database.Database
        self.db = D.open(path) if path else D.open_in_memory()

    def sql(self, text):
        got = self.db.execute_sql(text)  # a query gives a list of dicts
        return [tuple(r.values()) for r in got] if isinstance(got, list) else got

    def copy(self, table, csv_path):
        self.sql(f"COPY {table} FROM '{csv_path}'")

    def load2(self, table, csv_path):
        with open(csv_path, "rb") as f:
            self.db.copy_from_csv(table, f)

    def truncate(self, table):
        self.sql(f"TRUNCATE {table}")

    def close(self):
        self.db.close()


class Sqlite:
    def __init__(self, path):
        import sqlite3
        self.con = sqlite3.connect(path or ":memory:", isolation_level=None)
        if path:
            self.con.execute("PRAGMA journal_mode=WAL")

    def sql(self, text):
        return self.con.execute(text).fetchall()

    def copy(self, table, csv_path):
        import csv
        with open(csv_path, newline="") as f:
            self.con.execute("BEGIN")
            self.con.executemany(f"INSERT INTO {table} VALUES (?, ?, ?, ?)", csv.reader(f))
            self.con.execute("COMMIT")

    load2 = copy

    def truncate(self, table):
        self.sql(f"DELETE FROM {table}")

    def close(self):
        self.con.close()


class Duck:
    def __init__(self, path):
        import duckdb
        self.con = duckdb.connect(path or ":memory:")

    def sql(self, text):
        return self.con.execute(text).fetchall()

    def copy(self, table, csv_path):
        self.sql(f"COPY {table} FROM '{csv_path}' (FORMAT csv, HEADER false)")

    load2 = copy

    def truncate(self, table):
        self.sql(f"TRUNCATE {table}")

    def close(self):
        self.con.close()


ENGINES = {"morvel": Ours, "sqlite3": Sqlite, "duckdb": Duck}
FILES = {"morvel": "db.morvel", "sqlite3": "db.sqlite", "duckdb": "db.duckdb"}


def child(engine, mode, rows, csv_path, work, only):
    """Runs the sequence once and prints {step: seconds, "rss_mb": ..., "disk_mb": ...}."""
    path = os.path.join(work, FILES[engine]) if mode == "disk" else None
    db = ENGINES[engine](path)
    out = {}

    def timed(step, fn):
        if step != "copy" and step not in only:
            return
        start = time.perf_counter()
        fn()
        out[step] = time.perf_counter() - start

    db.sql(f"CREATE TABLE t ({SCHEMA})")
    db.sql(f"CREATE TABLE t2 ({SCHEMA})")
    timed("copy", lambda: db.copy("t", csv_path))
    timed("load2", lambda: db.load2("t2", csv_path))
    low, high = rows // 2, rows // 2 + rows // 10 - 1
    got = {}
    timed("range_sum", lambda: got.update(
        r=db.sql(f"SELECT SUM(v) FROM t WHERE id BETWEEN {low} AND {high}")))
    if "r" in got:
        assert abs(got["r"][0][0] - sum(i * 0.5 for i in range(low, high + 1))) < 1e-6, got
    timed("range_warm", lambda: got.update(
        w=db.sql(f"SELECT SUM(v) FROM t WHERE id BETWEEN {low} AND {high}")))
    if "w" in got:
        assert abs(got["w"][0][0] - sum(i * 0.5 for i in range(low, high + 1))) < 1e-6, got
    timed("full_sum", lambda: got.update(f=db.sql("SELECT SUM(v) FROM t")))
    if "f" in got:
        assert abs(got["f"][0][0] - sum(i * 0.5 for i in range(rows))) < 1e-3, got
    timed("group_by", lambda: got.update(
        g=db.sql("SELECT k, COUNT(*), SUM(v) FROM t GROUP BY k")))
    if "g" in got:
        assert len(got["g"]) == max(1, rows // 10), len(got["g"])
    out["rss_mb"] = peak_rss_mb()
    if path:
        out["disk_mb"] = dir_bytes(work) / 1e6
    timed("create_index", lambda: db.sql("CREATE INDEX t_k ON t (k)"))
    timed("delete", lambda: db.sql("DELETE FROM t WHERE id % 2 = 0"))
    if "delete" in out:
        assert db.sql("SELECT COUNT(*) FROM t")[0][0] == rows // 2
    timed("drop", lambda: db.sql("DROP TABLE t"))
    timed("truncate", lambda: db.truncate("t2"))
    if "truncate" in out:
        assert db.sql("SELECT COUNT(*) FROM t2")[0][0] == 0
    db.close()
    print(json.dumps(out))


def run_child(engine, mode, rows, csv_path, root, only):
    work = tempfile.mkdtemp(dir=root)
    try:
        cmd = [sys.executable, __file__, "--child", engine, mode, str(rows), csv_path, work,
               ",".join(only)]
        done = subprocess.run(cmd, capture_output=True, text=True, check=True)
        return json.loads(done.stdout.strip().splitlines()[-1])
    finally:
        shutil.rmtree(work, ignore_errors=True)


def report(rows, results, repeat, only):
    """Prints the table for one row count; returns the medians by (step, mode, engine)."""
    medians = {}
    print(f"\n{rows} rows, median of {repeat} (spread = max - min); ratio = peer s / our s")
    modes = ("memory", "disk")
    head = f"{'step':13}{'mode':7}" + "".join(f"{e + ' s':>17}" for e in ENGINES)
    print(head + f"{'vs sqlite3':>11}{'vs duckdb':>10}")
    for step in (s for s in STEPS if s == "copy" or s in only):
        for mode in modes:
            med = {}
            line = f"{step:13}{mode:7}"
            for e in ENGINES:
                xs = [r[step] for r in results[(e, mode)]]
                if not xs:
                    line += f"{'-':>17}"
                    continue
                med[e] = statistics.median(xs)
                medians[(step, mode, e)] = med[e]
                line += f"{med[e]:>10.4f}±{max(xs) - min(xs):<6.4f}"
            for peer, width in (("sqlite3", 11), ("duckdb", 10)):
                # A ratio needs both engines' runs: either may be left out by --engines.
                both = peer in med and "morvel" in med
                line += f"{med[peer] / med['morvel']:>{width}.3f}" if both else f"{'-':>{width}}"
            print(line)
    for key, label in (("rss_mb", "peak RSS MB (load + GROUP BY)"), ("disk_mb", "disk MB open")):
        for mode in modes:
            if key == "disk_mb" and mode == "memory":
                continue
            cells = "".join(
                f"{statistics.median(r[key] for r in results[(e, mode)]):>17.1f}"
                if results[(e, mode)] else f"{'-':>17}" for e in ENGINES)
            print(f"{label:32}{mode:7}{cells}")
    return medians


def report_growth(by_rows):
    """How each step's time grows from one row count to the next (x10 rows: linear is x10)."""
    counts = sorted(by_rows)
    print("\ngrowth of the median time between row counts " + " -> ".join(map(str, counts)))
    keys = sorted({k[:2] for m in by_rows.values() for k in m},
                  key=lambda k: (STEPS.index(k[0]), ("memory", "disk").index(k[1])))
    for step, mode in keys:
        line = f"{step:13}{mode:7}"
        for e in ENGINES:
            steps = []
            for a, b in zip(counts, counts[1:]):
                x, y = by_rows[a].get((step, mode, e)), by_rows[b].get((step, mode, e))
                steps.append(f"x{y / x:.1f}" if x and y else "-")
            line += f"  {e} " + " ".join(steps)
        print(line)


def limit_run(rows, csv_path, limit_mb):
    import _morvel
    config = _morvel.types.EmbeddedConfig(memory_limit_bytes=limit_mb << 20)
    db = _morvel.database.Database.open_with_config(config)
    db.execute_sql(f"CREATE TABLE t ({SCHEMA})")
    start = time.perf_counter()
    try:
        db.execute_sql(f"COPY t FROM '{csv_path}'")
        outcome = "loaded"
    except Exception as e:  # the limit's error is the expected outcome under a small limit
        outcome = f"{type(e).__name__}: {e}"
    took = time.perf_counter() - start
    print(f"limit {limit_mb} MB, {rows} rows: {outcome} after {took:.2f} s; "
          f"memory_usage() {db.memory_usage().used_bytes / 2**20:.1f} MB; peak RSS {peak_rss_mb():.1f} MB")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        engine, mode, rows, csv_path, work, only = sys.argv[2:8]
        child(engine, mode, int(rows), csv_path, work, set(only.split(",")))
        return
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", default="1000000")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--limit", type=int, default=None)
    ap.add_argument("--engines", default=",".join(ENGINES))
    ap.add_argument("--only", default=",".join(STEPS))
    args = ap.parse_args()
    only = [s for s in args.only.split(",") if s]
    unknown = set(only) - set(STEPS)
    if unknown:
        ap.error(f"unknown steps {sorted(unknown)}; steps are {', '.join(STEPS)}")
    engines = [e for e in args.engines.split(",") if e]
    unknown = set(engines) - set(ENGINES)
    if unknown or not engines:
        ap.error(f"unknown engines {sorted(unknown)}; engines are {', '.join(ENGINES)}")
    root = tempfile.mkdtemp(prefix="bulk-bench-")
    by_rows = {}
    try:
        for rows in (int(r) for r in args.rows.split(",")):
            csv_path = os.path.join(root, f"rows{rows}.csv")
            make_csv(csv_path, rows)
            if args.limit is not None:
                limit_run(rows, csv_path, args.limit)
                continue
            results = {(e, m): [] for e in ENGINES for m in ("memory", "disk")}
            for _ in range(args.repeat):
                for mode in ("memory", "disk"):
                    for e in engines:
                        results[(e, mode)].append(run_child(e, mode, rows, csv_path, root, only))
            by_rows[rows] = report(rows, results, args.repeat, only)
        if len(by_rows) > 1:
            report_growth(by_rows)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
