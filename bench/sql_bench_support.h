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
#include "core/kv/kv_store.h"
#include "sql/ast/statement.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/executor/mod/execution_result.h"
#include "sql/values/sql_value.h"

namespace morvel::columnar {
struct ColumnarBatch;
}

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

// One store (in memory, or the LSM store in a folder), one read-write transaction over it, and
// what a statement runs in. After commit() no transaction is open: queries then run each in a
// transaction of their own (query_in_new_transaction), as autocommit statements do.
class BenchSqlStore {
 public:
  BenchSqlStore();
  // The disk store in `dir` (created when missing).
  explicit BenchSqlStore(const std::string& dir);
  ~BenchSqlStore();
  BenchSqlStore(const BenchSqlStore&) = delete;
  BenchSqlStore& operator=(const BenchSqlStore&) = delete;

  // CREATE TABLE of plain columns (no WITH options), straight to its plan.
  void create(const std::string& sql);
  // Plans and runs any statement (DDL with options, CREATE INDEX, DML); exits on an error.
  void execute(const std::string& sql);
  // Rows 0 .. n-1 as `row(i)`, under the row ids the table hands out (1, 2, ... in a new table).
  void insert(const std::string& name, int64_t n,
              const std::function<std::vector<SqlValue>(int64_t)>& row);
  // `batch` written as one columnar segment of `name` (row groups of `row_group_size` rows).
  void store_columnar(const std::string& name, columnar::ColumnarBatch&& batch,
                      uint64_t row_group_size);
  // Commits what was loaded and continues in a fresh transaction of `mode`: later queries read
  // committed tables, as a statement in autocommit does (a SELECT there runs read-only).
  void commit_and_begin(TxnMode mode);
  // Commits and leaves no transaction open.
  void commit();
  // Opens a transaction of `mode` when none is open.
  void begin(TxnMode mode);
  // Runs `statements` (planned and dispatched) in a new read-write transaction with a catalog
  // overlay of its own, commits it and applies the overlay to the catalog, as the embedded API
  // does; needs no open transaction. Returns the last statement's first value when that is a
  // BIGINT, else -1; exits on an error.
  int64_t run_committed(const std::vector<std::string>& statements);
  // Plans and runs `sql`; returns the row count, or throws std::runtime_error with the error.
  size_t query(const std::string& sql);
  size_t query(const std::string& sql, const SortOptions& sort);
  // Plans and runs `sql`; returns its rows, or exits with the error.
  ResultSet query_result(const std::string& sql);
  // Runs `sql` in a new read-write transaction committed after it, or (`owned`) in a session's
  // owned transaction rolled back after it; returns the row count, or exits with the error.
  size_t query_in_new_transaction(const std::string& sql, bool owned);

  // What a benchmark's own loading writes through.
  KvStore& store();
  KvTransaction& txn();
  TableMetadata table(const std::string& name);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// An embedded database (in memory, or on disk in a folder) whose statements a benchmark plans
// once against the committed catalog and runs many times through the dispatcher inside explicit
// (owned) transactions of the database's store, the way prepared statements are bound.
class BenchPreparedDatabase {
 public:
  // In memory when `dir` is empty.
  explicit BenchPreparedDatabase(const std::string& dir);
  ~BenchPreparedDatabase();
  BenchPreparedDatabase(const BenchPreparedDatabase&) = delete;
  BenchPreparedDatabase& operator=(const BenchPreparedDatabase&) = delete;

  // `text` through the database's SQL entry (autocommit); exits on an error.
  void sql(const std::string& text);
  // Plans the single-row INSERT `text` that insert_rows runs.
  void prepare_insert(const std::string& text);
  // `count` copies of the prepared INSERT in transactions of `per_transaction`: the i-th with
  // the texts of its first two VALUES literals set by `bind(i, first, second)`.
  void insert_rows(long count, long per_transaction,
                   const std::function<void(long, std::string&, std::string&)>& bind);
  // `text` planned, then run in one transaction.
  void one_statement(const std::string& text);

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
