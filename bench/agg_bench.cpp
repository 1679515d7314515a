// GROUP BY and aggregates beside SQLite in one run, over the same rows in memory: t (k100
// INTEGER, k100k INTEGER, v INTEGER, d DOUBLE), 1,000,000 rows by default. Queries:
// SELECT k, count(*), sum(v), avg(d) FROM t GROUP BY k with 100 and with 100,000 distinct k,
// and SELECT count(*), sum(v) FROM t, each on the serial path (one worker) and the parallel
// path (the logical processor count, printed). Ours are planned and run through execute_select
// inside one transaction of an in-memory store; SQLite's are prepared and stepped in an
// in-memory database, every column of every row read. Prints each query's best of three rounds
// and the speed ratio (SQLite's time / ours); then the peak resident memory the 100-group query
// adds on each path, measured in a forked child per run, and their ratio.
//
// Rows follow one formula (agg_peers.py builds the same rows for DuckDB):
//   k100 = i mod 100, k100k = i * 7919 mod 100000, v = i mod 1000, d = (i mod 977) / 4.
//
// Usage: agg_bench [--rows N] [--rounds N] [--workers N (parallel path; default: processors)]
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/sql_bench_support.h"
#include "sql/executor/query/aggregate/parallel_aggregate.h"
#include "sql/executor/query/sorted_rows.h"

using namespace morvel;
using namespace morvel::sql;
using namespace morvel::sql::bench;

namespace {

int32_t k100_of(int64_t i) { return static_cast<int32_t>(i % 100); }
int32_t k100k_of(int64_t i) { return static_cast<int32_t>(i * 7919 % 100000); }
int32_t v_of(int64_t i) { return static_cast<int32_t>(i % 1000); }
double d_of(int64_t i) { return static_cast<double>(i % 977) / 4.0; }

}  // namespace

int main(int argc, char** argv) {
  int64_t rows = 1000000;
  int rounds = 3;
  std::optional<size_t> parallel_workers;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--workers") == 0) parallel_workers = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }

  BenchSqlStore ours;
  ours.create("CREATE TABLE t (k100 INTEGER, k100k INTEGER, v INTEGER, d DOUBLE)");
  ours.insert("t", rows, [](int64_t i) {
    return std::vector{SqlValue::integer(k100_of(i)), SqlValue::integer(k100k_of(i)),
                       SqlValue::integer(v_of(i)), SqlValue::float64(d_of(i))};
  });

  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db), db, "open");
  check(
      sqlite3_exec(db, "CREATE TABLE t (k100 INTEGER, k100k INTEGER, v INTEGER, d DOUBLE); BEGIN;",
                   nullptr, nullptr, nullptr),
      db, "create");
  sqlite_insert_rows(db, "INSERT INTO t VALUES (?, ?, ?, ?)", rows,
                     [](sqlite3_stmt* ins, int64_t i) {
                       sqlite3_bind_int64(ins, 1, k100_of(i));
                       sqlite3_bind_int64(ins, 2, k100k_of(i));
                       sqlite3_bind_int64(ins, 3, v_of(i));
                       sqlite3_bind_double(ins, 4, d_of(i));
                     });
  check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db, "commit");

  struct Query {
    const char* name;
    const char* sql;
  };
  const std::vector<Query> queries = {
      {"group 100", "SELECT k100, count(*), sum(v), avg(d) FROM t GROUP BY k100"},
      {"group 100k", "SELECT k100k, count(*), sum(v), avg(d) FROM t GROUP BY k100k"},
      {"count and sum", "SELECT count(*), sum(v) FROM t"},
  };
  // The parallel path runs only where asked for: the processor count unless --workers says.
  if (!parallel_workers)
    parallel_workers = std::max<size_t>(2, std::thread::hardware_concurrency());
  override_aggregate_worker_count(parallel_workers);
  const size_t workers = aggregate_worker_count();
  std::printf("rows %lld, best of %d, parallel workers %zu\n", static_cast<long long>(rows), rounds,
              workers);
  SortOptions sort;
  // Memory first: after the timed rounds the heap holds freed pages a child would reuse unseen.
  const long base = child_peak_kb([] {});
  const long serial = child_peak_kb([&] {
    override_aggregate_worker_count(1);
    ours.query(queries[0].sql, sort);
  });
  const long parallel = child_peak_kb([&] {
    override_aggregate_worker_count(parallel_workers);
    ours.query(queries[0].sql, sort);
  });
  const long serial_kb = serial - base, parallel_kb = parallel - base;
  for (const Query& q : queries) {
    double serial_best = 1e30, parallel_best = 1e30, peer_best = 1e30;
    size_t serial_rows = 0, parallel_rows = 0, peer_rows = 0;
    for (int r = 0; r < rounds; ++r) {
      override_aggregate_worker_count(1);
      serial_best =
          std::min(serial_best, seconds_of([&] { serial_rows = ours.query(q.sql, sort); }));
      override_aggregate_worker_count(parallel_workers);
      parallel_best =
          std::min(parallel_best, seconds_of([&] { parallel_rows = ours.query(q.sql, sort); }));
      peer_best = std::min(peer_best, seconds_of([&] { peer_rows = sqlite_query(db, q.sql); }));
    }
    if (serial_rows != peer_rows || parallel_rows != peer_rows) {
      fail(std::string(q.name) + ": " + std::to_string(serial_rows) + "/" +
           std::to_string(parallel_rows) + " rows, sqlite " + std::to_string(peer_rows));
    }
    std::printf(
        "%-14s serial %8.1f ms   parallel %8.1f ms   sqlite %8.1f ms   ratio serial %.2f   "
        "parallel %.2f   (%zu rows)\n",
        q.name, serial_best * 1e3, parallel_best * 1e3, peer_best * 1e3, peer_best / serial_best,
        peer_best / parallel_best, peer_rows);
  }
  sqlite3_close(db);
  std::printf("peak memory added by group 100: serial %ld KiB, parallel %ld KiB, ratio %.2f\n",
              serial_kb, parallel_kb,
              static_cast<double>(parallel_kb) / static_cast<double>(std::max(1L, serial_kb)));

  return 0;
}
