#!/usr/bin/env python3
"""Side by side: loading the catalog of N tables at open (catalog_bench) against SQLite
reading the schema of a database file with the same N tables (8 columns, primary key).
Opt-in; never run by CI. Usage: catalog_compare.py BUILD_DIR"""
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time


def sqlite_schema_load_ms(n, repeats=5):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "schema.db")
        db = sqlite3.connect(path)
        cols = ("column_0 BIGINT NOT NULL, column_1 TEXT, column_2 DECIMAL(12,2), column_3 TIMESTAMP, "
                "column_4 BIGINT, column_5 TEXT, column_6 DECIMAL(12,2), column_7 TIMESTAMP, "
                "PRIMARY KEY (column_0)")
        with db:
            for i in range(n):
                db.execute(f"CREATE TABLE t{i} ({cols})")
        db.close()
        best = None
        for _ in range(repeats):
            start = time.perf_counter()
            db = sqlite3.connect(path)
            db.execute("SELECT count(*) FROM t0").fetchall()  # forces the schema parse
            elapsed = (time.perf_counter() - start) * 1000
            db.close()
            best = elapsed if best is None else min(best, elapsed)
        return best


def ours_ms(build, n):
    out = subprocess.run(
        [os.path.join(build, "bench", "catalog_bench"), f"--benchmark_filter=BM_LoadCatalog/{n}$",
         "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    return json.loads(out)["benchmarks"][0]["real_time"]


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    for n in (1000, 10000):
        peer = sqlite_schema_load_ms(n)
        ours = ours_ms(build, n)
        print(f"{n} tables: catalog load {ours:.2f} ms, sqlite schema load {peer:.2f} ms, "
              f"ratio {ours / peer:.2f}")


if __name__ == "__main__":
    main()
