// What the SQL benchmarks share beyond bench_harness.h: our store with its transaction and
// statement context, a SQLite query stepped to the end, and for the type-checking benchmarks a
// corpus parsed and decoded and a table to type it against. Compiled once
// (bench/support/sql_bench_support.cpp, at -O2) rather than in every benchmark: inline, each one
// instantiated the store's, plan's and syntax tree's code anew, some ten seconds per benchmark.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_harness.h"
#include "common/bytes.h"
#include "sql/ast/statement.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {
struct SortOptions;
}

namespace morvel::sql::bench {

using morvel::bench::best_seconds;
using morvel::bench::best_seconds_in_turn;
using morvel::bench::check;
using morvel::bench::child_peak_kb;
using morvel::bench::fail;
using morvel::bench::seconds_of;
using morvel::bench::seconds_since;
using morvel::bench::sqlite_insert_rows;

// One in-memory store, one read-write transaction over it, and what a statement runs in.
class BenchSqlStore {
 public:
  BenchSqlStore();
  ~BenchSqlStore();
  BenchSqlStore(const BenchSqlStore&) = delete;
  BenchSqlStore& operator=(const BenchSqlStore&) = delete;

  void create(const std::string& sql);
  void insert(const std::string& name, int64_t n,
              const std::function<std::vector<SqlValue>(int64_t)>& row);
  // Commits what was loaded and continues in a fresh transaction of `mode`: later queries read
  // committed tables, as a statement in autocommit does (a SELECT there runs read-only).
  void commit_and_begin(TxnMode mode);
  // Plans and runs `sql`; returns the row count, or throws std::runtime_error with the error.
  size_t query(const std::string& sql);
  size_t query(const std::string& sql, const SortOptions& sort);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Steps every row, reading each column by its declared kind; returns the row count.
size_t sqlite_query(sqlite3* db, const std::string& sql);

// `sqls` through the SQL parser and decoded, one statement each; exits on a failure. `replies`,
// when given, keeps each reply's bytes.
std::vector<ast::Statement> parse_and_decode(const std::vector<std::string>& sqls,
                                             std::vector<Bytes>* replies = nullptr);

// The select items and the WHERE condition of a decoded SELECT (none for another statement).
std::vector<const ast::Expr*> select_expressions_of(const ast::Statement& st);

// A table `name` of the given columns, for a type checker's scope.
std::shared_ptr<TableMetadata> bench_table(
    std::string name, std::vector<std::pair<std::string, ResolvedType>> columns);

}  // namespace morvel::sql::bench
