#!/usr/bin/env python3
"""Side-by-side comparison of bench/hnsw_bench with Debian's python3-hnswlib.

Writes a fixed-seed data set as .fvecs files, builds both indexes with the same parameters on
one thread, and prints build time and, per search width, recall@k and queries per second.
Not part of CI:  bench/hnswlib_compare.py --bench build/bench/hnsw_bench
--upkeep compares insert throughput instead: hnswlib's add_items in batches (with and without
saving the index after each batch) against the SQL row upkeep with a commit per batch, then the
steps of one more single-row insert into the full index (load, upsert, flush, commit) beside
hnswlib's add of that one vector and its save of the index, at each of --sizes rows.
hnswlib may come from Debian (python3-hnswlib) or a virtual environment:
  python3 -m venv .venv && .venv/bin/pip install hnswlib numpy
  .venv/bin/python bench/hnswlib_compare.py --upkeep
"""
import argparse
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np


def write_fvecs(path, data):
    n, d = data.shape
    out = np.empty((n, d + 1), dtype=np.float32)
    out[:, 0] = np.array([d], dtype=np.int32).view(np.float32)[0]
    out[:, 1:] = data
    out.tofile(path)


def make_data(n, nq, dim, clusters, seed):
    # Clustered data: random centres plus Gaussian noise, closer to real embeddings than
    # uniform noise (on which no method reaches high recall at small widths).
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim)).astype(np.float32)
    def draw(count):
        which = rng.integers(0, clusters, count)
        return (centres[which] + 0.5 * rng.standard_normal((count, dim))).astype(np.float32)
    return draw(n), draw(nq)


def exact_top_k(base, queries, k):
    base_sq = (base.astype(np.float64) ** 2).sum(axis=1)
    result = np.empty((len(queries), k), dtype=np.int64)
    for start in range(0, len(queries), 256):
        q = queries[start:start + 256].astype(np.float64)
        d = base_sq[None, :] - 2.0 * q @ base.astype(np.float64).T
        part = np.argpartition(d, k, axis=1)[:, :k]
        order = np.take_along_axis(d, part, axis=1).argsort(axis=1)
        result[start:start + 256] = np.take_along_axis(part, order, axis=1)
    return result


def recall(found, truth, k):
    hits = 0
    for f, t in zip(found, truth):
        hits += len(set(f[:k].tolist()) & set(t[:k].tolist()))
    return hits / (len(truth) * k)


def run_hnswlib(base, queries, truth, args, widths):
    import hnswlib
    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.init_index(max_elements=len(base), M=args.m, ef_construction=args.ef_construction,
                     random_seed=100)
    index.set_num_threads(1)
    t0 = time.perf_counter()
    index.add_items(base, np.arange(len(base)), num_threads=1)
    build = time.perf_counter() - t0
    lines = [f"build_s={build:.3f}"]
    for ef in widths:
        index.set_ef(ef)
        t0 = time.perf_counter()
        labels = []
        for q in queries:  # one query per call, like the C++ bench
            l, _ = index.knn_query(q.reshape(1, -1), k=args.k, num_threads=1)
            labels.append(l[0])
        elapsed = time.perf_counter() - t0
        lines.append(f"ef={ef} recall@{args.k}={recall(labels, truth, args.k):.4f} "
                     f"qps={len(queries) / elapsed:.1f}")
        t0 = time.perf_counter()
        l, _ = index.knn_query(queries, k=args.k, num_threads=1)
        lines[-1] += f" qps_batched={len(queries) / (time.perf_counter() - t0):.1f}"
    lines.append(f"peak_rss_kib={resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}")
    return lines


def run_hnswlib_upkeep(base, extra, args, work):
    """Inserts in batches of --batch, one thread; each batch also saves the index file (the
    persisted form a commit would write), reported separately. Then one more vector is added to
    the full index and the index saved once, each timed (milliseconds)."""
    import hnswlib
    out = []
    for save in (False, True):
        index = hnswlib.Index(space="l2", dim=base.shape[1])
        index.init_index(max_elements=len(base) + SINGLE_ROWS, M=args.m,
                         ef_construction=args.ef_construction, random_seed=100)
        index.set_num_threads(1)
        path = os.path.join(work, "hnswlib_upkeep.bin")
        t0 = time.perf_counter()
        for start in range(0, len(base), args.batch):
            chunk = base[start:start + args.batch]
            index.add_items(chunk, np.arange(start, start + len(chunk)), num_threads=1)
            if save:
                index.save_index(path)
        rate = len(base) / (time.perf_counter() - t0)
        out.append(rate)
    adds, saves = [], []
    for i, v in enumerate(extra):
        # Processor time of this thread, as the bench reports its steps: on a shared machine
        # preemption would decide a wall-clock figure this short.
        t0 = time.thread_time()
        index.add_items(v.reshape(1, -1), np.array([len(base) + i]), num_threads=1)
        adds.append(1e3 * (time.thread_time() - t0))
        t0 = time.perf_counter()
        index.save_index(os.path.join(work, "hnswlib_upkeep.bin"))
        saves.append(1e3 * (time.perf_counter() - t0))
    out.append(sorted(adds)[len(adds) // 2])
    out.append(sorted(saves)[len(saves) // 2])
    return out


# One more row, five times: the bench and hnswlib each report the median.
SINGLE_ROWS = 5


def upkeep_at(n, args, base, queries, work):
    # The bench inserts all but the last vectors, then times single-row inserts of them.
    rows = base[:n] if n <= len(base) else make_data(n, 1, args.dim, args.clusters, seed=42)[0]
    path = os.path.join(work, f"upkeep_{n}_{args.dim}.fvecs")
    write_fvecs(path, np.concatenate([rows, queries[:SINGLE_ROWS]]))
    h_add, h_save, h_one, h_save_once = run_hnswlib_upkeep(rows, queries[:SINGLE_ROWS], args, work)
    print(f"rows={n} hnswlib: inserts_per_s={h_add:.1f} with_save_per_batch={h_save:.1f} "
          f"single_add_ms={h_one:.3f} save_ms={h_save_once:.1f}", flush=True)
    cmd = [args.bench, "--mode", "upkeep", "--base", path, "--n", str(n),
           "--m", str(args.m), "--ef_construction", str(args.ef_construction),
           "--batch", str(args.batch)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    print(f"rows={n} hnsw_bench:\n  " + "\n  ".join(out.strip().splitlines()), flush=True)
    ours = float(re.search(r"upkeep_inserts_per_s=([\d.]+)", out).group(1))
    step = dict((k, float(v)) for k, v in re.findall(r"\b(load|upsert|flush|commit)=([\d.]+)", out))
    graph_upsert = float(re.search(r"index_upsert_cpu_ms=([\d.]+)", out).group(1))
    step_cpu = float(re.search(r"single_row_upsert_cpu_ms=([\d.]+)", out).group(1))
    print(f"rows={n} insert ratio (morvel upkeep / hnswlib add): {ours / h_add:.3f}; "
          f"against hnswlib add + save per batch: {ours / h_save:.3f}")
    print(f"rows={n} one more row: load_ms={step['load']:.3f} "
          f"upsert_ms={step['upsert']:.3f} upsert_cpu_ms={step_cpu:.3f} (hnswlib add cpu "
          f"{h_one:.3f}, ratio {step_cpu / h_one:.2f}; the graph's own upsert cpu "
          f"{graph_upsert:.3f}, ratio {graph_upsert / h_one:.2f}) flush+commit_ms={step['flush'] + step['commit']:.1f} "
          f"(hnswlib save {h_save_once:.1f})", flush=True)


def parse(lines):
    build = None
    rows = {}
    for line in lines:
        if line.startswith("build_s="):
            build = float(line.split("=")[1])
        m = re.match(r"ef=(\d+) recall@\d+=([\d.]+) qps=([\d.]+)(?: qps_batched=([\d.]+))?", line)
        if m:
            # hnswlib's per-query calls pay Python overhead; take its better figure.
            qps = max(float(m.group(3)), float(m.group(4) or 0))
            rows[int(m.group(1))] = (float(m.group(2)), qps)
    return build, rows


def best_qps(rows, target):
    ok = [(qps, ef) for ef, (r, qps) in rows.items() if r >= target]
    return max(ok) if ok else (None, None)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bench", default="build/bench/hnsw_bench")
    p.add_argument("--n", type=int, default=100000)
    p.add_argument("--queries", type=int, default=1000)
    p.add_argument("--dim", type=int, default=128)
    p.add_argument("--clusters", type=int, default=100)
    p.add_argument("--m", type=int, default=16)
    p.add_argument("--ef_construction", type=int, default=200)
    p.add_argument("--k", type=int, default=10)
    p.add_argument("--ef", default="10,20,50,100,200")
    p.add_argument("--dir", default=None, help="where to keep the .fvecs files")
    p.add_argument("--skip-hnswlib", action="store_true")
    p.add_argument("--skip-morvel", action="store_true")
    p.add_argument("--upkeep", action="store_true",
                   help="compare insert throughput with a commit every --batch rows instead")
    p.add_argument("--batch", type=int, default=1000)
    p.add_argument("--sizes", default="20000,100000",
                   help="row counts of the --upkeep runs, comma-separated")
    args = p.parse_args()
    widths = [int(x) for x in args.ef.split(",")]

    work = args.dir or tempfile.mkdtemp(prefix="hnsw_compare_")
    os.makedirs(work, exist_ok=True)
    base_path = os.path.join(work, f"base_{args.n}_{args.dim}.fvecs")
    query_path = os.path.join(work, f"query_{args.n}_{args.dim}.fvecs")
    base, queries = make_data(args.n, args.queries, args.dim, args.clusters, seed=42)
    write_fvecs(base_path, base)
    write_fvecs(query_path, queries)
    if args.upkeep:
        for n in [int(x) for x in args.sizes.split(",")]:
            upkeep_at(n, args, base, queries, work)
        return 0
    truth = exact_top_k(base, queries, args.k)

    results = {}
    if not args.skip_hnswlib:
        lines = run_hnswlib(base, queries, truth, args, widths)
        print("hnswlib:\n  " + "\n  ".join(lines), flush=True)
        results["hnswlib"] = parse(lines)
    if not args.skip_morvel:
        cmd = [args.bench, "--base", base_path, "--queries", query_path, "--m", str(args.m),
               "--ef_construction", str(args.ef_construction), "--k", str(args.k),
               "--ef", args.ef]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        lines = out.strip().splitlines()
        print("hnsw_bench:\n  " + "\n  ".join(lines), flush=True)
        results["morvel"] = parse(lines)
    if len(results) == 2:
        (hb, hrows), (mb, mrows) = results["hnswlib"], results["morvel"]
        print(f"build ratio (morvel / hnswlib): {mb / hb:.3f}  (target <= 1.25)")
        hq, hef = best_qps(hrows, 0.95)
        mq, mef = best_qps(mrows, 0.95)
        if hq and mq:
            print(f"qps at recall>=0.95: hnswlib {hq:.1f} (ef={hef}), morvel {mq:.1f} (ef={mef}),"
                  f" ratio {mq / hq:.3f}  (target >= 0.8)")
        else:
            print("recall 0.95 not reached by one side; widen --ef")
    return 0


if __name__ == "__main__":
    sys.exit(main())
