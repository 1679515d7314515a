// HNSW build and search benchmark. Builds an index on one thread from --base vectors (or a
// fixed-seed generated set), then for each --ef width searches every query on one thread and
// reports recall@k against brute force and queries per second:
//   build_s=SECONDS
//   ef=E recall@K=R qps=Q        (one line per width)
//   peak_rss_kib=N
// --mode upkeep: inserts --n rows with a VECTOR column into a table with one HNSW index through
// the row upkeep, one statement transaction (state map over the database's HNSW cache, flush,
// commit, publish) per --batch rows:
//   upkeep_inserts_per_s=R
//   single_row_insert_ms load=L upsert=U flush=F commit=C   (one more row into the full index,
//                                                            median of five such statements)
//   single_row_upsert_cpu_ms=U   (the upsert step in this thread's processor time)
//   index_upsert_ms=U index_upsert_cpu_ms=C   (HnswIndex::upsert alone, staged, median of five)
//   cold_load_ms=L   (the same index read from the store, as after the cache was emptied)
// --mode journal: per-transaction cost of the range-change record (one row and one index entry
// inserted) as the table grows to --n rows:
//   journal_rows=N us_per_txn=T
// Files are .fvecs: per vector an int32 dimension, then that many float32 (little-endian).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/endian.h"
#include "core/vector/distance_kernels.h"
#include "core/vector/hnsw_cache.h"
#include "core/vector/hnsw_index.h"
#include "core/vector/hnsw_persistence.h"
#include "sql/storage/index_storage.h"
#include "sql/storage/index_upkeep.h"
#include "sql/storage/range_changes.h"
#include "sql/storage/table_storage.h"

using namespace morvel;

namespace {

struct Options {
  std::string base, queries;
  uint64_t m = 16, ef_construction = 200, k = 10, n = 10000, dim = 128, nq = 1000;
  std::vector<uint64_t> efs{10, 20, 50, 100, 200};
  std::string mode = "search";
  uint64_t batch = 1000;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "hnsw_bench: %s\nflags: --base F.fvecs --queries F.fvecs --m N --ef_construction N "
               "--ef 10,20,50,100,200 --k N --n N --dim N --nq N --mode search|upkeep|journal "
               "--batch N\n",
               why);
  std::exit(2);
}

uint64_t parse_number(const std::string& flag, const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || end == text || *end) usage(("bad number for " + flag).c_str());
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (i + 1 >= argc) usage(("missing value for " + flag).c_str());
    const char* value = argv[++i];
    if (flag == "--base")
      o.base = value;
    else if (flag == "--queries")
      o.queries = value;
    else if (flag == "--m")
      o.m = parse_number(flag, value);
    else if (flag == "--ef_construction")
      o.ef_construction = parse_number(flag, value);
    else if (flag == "--k")
      o.k = parse_number(flag, value);
    else if (flag == "--n")
      o.n = parse_number(flag, value);
    else if (flag == "--dim")
      o.dim = parse_number(flag, value);
    else if (flag == "--nq")
      o.nq = parse_number(flag, value);
    else if (flag == "--mode")
      o.mode = value;
    else if (flag == "--batch")
      o.batch = parse_number(flag, value);
    else if (flag == "--ef") {
      o.efs.clear();
      std::string list = value;
      size_t pos = 0;
      while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        o.efs.push_back(parse_number(flag, list.substr(pos, comma - pos).c_str()));
        pos = comma + 1;
      }
    } else {
      usage(("unknown flag " + flag).c_str());
    }
  }
  if (o.mode == "search" && o.base.empty() != o.queries.empty()) {
    usage("--base and --queries go together");
  }
  return o;
}

// Reads an .fvecs file; every vector must have the same dimension.
std::vector<float> read_fvecs(const std::string& path, uint64_t& dim) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage(("cannot open " + path).c_str());
  std::vector<float> out;
  dim = 0;
  while (true) {
    int32_t d;
    if (!in.read(reinterpret_cast<char*>(&d), 4)) break;
    if (d <= 0 || (dim && uint64_t(d) != dim)) usage(("bad dimension in " + path).c_str());
    dim = uint64_t(d);
    size_t at = out.size();
    out.resize(at + dim);
    if (!in.read(reinterpret_cast<char*>(out.data() + at), std::streamsize(dim * 4))) {
      usage(("truncated vector in " + path).c_str());
    }
  }
  return out;
}

// Random points around random centres (uniform noise has no neighbourhoods to find).
std::vector<float> generate(uint64_t count, uint64_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::mt19937 centre_rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(100 * dim);
  for (float& x : centres) x = normal(centre_rng);
  std::vector<float> out(count * dim);
  for (uint64_t i = 0; i < count; ++i) {
    const float* c = &centres[(rng() % 100) * dim];
    for (uint64_t d = 0; d < dim; ++d) out[i * dim + d] = c[d] + 0.5f * normal(rng);
  }
  return out;
}

// VmHWM of this process image. (getrusage's maxrss survives exec, so under a large parent it
// would report the parent's peak.)
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double ms_since(std::chrono::steady_clock::time_point t0) { return 1000.0 * seconds_since(t0); }

// This thread's processor time in milliseconds: the steps of one insert are short enough that
// a shared machine's preemption would otherwise decide their wall-clock figures.
double thread_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return 1e3 * double(ts.tv_sec) + 1e-6 * double(ts.tv_nsec);
}

template <class R>
void check(const R& r) {
  if (!r) usage(r.error().message().c_str());
}

sql::TableMetadata vector_table(uint64_t dim) {
  sql::TableMetadata t;
  t.table_id = 1;
  t.name = "items";
  sql::ColumnMetadata id;
  id.name = "id";
  id.data_type = sql::ResolvedType::big_int();
  sql::ColumnMetadata v;
  v.name = "v";
  v.data_type = sql::ResolvedType::vector(uint32_t(dim), sql::VectorMetric::L2);
  t.columns = {id, v};
  return t;
}

constexpr int kSingleRows = 5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Rows through table storage and the HNSW upkeep, one statement transaction per batch.
int run_upkeep(const Options& o) {
  uint64_t dim = o.dim;
  std::vector<float> base =
      o.base.empty() ? generate(o.n + kSingleRows, dim, 1) : read_fvecs(o.base, dim);
  if (base.size() / dim < 1 + kSingleRows) usage("upkeep needs more vectors than rows");
  // The last vectors are the extra single-row inserts.
  const uint64_t n = std::min<uint64_t>(o.n, base.size() / dim - kSingleRows);
  KvStore store = KvStore::in_memory();
  {
    KvTransaction txn = store.begin(TxnMode::ReadWrite);
    auto index =
        HnswIndex::create(to_bytes("items_v"), HnswConfig{dim, Metric::L2, o.m, o.ef_construction});
    check(index);
    check(save_hnsw_index(*index, txn));
    check(txn.commit());
  }
  const sql::TableMetadata table = vector_table(dim);
  sql::IndexMetadata index = sql::IndexMetadata::make(1, "items_v", "items", {"v"});
  index.column_indices = {1};
  const std::vector<sql::IndexMetadata> indexes = {index};
  HnswCache cache;
  auto insert_rows = [&](uint64_t first, uint64_t count, double* load_ms, double* upsert_ms,
                         double* flush_ms, double* commit_ms, double* upsert_cpu_ms = nullptr) {
    KvTransaction txn = store.begin(TxnMode::ReadWrite);
    sql::HnswStateMap states(&cache);
    auto t = std::chrono::steady_clock::now();
    check(states.state(txn, "items_v"));
    if (load_ms) *load_ms = ms_since(t);
    t = std::chrono::steady_clock::now();
    const double cpu0 = thread_cpu_ms();
    sql::TableStorage rows(txn, table);
    std::vector<sql::RowBatchEntry> batch;
    for (uint64_t i = first; i < first + count; ++i) {
      std::vector<sql::SqlValue> values = {
          sql::SqlValue::big_int(int64_t(i)),
          sql::SqlValue::vector(std::vector<float>(&base[(i - 1) * dim], &base[i * dim]))};
      check(rows.insert(i, values));
      batch.push_back(sql::RowBatchEntry{i, std::move(values)});
    }
    sql::IndexUpkeepContext context{&txn, &states, true};
    check(sql::maintain_hnsw_indexes_on_insert(context, table, indexes, batch));
    if (upsert_ms) *upsert_ms = ms_since(t);
    if (upsert_cpu_ms) *upsert_cpu_ms = thread_cpu_ms() - cpu0;
    t = std::chrono::steady_clock::now();
    check(states.flush(txn, true));
    if (flush_ms) *flush_ms = ms_since(t);
    t = std::chrono::steady_clock::now();
    check(txn.commit());
    states.publish();
    if (commit_ms) *commit_ms = ms_since(t);
  };
  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t first = 1; first <= n; first += o.batch) {
    insert_rows(first, std::min(o.batch, n - first + 1), nullptr, nullptr, nullptr, nullptr);
  }
  std::printf("upkeep_inserts_per_s=%.1f rows=%llu batch=%llu\n", double(n) / seconds_since(t0),
              (unsigned long long)n, (unsigned long long)o.batch);
  // Medians of single-row statements, each one more row into the full index.
  std::vector<double> load(kSingleRows), upsert(kSingleRows), flush(kSingleRows),
      commit(kSingleRows), upsert_cpu(kSingleRows);
  for (int i = 0; i < kSingleRows; ++i) {
    insert_rows(n + 1 + i, 1, &load[i], &upsert[i], &flush[i], &commit[i], &upsert_cpu[i]);
  }
  std::printf("single_row_insert_ms load=%.3f upsert=%.3f flush=%.1f commit=%.1f index_rows=%llu\n",
              median(load), median(upsert), median(flush), median(commit), (unsigned long long)n);
  std::printf("single_row_upsert_cpu_ms=%.3f\n", median(upsert_cpu));
  {
    // The index's own upsert alone, staged as in a statement, for the same rows again under
    // new keys: what one insertion into the graph costs.
    KvTransaction txn = store.begin(TxnMode::ReadWrite);
    sql::HnswStateMap states(&cache);
    sql::HnswIndexState* state = *states.state(txn, "items_v");
    std::vector<double> ms(kSingleRows), cpu(kSingleRows);
    for (int i = 0; i < kSingleRows; ++i) {
      Bytes key;
      append_be<uint64_t>(key, (uint64_t{1} << 40) + uint64_t(i));
      const float* v = &base[(n + uint64_t(i)) * dim];
      const auto t = std::chrono::steady_clock::now();
      const double c = thread_cpu_ms();
      check(state->index->upsert(key, std::span<const float>(v, dim), {}, state->staging));
      cpu[i] = thread_cpu_ms() - c;
      ms[i] = ms_since(t);
    }
    std::printf("index_upsert_ms=%.3f index_upsert_cpu_ms=%.3f first_of_transaction_cpu_ms=%.3f\n",
                median(ms), median(cpu), cpu[0]);
    states.rollback(false);
    states.give_back();
  }
  {
    KvTransaction txn = store.begin(TxnMode::ReadOnly);
    sql::HnswStateMap uncached;
    const auto t = std::chrono::steady_clock::now();
    check(uncached.state(txn, "items_v"));
    std::printf("cold_load_ms=%.1f\n", ms_since(t));
  }
  std::printf("peak_rss_kib=%ld\n", peak_rss_kib());
  return 0;
}

// Cost of one recorded transaction (one row and its index entry) as the table grows.
int run_journal(const Options& o) {
  KvStore store = KvStore::in_memory();
  const sql::TableMetadata table = [] {
    sql::TableMetadata t;
    t.table_id = 1;
    t.name = "t";
    sql::ColumnMetadata a;
    a.name = "a";
    a.data_type = sql::ResolvedType::big_int();
    t.columns = {a, a};
    t.columns[1].name = "b";
    return t;
  }();
  sql::IndexMetadata index = sql::IndexMetadata::make(1, "t_b", "t", {"b"});
  index.column_indices = {1};
  uint64_t rows = 0;
  for (uint64_t target = 10000; target <= o.n; target *= 10) {
    {
      KvTransaction txn = store.begin(TxnMode::ReadWrite);
      sql::TableStorage storage(txn, table);
      sql::IndexStorage entries(txn, index, table.table_id);
      for (; rows < target; ++rows) {
        const std::vector<sql::SqlValue> v = {sql::SqlValue::big_int(int64_t(rows)),
                                              sql::SqlValue::big_int(int64_t(rows * 7))};
        check(storage.insert(rows + 1, v));
        check(entries.insert(v, rows + 1));
      }
      check(txn.commit());
    }
    constexpr int kTxns = 2000;
    double us[2];
    for (int journal = 1; journal >= 0; --journal) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kTxns; ++i) {
        KvTransaction txn = store.begin(TxnMode::ReadWrite);
        sql::SqlDataSnapshot changes(to_bytes("local-default"), 1, {{1, 1}});
        sql::TableStorage storage(txn, table);
        sql::IndexStorage entries(txn, index, table.table_id);
        if (journal) {
          storage.track_changes(&changes);
          entries.track_changes(&changes);
        }
        ++rows;
        const std::vector<sql::SqlValue> v = {sql::SqlValue::big_int(int64_t(rows)),
                                              sql::SqlValue::big_int(int64_t(rows * 7))};
        check(storage.insert(rows, v));
        check(entries.insert(v, rows));
        if (journal) check(sql::record_range_changes(std::move(changes), txn));
        check(txn.commit());
      }
      us[journal] = 1e6 * seconds_since(t0) / kTxns;
    }
    std::printf("journal_rows=%llu us_per_txn=%.2f without_journal_us=%.2f\n",
                (unsigned long long)rows, us[1], us[0]);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  if (o.mode == "upkeep") return run_upkeep(o);
  if (o.mode == "journal") return run_journal(o);
  if (o.mode != "search") usage("unknown mode");
  std::vector<float> base, queries;
  uint64_t dim = o.dim;
  if (!o.base.empty()) {
    uint64_t qdim = 0;
    base = read_fvecs(o.base, dim);
    queries = read_fvecs(o.queries, qdim);
    if (qdim != dim) usage("queries and base differ in dimension");
  } else {
    base = generate(o.n, dim, 1);
    queries = generate(o.nq, dim, 2);
  }
  const uint64_t n = base.size() / dim, nq = queries.size() / dim;
  if (n == 0 || nq == 0) usage("no vectors");

  auto created =
      HnswIndex::create(to_bytes("bench"), HnswConfig{dim, Metric::L2, o.m, o.ef_construction});
  if (!created) usage(created.error().message().c_str());
  HnswIndex index = std::move(*created);
  auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    Bytes key;
    append_be<uint64_t>(key, i);
    auto r = index.upsert_row(key, std::span<const float>(&base[i * dim], dim));
    if (!r) usage(r.error().message().c_str());
  }
  std::printf("build_s=%.3f\n", seconds_since(t0));
  std::fflush(stdout);

  // Exact top k by brute force (not timed).
  const DistanceKernels& kernels = kernels_for_processor();
  std::vector<std::vector<uint64_t>> truth(nq);
  std::vector<std::pair<float, uint64_t>> scored(n);
  const uint64_t k = std::min<uint64_t>(o.k, n);
  for (uint64_t q = 0; q < nq; ++q) {
    std::span<const float> query(&queries[q * dim], dim);
    for (uint64_t i = 0; i < n; ++i) {
      scored[i] = {kernels.l2(query, std::span<const float>(&base[i * dim], dim)), i};
    }
    std::partial_sort(scored.begin(), scored.begin() + k, scored.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    for (uint64_t j = 0; j < k; ++j) truth[q].push_back(scored[j].second);
    std::sort(truth[q].begin(), truth[q].end());
  }

  for (uint64_t ef : o.efs) {
    uint64_t hits = 0;
    std::vector<std::vector<uint64_t>> found(nq);
    t0 = std::chrono::steady_clock::now();
    for (uint64_t q = 0; q < nq; ++q) {
      auto r = index.search(std::span<const float>(&queries[q * dim], dim), o.k, ef);
      if (!r) usage(r.error().message().c_str());
      for (const auto& hit : r->hits) found[q].push_back(load_be<uint64_t>(hit.key.data()));
    }
    double elapsed = seconds_since(t0);
    for (uint64_t q = 0; q < nq; ++q) {
      for (uint64_t id : found[q]) {
        hits += std::binary_search(truth[q].begin(), truth[q].end(), id) ? 1 : 0;
      }
    }
    std::printf("ef=%llu recall@%llu=%.4f qps=%.1f\n", (unsigned long long)ef,
                (unsigned long long)o.k, double(hits) / double(nq * k), double(nq) / elapsed);
    std::fflush(stdout);
  }
  std::printf("peak_rss_kib=%ld\n", peak_rss_kib());
  return 0;
}
