// Subqueries and recursive CTEs beside SQLite in one run, over the same rows in memory:
// a (id INTEGER, k INTEGER) with --outer rows (default 10,000) and b (k INTEGER, w INTEGER) with
// --inner rows (default 10,000). Queries: a correlated EXISTS, a correlated NOT EXISTS, a
// correlated scalar subquery in the select list, an uncorrelated IN, and a recursive CTE counting
// to 1,000. Ours are planned and run through execute_select inside one transaction of an
// in-memory store (a correlated subquery runs afresh per outer row, an uncorrelated one once per
// operator); SQLite's are prepared and stepped in an in-memory database without indexes (it may
// build automatic ones). Prints each query's best of --rounds rounds (run in turn) and the speed
// ratio (SQLite's time / ours); the row counts must agree.
//
// Rows: a.id = i, a.k = i * 7919 mod (2 * inner); b.k = 2 j, b.w = j mod 97.
//
// Usage: subquery_bench [--outer N] [--inner N] [--rounds N] [--only QUERY-NAME-PREFIX]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/sql_bench_support.h"

using namespace morvel;
using namespace morvel::sql;
using namespace morvel::sql::bench;

int main(int argc, char** argv) {
  int64_t outer = 10000, inner = 10000;
  int rounds = 3;
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--outer") == 0) outer = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--inner") == 0) inner = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  const auto a_k = [&](int64_t i) { return static_cast<int32_t>(i * 7919 % (2 * inner)); };

  BenchSqlStore ours;
  ours.create("CREATE TABLE a (id INTEGER, k INTEGER)");
  ours.create("CREATE TABLE b (k INTEGER, w INTEGER)");
  ours.insert("a", outer, [&](int64_t i) {
    return std::vector{SqlValue::integer(static_cast<int32_t>(i)), SqlValue::integer(a_k(i))};
  });
  ours.insert("b", inner, [](int64_t j) {
    return std::vector{SqlValue::integer(static_cast<int32_t>(2 * j)),
                       SqlValue::integer(static_cast<int32_t>(j % 97))};
  });

  sqlite3* db = nullptr;
  check(sqlite3_open(":memory:", &db), db, "open");
  check(sqlite3_exec(db,
                     "CREATE TABLE a (id INTEGER, k INTEGER);"
                     "CREATE TABLE b (k INTEGER, w INTEGER); BEGIN;",
                     nullptr, nullptr, nullptr),
        db, "create");
  sqlite_insert_rows(db, "INSERT INTO a VALUES (?, ?)", outer, [&](sqlite3_stmt* ins, int64_t i) {
    sqlite3_bind_int64(ins, 1, i);
    sqlite3_bind_int64(ins, 2, a_k(i));
  });
  sqlite_insert_rows(db, "INSERT INTO b VALUES (?, ?)", inner, [](sqlite3_stmt* ins, int64_t j) {
    sqlite3_bind_int64(ins, 1, 2 * j);
    sqlite3_bind_int64(ins, 2, j % 97);
  });
  check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db, "commit");

  struct Query {
    const char* name;
    const char* sql;
  };
  const std::vector<Query> queries = {
      {"correlated exists",
       "SELECT id FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.k = a.k AND b.w < 50)"},
      {"correlated not exists",
       "SELECT id FROM a WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.k = a.k)"},
      {"correlated scalar", "SELECT id, (SELECT w FROM b WHERE b.k = a.k) FROM a"},
      {"uncorrelated in", "SELECT id FROM a WHERE k IN (SELECT k FROM b WHERE w = 3)"},
      {"recursive count to 1000",
       "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 1000) "
       "SELECT n FROM r"},
  };
  std::printf("outer rows %lld, inner rows %lld, best of %d\n", static_cast<long long>(outer),
              static_cast<long long>(inner), rounds);
  for (const Query& q : queries) {
    if (!std::string(q.name).starts_with(only)) continue;
    double ours_best = 1e30, peer_best = 1e30;
    size_t ours_rows = 0, peer_rows = 0;
    std::string error;
    for (int r = 0; r < rounds && error.empty(); ++r) {
      try {
        ours_best = std::min(ours_best, seconds_of([&] { ours_rows = ours.query(q.sql); }));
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
    std::printf("%-26s ours %9.1f ms   sqlite %9.1f ms   ratio %.3f   (%zu rows)\n", q.name,
                ours_best * 1e3, peer_best * 1e3, peer_best / ours_best, ours_rows);
  }
  sqlite3_close(db);
  return 0;
}
