// Query operators beside SQLite in one run, over the same rows in memory: t (id INTEGER,
// k INTEGER, s TEXT, d DOUBLE) with 1,000,000 rows and u (k INTEGER, v INTEGER) with 100,000.
// Queries: a filter with a projection, ORDER BY d LIMIT 10, a full ORDER BY d (in memory, and
// spilled under a 16 MiB sort limit; the in-memory runs get a 4 GiB limit), the hash join of t
// and u on k, and a UNION (duplicates dropped) of t's k and u's v. Ours are planned and run
// through execute_select over an in-memory store: the load is committed and the queries run in a
// fresh read-only transaction, as autocommit SELECTs would (--in-txn: load and query inside one
// read-write transaction, every scan merging the uncommitted rows); SQLite's are prepared and
// stepped in an in-memory database after its load is committed, every column of every row read.
// Prints each query's best of three rounds (run in turn) and the speed ratio (SQLite's time /
// ours).
//
// Rows follow one formula (query_peers.py builds the same rows for DuckDB):
//   id = i, k = i * 7919 mod 100000, s = "s" + (i * 31 mod 1000000), d = (i * 2654435761 mod
//   1000003) / 1000003;  u: k = j, v = 2 j.
//
// Usage: query_bench [--rows N] [--right N] [--rounds N] [--only QUERY-NAME-PREFIX | NAME$]
//                    [--in-txn]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/sql_bench_support.h"
#include "sql/executor/mod/dispatch.h"
#include "sql/executor/query/sorted_rows.h"
#include "sql/executor/select/execute_select.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/planner.h"
#include "sql/planner/relation_metadata.h"
#include "sql/storage/table_storage.h"

using namespace morvel;
using namespace morvel::sql;
using namespace morvel::sql::bench;

namespace {

int32_t k_of(int64_t i) { return static_cast<int32_t>(i * 7919 % 100000); }
std::string s_of(int64_t i) { return "s" + std::to_string(i * 31 % 1000000); }
double d_of(int64_t i) {
  return static_cast<double>(static_cast<uint64_t>(i) * 2654435761ull % 1000003) / 1000003.0;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t rows = 1000000, right = 100000;
  int rounds = 3;
  std::string only;
  bool in_txn = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--in-txn") == 0) in_txn = true;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0) rows = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--right") == 0) right = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }

  BenchSqlStore ours;
  ours.create("CREATE TABLE t (id INTEGER, k INTEGER, s TEXT, d DOUBLE)");
  ours.create("CREATE TABLE u (k INTEGER, v INTEGER)");
  ours.insert("t", rows, [](int64_t i) {
    return std::vector{SqlValue::integer(static_cast<int32_t>(i)), SqlValue::integer(k_of(i)),
                       SqlValue::text(s_of(i)), SqlValue::float64(d_of(i))};
  });
  ours.insert("u", right, [](int64_t j) {
    return std::vector{SqlValue::integer(static_cast<int32_t>(j)),
                       SqlValue::integer(static_cast<int32_t>(2 * j))};
  });
  if (!in_txn) ours.commit_and_begin(TxnMode::ReadOnly);

  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db), db, "open");
  check(sqlite3_exec(db,
                     "CREATE TABLE t (id INTEGER, k INTEGER, s TEXT, d DOUBLE);"
                     "CREATE TABLE u (k INTEGER, v INTEGER); BEGIN;",
                     nullptr, nullptr, nullptr),
        db, "create");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &ins, nullptr), db, "prep");
  for (int64_t i = 0; i < rows; ++i) {
    const std::string s = s_of(i);
    sqlite3_bind_int64(ins, 1, i);
    sqlite3_bind_int64(ins, 2, k_of(i));
    sqlite3_bind_text(ins, 3, s.c_str(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(ins, 4, d_of(i));
    check(sqlite3_step(ins), db, "insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  check(sqlite3_prepare_v2(db, "INSERT INTO u VALUES (?, ?)", -1, &ins, nullptr), db, "prep");
  for (int64_t j = 0; j < right; ++j) {
    sqlite3_bind_int64(ins, 1, j);
    sqlite3_bind_int64(ins, 2, 2 * j);
    check(sqlite3_step(ins), db, "insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db, "commit");

  const std::filesystem::path spill =
      std::filesystem::temp_directory_path() / ("query_bench-spill-" + std::to_string(getpid()));
  // The default 256 MiB would stop the full sort of 1M four-column rows (no spill directory).
  SortOptions in_memory;
  in_memory.memory_limit = uint64_t{4} << 30;
  SortOptions spilled;
  spilled.memory_limit = 16 << 20;
  spilled.spill.spill_dir = spill;

  struct Query {
    const char* name;
    const char* sql;
    const SortOptions* sort;
  };
  const std::vector<Query> queries = {
      {"filter+project", "SELECT id, s FROM t WHERE d < 0.1", &in_memory},
      {"order by d limit 10", "SELECT id, d FROM t ORDER BY d LIMIT 10", &in_memory},
      {"order by d", "SELECT id, d FROM t ORDER BY d", &in_memory},
      {"order by d, 16 MiB spill", "SELECT id, d FROM t ORDER BY d", &spilled},
      {"hash join on k", "SELECT t.id, u.v FROM t JOIN u ON t.k = u.k", &in_memory},
      {"union of k", "SELECT k FROM t UNION SELECT v FROM u", &in_memory},
  };
  std::printf("rows %lld, right rows %lld, best of %d, %s\n", static_cast<long long>(rows),
              static_cast<long long>(right), rounds,
              in_txn ? "queried inside the loading transaction" : "load committed");
  for (const Query& q : queries) {
    // A trailing '$' asks for that name exactly.
    if (only.ends_with('$') ? q.name != only.substr(0, only.size() - 1)
                            : !std::string(q.name).starts_with(only)) {
      continue;
    }
    double ours_best = 1e30, peer_best = 1e30;
    size_t ours_rows = 0, peer_rows = 0;
    std::string error;
    for (int r = 0; r < rounds && error.empty(); ++r) {
      try {
        ours_best =
            std::min(ours_best, seconds_of([&] { ours_rows = ours.query(q.sql, *q.sort); }));
      } catch (const std::exception& e) {
        error = e.what();
      }
      peer_best = std::min(peer_best, seconds_of([&] { peer_rows = sqlite_query(db, q.sql); }));
    }
    if (!error.empty()) {
      std::printf("%-26s ours: %s   sqlite %9.1f ms\n", q.name, error.c_str(), peer_best * 1e3);
      continue;
    }
    if (ours_rows != peer_rows) {
      fail(std::string(q.name) + ": " + std::to_string(ours_rows) + " rows, sqlite " +
           std::to_string(peer_rows));
    }
    std::printf("%-26s ours %9.1f ms   sqlite %9.1f ms   ratio %.2f   (%zu rows)\n", q.name,
                ours_best * 1e3, peer_best * 1e3, peer_best / ours_best, ours_rows);
  }
  std::error_code ec;
  std::filesystem::remove_all(spill, ec);
  sqlite3_close(db);
  return 0;
}
