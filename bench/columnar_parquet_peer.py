#!/usr/bin/env python3
"""Peer figures for columnar_bench: Parquet's decode of the same columns through pyarrow.

columnar_bench writes every column it decodes as raw little-endian values (byte strings as an
int64 offsets file and a data file) and a manifest, then runs this script:

    python3 bench/columnar_parquet_peer.py MANIFEST REPS

Manifest lines: NAME TYPE PARQUET_ENCODING KIND ROWS PATH, KIND one of int64, float64, bool,
binary, PARQUET_ENCODING a Parquet encoding or "DICTIONARY". Each column is written once, not
timed, as a one-column Parquet file in memory without compression or statistics, not nullable,
and read back with pyarrow.parquet.read_table, without threads (one decoder against another,
timed in this process's processor time, as pyarrow still decodes partly in its own threads,
against columnar_bench's decoding thread) and with them (pyarrow's default, wall-clock time),
best of REPS runs each. Prints
"NAME TYPE parquet seconds=X threaded_seconds=Y encoding=E" per line.
"""
import sys
import time

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq


def load(kind: str, rows: int, path: str) -> pa.Array:
    if kind == "binary":
        offsets = np.fromfile(path + ".offsets", dtype="<i8")
        data = np.fromfile(path + ".data", dtype=np.uint8)
        arr = pa.Array.from_buffers(pa.large_binary(), rows,
                                    [None, pa.py_buffer(offsets), pa.py_buffer(data)])
        # Parquet readers give 32-bit offsets by default; write that type so none is cast.
        return arr.cast(pa.binary())
    dtype = {"int64": "<i8", "float64": "<f8", "bool": np.uint8}[kind]
    values = np.fromfile(path, dtype=dtype)
    assert len(values) == rows, path
    if kind == "bool":
        return pa.array(values.astype(bool))
    return pa.array(values)


def parquet_bytes(arr: pa.Array, encoding: str) -> pa.Buffer:
    table = pa.table({"c": arr}, schema=pa.schema([pa.field("c", arr.type, nullable=False)]))
    sink = pa.BufferOutputStream()
    options = dict(compression="NONE", write_statistics=False)
    if encoding == "DICTIONARY":
        # A dictionary as large as the column needs, so that no page falls back to plain.
        options.update(use_dictionary=True, dictionary_pagesize_limit=1 << 30)
    else:
        options.update(use_dictionary=False, column_encoding={"c": encoding})
    pq.write_table(table, sink, **options)
    return sink.getvalue()


def main() -> int:
    manifest, reps = sys.argv[1], int(sys.argv[2])
    for line in open(manifest):
        name, typ, encoding, kind, rows, path = line.split()
        rows = int(rows)
        buf = parquet_bytes(load(kind, rows, path), encoding)
        best = {}
        for threads in (False, True):
            best[threads] = float("inf")
            clock = time.perf_counter if threads else time.process_time
            for _ in range(reps):
                t0 = clock()
                table = pq.read_table(pa.BufferReader(buf), use_threads=threads)
                best[threads] = min(best[threads], clock() - t0)
                assert table.num_rows == rows
                del table
        print(f"{name} {typ} parquet seconds={best[False]:.6f} "
              f"threaded_seconds={best[True]:.6f} encoding={encoding}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
