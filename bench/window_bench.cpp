// Window functions beside SQLite in one run, over the same rows in memory: t (g INTEGER,
// x INTEGER, v INTEGER) with 1,000,000 rows in 1,000 partitions. Queries: row_number(), a
// running sum (the default frame) and lag(v), each OVER (PARTITION BY g ORDER BY x), and the
// three in one block, the plain scan for reference, a sum and a min over sliding ROWS frames, and a
// correlated EXISTS over s (k INTEGER, 10,000 rows) for one partition's rows. Ours are planned and
// run through execute_select inside one transaction of an in-memory store; SQLite's are prepared
// and stepped in an in-memory database, every column of every row read. Prints each query's best of
// three rounds (run in turn) and the speed ratio (SQLite's time / ours); then the peak resident
// memory each of our queries adds, measured in a forked child per query after the parent's free
// heap pages are returned, and the ratio of three window expressions to one.
//
// Rows follow one formula (window_peers.py builds the same rows for DuckDB):
//   g = i mod 1000, x = i * 7919 mod 1000003, v = i mod 97.
//
// Usage: window_bench [--rows N] [--rounds N] [--only QUERY-NAME-PREFIX]
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/sql_bench_support.h"
#include "sql/executor/query/sorted_rows.h"

using namespace morvel;
using namespace morvel::sql;
using namespace morvel::sql::bench;

namespace {

int32_t g_of(int64_t i) { return static_cast<int32_t>(i % 1000); }
int32_t x_of(int64_t i) { return static_cast<int32_t>(i * 7919 % 1000003); }
int32_t v_of(int64_t i) { return static_cast<int32_t>(i % 97); }

}  // namespace

int main(int argc, char** argv) {
  int64_t rows = 1000000;
  int rounds = 3;
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }

  BenchSqlStore ours;
  ours.create("CREATE TABLE t (g INTEGER, x INTEGER, v INTEGER)");
  ours.insert("t", rows, [](int64_t i) {
    return std::vector{SqlValue::integer(g_of(i)), SqlValue::integer(x_of(i)),
                       SqlValue::integer(v_of(i))};
  });

  // s: the 10,000-row table of the correlated EXISTS, k = 100 j.
  constexpr int64_t kExistsRows = 10000;
  ours.create("CREATE TABLE s (k INTEGER)");
  ours.insert("s", kExistsRows, [](int64_t j) {
    return std::vector{SqlValue::integer(static_cast<int32_t>(100 * j))};
  });

  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db), db, "open");
  check(sqlite3_exec(db, "CREATE TABLE t (g INTEGER, x INTEGER, v INTEGER); BEGIN;", nullptr,
                     nullptr, nullptr),
        db, "create");
  sqlite_insert_rows(db, "INSERT INTO t VALUES (?, ?, ?)", rows, [](sqlite3_stmt* ins, int64_t i) {
    sqlite3_bind_int64(ins, 1, g_of(i));
    sqlite3_bind_int64(ins, 2, x_of(i));
    sqlite3_bind_int64(ins, 3, v_of(i));
  });
  check(sqlite3_exec(db, "CREATE TABLE s (k INTEGER)", nullptr, nullptr, nullptr), db, "create");
  sqlite_insert_rows(db, "INSERT INTO s VALUES (?)", kExistsRows,
                     [](sqlite3_stmt* ins, int64_t j) { sqlite3_bind_int64(ins, 1, 100 * j); });
  check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db, "commit");

  SortOptions sort;
  struct Query {
    const char* name;
    const char* sql;
  };
  const std::vector<Query> queries = {
      // The scan alone, for how much of each window query is reading the rows.
      {"scan", "SELECT x FROM t"},
      {"row_number", "SELECT row_number() OVER (PARTITION BY g ORDER BY x) FROM t"},
      {"running sum", "SELECT sum(v) OVER (PARTITION BY g ORDER BY x) FROM t"},
      {"lag", "SELECT lag(v) OVER (PARTITION BY g ORDER BY x) FROM t"},
      {"three windows",
       "SELECT row_number() OVER (PARTITION BY g ORDER BY x), sum(v) OVER (PARTITION BY g ORDER "
       "BY x), lag(v) OVER (PARTITION BY g ORDER BY x) FROM t"},
      // Sliding frames over 300 partitions (about 900,000 frame rows, below the budget of one
      // call).
      {"sliding sum",
       "SELECT sum(v) OVER (PARTITION BY g ORDER BY x ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) "
       "FROM t WHERE g < 300"},
      {"sliding min",
       "SELECT min(v) OVER (PARTITION BY g ORDER BY x ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) "
       "FROM t WHERE g < 300"},
      // One partition's 1,000 rows, each running the subquery over all of s.
      {"correlated exists",
       "SELECT x FROM t WHERE g = 0 AND EXISTS (SELECT 1 FROM s WHERE s.k = t.x)"},
  };
  std::printf("rows %lld, partitions 1000, best of %d\n", static_cast<long long>(rows), rounds);
  for (const Query& q : queries) {
    if (!std::string(q.name).starts_with(only)) continue;
    double ours_best = 1e30, peer_best = 1e30;
    size_t ours_rows = 0, peer_rows = 0;
    for (int r = 0; r < rounds; ++r) {
      ours_best = std::min(ours_best, seconds_of([&] { ours_rows = ours.query(q.sql, sort); }));
      peer_best = std::min(peer_best, seconds_of([&] { peer_rows = sqlite_query(db, q.sql); }));
    }
    if (ours_rows != peer_rows) {
      fail(std::string(q.name) + ": " + std::to_string(ours_rows) + " rows, sqlite " +
           std::to_string(peer_rows));
    }
    std::printf("%-16s ours %9.1f ms   sqlite %9.1f ms   ratio %.2f   (%zu rows)\n", q.name,
                ours_best * 1e3, peer_best * 1e3, peer_best / ours_best, ours_rows);
  }
  sqlite3_close(db);

  if (only.empty()) {
    // The pages the timed rounds freed go back first: else a child's allocations would land in
    // them unseen, as the parent's resident memory.
    malloc_trim(0);
    const long base = child_peak_kb([] {});
    const long one = child_peak_kb([&] { ours.query(queries[1].sql, sort); });
    const long three = child_peak_kb([&] { ours.query(queries[4].sql, sort); });
    std::printf("peak memory added: one window %ld KiB, three windows %ld KiB, ratio %.2f\n",
                one - base, three - base,
                static_cast<double>(three - base) / static_cast<double>(std::max(1L, one - base)));
  }
  return 0;
}
