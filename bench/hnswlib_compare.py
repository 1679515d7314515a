#!/usr/bin/env python3
"""Side-by-side comparison of bench/hnsw_bench with Debian's python3-hnswlib.

Writes a fixed-seed data set as .fvecs files, builds both indexes with the same parameters on
one thread, and prints build time and, per search width, recall@k and queries per second.
Not part of CI:  bench/hnswlib_compare.py --bench build/bench/hnsw_bench
--python compares from Python in one process: upsert_to_hnsw + commit of one vector into the
full index beside hnswlib's add_items and faiss's add, search QPS at recall 0.95 and 0.99, one
autocommit INSERT into an HNSW-indexed table at each of --sizes rows, 1,000-row SQL batches
beside hnswlib add_items + save_index, SQL KNN beside search_hnsw over the table's own index
and NumPy brute force, and CREATE INDEX ... USING HNSW beside the same upserts in one
transaction:
  .venv/bin/python bench/hnswlib_compare.py --python
(search QPS: the median of --search-reps rounds, each engine once a round, with the 10th and
90th percentiles, and the per-round ratio's; --search-only stops after it)
--upkeep compares insert throughput instead: hnswlib's add_items in batches (with and without
saving the index after each batch) against the SQL row upkeep with a commit per batch, then the
steps of one more single-row insert into the full index (load, upsert, flush, commit) beside
hnswlib's add of that one vector and its save of the index, at each of --sizes rows.
--memory reports the resident growth of each index over --n vectors, one process each:
  .venv/bin/python bench/hnswlib_compare.py --memory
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

# Every engine here runs on one thread, NumPy's brute force too (a shared machine's other cores
# would otherwise decide its figure).
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402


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


# ---- from Python: the database's own calls beside hnswlib, faiss and NumPy, in one process ----

def spread(samples):
    """Median with the 10th and 90th percentiles, in the samples' unit."""
    s = sorted(samples)
    pick = lambda q: s[min(len(s) - 1, int(q * (len(s) - 1) + 0.5))]
    return pick(0.5), pick(0.1), pick(0.9)


def shown(samples, unit="ms", scale=1e3):
    med, lo, hi = spread(samples)
    return f"{med * scale:.3f} {unit} [p10 {lo * scale:.3f}, p90 {hi * scale:.3f}]"


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def vector_literal(v):
    return "[" + ", ".join(f"{float(x):.9g}" for x in v) + "]"  # exact for float32


def sql_insert_text(table, ids, rows):
    return f"INSERT INTO {table} VALUES " + ", ".join(
        f"({i}, {vector_literal(v)})" for i, v in zip(ids, rows))


def python_side(args, base, queries):
    # faiss first: its OpenMP runtime needs room in the static TLS block, which the module's
    # thread-locals can take up when it is loaded first ("cannot allocate memory in static TLS
    # block").
    try:
        import faiss
        faiss.omp_set_num_threads(1)
    except ImportError:
        faiss = None
    import _morvel
    import hnswlib
    Database = _morvel.database.Database
    T = _morvel.types
    n, dim, reps = len(base), base.shape[1], args.reps
    if max(int(x) for x in args.sizes.split(",")) != n:
        raise SystemExit("--python: the largest of --sizes must equal --n")
    truth = exact_top_k(base, queries, args.k)
    key = lambda i: int(i).to_bytes(8, "big")
    print(f"from Python: {n} x {dim} clustered vectors, m={args.m} "
          f"ef_construction={args.ef_construction}, one thread; figures are medians with the "
          f"10th and 90th percentiles of {reps} runs unless said otherwise", flush=True)

    # The same vectors in the three indexes, all but the last `reps` (added one at a time below).
    bulk = n - reps
    db = Database.new()
    db.create_hnsw_index("v", T.HnswConfig(dim, m=args.m, ef_construction=args.ef_construction,
                                           metric=T.Metric.L2))
    t0 = time.perf_counter()
    txn = db.begin(T.TxnMode.READ_WRITE)
    for i in range(bulk):
        txn.upsert_to_hnsw("v", key(i), base[i])
    txn.commit()
    ours_build = time.perf_counter() - t0
    h = hnswlib.Index(space="l2", dim=dim)
    h.init_index(max_elements=n, M=args.m, ef_construction=args.ef_construction, random_seed=100)
    h.set_num_threads(1)
    hnsw_build = timed(lambda: h.add_items(base[:bulk], np.arange(bulk), num_threads=1))
    f = None
    if faiss:
        f = faiss.IndexHNSWFlat(dim, args.m)
        f.hnsw.efConstruction = args.ef_construction
        faiss_build = timed(lambda: f.add(base[:bulk]))
    print(f"build of {bulk}: upsert_to_hnsw in one transaction {ours_build:.1f} s, hnswlib "
          f"add_items {hnsw_build:.1f} s" + (f", faiss add {faiss_build:.1f} s" if f else ""),
          flush=True)

    ours_one, h_one, f_one = [], [], []
    for j in range(reps):  # interleaved: one of each per round
        i = bulk + j

        def one():
            t = db.begin(T.TxnMode.READ_WRITE)
            t.upsert_to_hnsw("v", key(i), base[i])
            t.commit()
        ours_one.append(timed(one))
        h_one.append(timed(lambda: h.add_items(base[i:i + 1], np.array([i]), num_threads=1)))
        if f:
            f_one.append(timed(lambda: f.add(base[i:i + 1])))
    print(f"one more vector into {n}: upsert_to_hnsw + commit {shown(ours_one)}; hnswlib "
          f"add_items {shown(h_one)}" + (f"; faiss add {shown(f_one)}" if f else ""), flush=True)

    # Search QPS from Python, one query per call, at each width; the best QPS reaching a recall.
    widths = [int(x) for x in args.ef.split(",")]
    rows = {"morvel": {}, "hnswlib": {}, "faiss": {}}
    ratios = {}
    for ef in widths:
        found = []

        def ours():
            # Only the call is timed, as for the peers: the keys are decoded after the run.
            found.clear()
            for q in queries:
                found.append(db.search_hnsw("v", q, args.k, ef_search=ef)[0])
        h.set_ef(ef)
        hl = []

        def peer():
            hl.clear()
            for q in queries:
                hl.append(h.knn_query(q.reshape(1, -1), k=args.k, num_threads=1)[0][0])
        fl = []

        def fpeer():
            fl.clear()
            f.hnsw.efSearch = ef
            for q in queries:
                fl.append(f.search(q.reshape(1, -1), args.k)[1][0])
        t_ours, t_h, t_f = [], [], []
        for _ in range(args.search_reps):
            t_ours.append(timed(ours))
            t_h.append(timed(peer))
            if f:
                t_f.append(timed(fpeer))
        found = [np.array([int.from_bytes(x.key, "big") for x in hits]) for hits in found]
        nq = len(queries)
        # QPS of each round; the ratio per round, the two runs of a round being neighbours.
        qps = {"morvel": [nq / t for t in t_ours], "hnswlib": [nq / t for t in t_h]}
        if f:
            qps["faiss"] = [nq / t for t in t_f]
        ratios[ef] = [a / b for a, b in zip(qps["morvel"], qps["hnswlib"])]
        rows["morvel"][ef] = (recall(found, truth, args.k), spread(qps["morvel"]))
        rows["hnswlib"][ef] = (recall(hl, truth, args.k), spread(qps["hnswlib"]))
        if f:
            rows["faiss"][ef] = (recall(fl, truth, args.k), spread(qps["faiss"]))
        print(f"ef={ef}: " + "  ".join(
            f"{name} recall {r[ef][0]:.4f} qps {r[ef][1][0]:.0f} [p10 {r[ef][1][1]:.0f}, "
            f"p90 {r[ef][1][2]:.0f}]" for name, r in rows.items() if ef in r), flush=True)
    medians = {name: {ef: (rc, q[0]) for ef, (rc, q) in r.items()} for name, r in rows.items()}
    for target in (0.95, 0.99):
        best = {name: best_qps(r, target) for name, r in medians.items() if r}
        mq, hq = best["morvel"][0], best["hnswlib"][0]
        text = "  ".join(f"{name} {q:.0f} (ef={e})" if q else f"{name} not reached"
                         for name, (q, e) in best.items())
        ratio = ""
        if mq and hq:
            # At each side's own width; the spread is of the per-round ratios when it is one.
            ratio = f", morvel / hnswlib {mq / hq:.2f}x"
            if best["morvel"][1] == best["hnswlib"][1]:
                med, lo, hi = spread(ratios[best["morvel"][1]])
                ratio += f" [p10 {lo:.2f}, p90 {hi:.2f}]"
        print(f"qps at recall >= {target}: {text}{ratio}", flush=True)
    if args.search_only:
        return

    # SQL: one table with an HNSW index, filled in 1,000-row transactions; one autocommit
    # INSERT timed at each size; hnswlib add_items + save_index per batch beside it.
    sizes = [int(x) for x in args.sizes.split(",")]
    top = max(sizes)
    sdb = Database.new()
    sdb.execute_sql(f"CREATE TABLE t (id BIGINT PRIMARY KEY, e VECTOR({dim}, l2))")
    sdb.execute_sql(f"CREATE INDEX t_e ON t (e) USING HNSW WITH (m = '{args.m}', "
                    f"ef_construction = '{args.ef_construction}')")
    hb = hnswlib.Index(space="l2", dim=dim)
    hb.init_index(max_elements=top + 1000, M=args.m, ef_construction=args.ef_construction,
                  random_seed=100)
    hb.set_num_threads(1)
    save_path = os.path.join(tempfile.mkdtemp(prefix="hnsw_py_"), "batch.bin")
    batch_ours, batch_peer = {}, {}
    filled = 0
    next_id = top  # the single-row inserts take ids past the batches'
    extra_rows = []
    for size in sizes:
        while filled < size:
            count = min(args.batch, size - filled)
            ids = range(filled, filled + count)
            chunk = base[filled:filled + count]
            texts = [sql_insert_text("t", ids[s:s + 250], chunk[s:s + 250])
                     for s in range(0, count, 250)]  # each statement below the parser's 1 MiB

            def ours_batch():
                t = sdb.begin(T.TxnMode.READ_WRITE)
                for text in texts:
                    t.execute_sql(text)
                t.commit()

            def peer_batch():
                hb.add_items(chunk, np.arange(filled, filled + count), num_threads=1)
                hb.save_index(save_path)
            batch_ours.setdefault(size, []).append(timed(ours_batch) / count)
            batch_peer.setdefault(size, []).append(timed(peer_batch) / count)
            filled += count
        singles = []
        for j in range(reps):
            v = queries[j % len(queries)]
            text = f"INSERT INTO t VALUES ({next_id}, {vector_literal(v)})"
            singles.append(timed(lambda: sdb.execute_sql(text)))
            extra_rows.append(v)
            next_id += 1
        print(f"rows={size}: one autocommit INSERT {shown(singles)}; 1,000-row batches through "
              f"SQL {1 / spread(batch_ours[size])[0]:.0f} rows/s, hnswlib add_items + save_index "
              f"{1 / spread(batch_peer[size])[0]:.0f} rows/s, ratio "
              f"{spread(batch_peer[size])[0] / spread(batch_ours[size])[0]:.2f} "
              f"(batches since the last size: {len(batch_ours[size])})", flush=True)

    # SQL KNN at the top size beside search_hnsw over the table's own index (one graph: the
    # search is the same, so the ratio is what SQL adds) and NumPy brute force.
    data = np.concatenate([base[:top], np.array(extra_rows)])
    norms = np.einsum("ij,ij->i", data, data)
    probe = queries[:reps]
    knn = f"SELECT id FROM t ORDER BY vector_distance(e, ?, 'l2') LIMIT {args.k}"
    forms = [
        # The query vector as a parameter (the NumPy array itself): one text, kept plan.
        ("vector as ? parameter", lambda q: sdb.execute_sql(knn, [q])),
        # The vector written into the text: every query's text differs.
        ("vector in the SQL text", lambda q: sdb.execute_sql(knn.replace("?", vector_literal(q)))),
    ]
    for label, run_sql in forms:
        run_sql(probe[0])  # the first run of a text parses and plans it
        sql_t, api_t, np_t = [], [], []
        for i, q in enumerate(probe):
            # Interleaved, but never the same query twice in a row: the second call would find
            # the first one's nodes in the processor's caches.
            other = probe[(i + len(probe) // 2) % len(probe)]
            sql_t.append(timed(lambda: run_sql(q)))
            api_t.append(timed(lambda: sdb.search_hnsw("t_e", other, args.k)))
            np_t.append(timed(lambda: np.argpartition(norms - 2.0 * (data @ q), args.k)[:args.k]))
        print(f"KNN k={args.k} at {top} rows, {label}: SQL {shown(sql_t)}; search_hnsw of the "
              f"table's index {shown(api_t)}; numpy brute force {shown(np_t)}; SQL / search_hnsw "
              f"{spread(sql_t)[0] / spread(api_t)[0]:.2f}x, numpy / SQL "
              f"{spread(np_t)[0] / spread(sql_t)[0]:.1f}x", flush=True)
        # The same pairs without NumPy's pass over the data between them: that pass empties the
        # processor's caches, which costs SQL's parse, plan and row fetch more than the search.
        sql_w, api_w = [], []
        for i, q in enumerate(probe):
            other = probe[(i + len(probe) // 2) % len(probe)]
            sql_w.append(timed(lambda: run_sql(q)))
            api_w.append(timed(lambda: sdb.search_hnsw("t_e", other, args.k)))
        print(f"KNN k={args.k} at {top} rows, {label}, without NumPy between: SQL "
              f"{shown(sql_w)}; search_hnsw {shown(api_w)}; SQL / search_hnsw "
              f"{spread(sql_w)[0] / spread(api_w)[0]:.2f}x", flush=True)

    # CREATE INDEX over 20k stored rows beside the same vectors upserted in one transaction.
    c = min(20000, top)
    cdb = Database.new()
    cdb.execute_sql(f"CREATE TABLE c (id BIGINT PRIMARY KEY, e VECTOR({dim}, l2))")
    t = cdb.begin(T.TxnMode.READ_WRITE)
    for s in range(0, c, 250):
        t.execute_sql(sql_insert_text("c", range(s, min(c, s + 250)), base[s:min(c, s + 250)]))
    t.commit()
    create = timed(lambda: cdb.execute_sql(
        f"CREATE INDEX c_e ON c (e) USING HNSW WITH (m = '{args.m}', "
        f"ef_construction = '{args.ef_construction}')"))
    cdb.create_hnsw_index("u", T.HnswConfig(dim, m=args.m, ef_construction=args.ef_construction,
                                            metric=T.Metric.L2))

    def upsert_all():
        t = cdb.begin(T.TxnMode.READ_WRITE)
        for i in range(c):
            t.upsert_to_hnsw("u", key(i), base[i])
        t.commit()
    upserts = timed(upsert_all)
    print(f"CREATE INDEX ... USING HNSW over {c} rows {create:.2f} s; upsert_to_hnsw of the same "
          f"vectors in one transaction {upserts:.2f} s; ratio {create / upserts:.2f} (one run each)",
          flush=True)


def resident_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS"):
                return int(line.split()[1]) / 1024
    return float("nan")


def memory_child(args, base, engine):
    """Resident growth of one engine's index over the whole data set, in a process of its own."""
    before = resident_mib()
    if engine == "morvel":
        import _morvel
        T = _morvel.types
        db = _morvel.database.Database.new()
        db.create_hnsw_index("v", T.HnswConfig(base.shape[1], m=args.m,
                                               ef_construction=args.ef_construction,
                                               metric=T.Metric.L2))
        txn = db.begin(T.TxnMode.READ_WRITE)
        for i in range(len(base)):
            txn.upsert_to_hnsw("v", int(i).to_bytes(8, "big"), base[i])
        built = resident_mib() - before
        txn.commit()
        db.search_hnsw("v", base[0], args.k)
        st = db.get_hnsw_stats("v")
        print(f"morvel: resident +{resident_mib() - before:.0f} MiB after the commit "
              f"(+{built:.0f} MiB with the graph built, before it); the graph's own estimate "
              f"{st.memory_bytes / 2**20:.0f} MiB, the store's stored entries "
              f"{db.memory_usage().used_bytes / 2**20:.0f} MiB", flush=True)
    else:
        import hnswlib
        h = hnswlib.Index(space="l2", dim=base.shape[1])
        h.init_index(max_elements=len(base), M=args.m, ef_construction=args.ef_construction,
                     random_seed=100)
        h.add_items(base, np.arange(len(base)), num_threads=1)
        print(f"hnswlib: resident +{resident_mib() - before:.0f} MiB", flush=True)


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
    p.add_argument("--sizes", default=None,
                   help="row counts of the --upkeep runs (default 20000,100000) or of the "
                        "--python SQL runs (default 2000,20000,100000), comma-separated")
    p.add_argument("--python", action="store_true",
                   help="compare from Python (the built module in this interpreter) instead")
    p.add_argument("--memory", action="store_true",
                   help="resident memory of each index over --n vectors, one process each")
    p.add_argument("--memory-child", default=None, help=argparse.SUPPRESS)
    p.add_argument("--search-reps", type=int, default=7,
                   help="rounds of the --python search QPS, each engine once per round")
    p.add_argument("--search-only", action="store_true",
                   help="--python: stop after the search QPS")
    p.add_argument("--reps", type=int, default=20,
                   help="single inserts and probes per figure of the --python runs")
    args = p.parse_args()
    widths = [int(x) for x in args.ef.split(",")]

    work = args.dir or tempfile.mkdtemp(prefix="hnsw_compare_")
    os.makedirs(work, exist_ok=True)
    base_path = os.path.join(work, f"base_{args.n}_{args.dim}.fvecs")
    query_path = os.path.join(work, f"query_{args.n}_{args.dim}.fvecs")
    base, queries = make_data(args.n, args.queries, args.dim, args.clusters, seed=42)
    write_fvecs(base_path, base)
    write_fvecs(query_path, queries)
    if args.memory_child:
        memory_child(args, base, args.memory_child)
        return 0
    if args.memory:
        for engine in ("morvel", "hnswlib"):
            subprocess.run([sys.executable, __file__, "--memory-child", engine, "--n", str(args.n),
                            "--dim", str(args.dim), "--m", str(args.m), "--ef_construction",
                            str(args.ef_construction), "--dir", work], check=True)
        return 0
    if args.python:
        args.sizes = args.sizes or "2000,20000,100000"
        python_side(args, base, queries)
        return 0
    args.sizes = args.sizes or "20000,100000"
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
