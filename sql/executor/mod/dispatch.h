// The in-transaction dispatcher: runs one planned statement inside a transaction its caller
// owns (an explicit transaction, or the one an autocommit batch runs in). It answers EXPLAIN,
// refuses writes in a read-only transaction, pins the statement clock, holds the committed
// catalog's write lock for the whole statement, hands the plan to the handler of its kind
// (one row per plan kind in the dispatch table) and settles the HNSW indexes the statement
// changed. Each statement is atomic: in an owned transaction (an explicit one) a failed statement
// is rolled back to a savepoint taken before it; a plain transaction (an autocommit batch's) is
// discarded whole by its caller at the first failure, so it takes none.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "common/result.h"
#include "sql/catalog/sql_catalog.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/mod/execution_result.h"
#include "sql/executor/mod/transaction_context.h"
#include "sql/planner/logical_plan.h"

namespace morvel::sql {

struct DispatchTable;

// What a handler works with: the committed catalog (write-locked by the dispatcher, so its id
// counters may be raised in place), the caller's context, and the table the statement is
// dispatched through (for nested runs such as INSERT ... SELECT's source).
struct StatementRun {
  SqlCatalog& catalog;
  TransactionContext& context;
  const DispatchTable& table;
};

// A plan kind's handler. It takes the plan (it may move fields out of it) and returns the
// statement's result or its first error; it leaves what it wrote in the transaction, and the
// dispatcher undoes it when the statement fails.
using StatementHandler = Result<ExecutionResult, ExecutorError> (*)(StatementRun& run,
                                                                    LogicalPlan& plan);

struct DispatchRow {
  // "SELECT", "INSERT", "CREATE TABLE" …: what the read-only refusal names.
  std::string_view statement;
  // Queries run in read-only transactions; every other kind writes.
  bool query = false;
  StatementHandler handler = nullptr;
};

// One row per plan kind, indexed by LogicalPlan::Kind. Kinds whose handlers are not built yet
// fail with UnsupportedOperation naming the kind.
struct DispatchTable {
  std::array<DispatchRow, LogicalPlan::kKindCount> rows;

  const DispatchRow& row(LogicalPlan::Kind kind) const { return rows[static_cast<size_t>(kind)]; }
  DispatchRow& row(LogicalPlan::Kind kind) { return rows[static_cast<size_t>(kind)]; }

  // The table every statement goes through.
  static const DispatchTable& standard();
};

// The statement-kind text of a plan ("SELECT" for the 15 query kinds), as the read-only
// refusal names it.
std::string_view statement_kind_name(LogicalPlan::Kind kind);

// Runs `plan` in `context` against the committed catalog `catalog`, whose lock the caller must
// not hold. Statements of all threads that pass through here run one at a time. Failures:
// ReadOnlyTransaction (a write in a read-only transaction; nothing else happens), a handler's
// error, Storage when the HNSW state cannot be written or the statement's writes cannot be
// undone, InvalidOperation("lock", "catalog lock poisoned") after a statement unwound while
// holding the lock. On failure the overlay and the HNSW graphs are as before the call, and so
// are an owned transaction's writes (a failed query may leave sequence draws behind: queries
// write nothing else, and a savepoint copies the transaction's write set); the HNSW map is empty
// after every call.
Result<ExecutionResult, ExecutorError> execute_plan_in_transaction(SharedSqlCatalog& catalog,
                                                                   LogicalPlan plan,
                                                                   TransactionContext& context);
// The same through another table (tests put their own handlers into a copy of the standard one).
Result<ExecutionResult, ExecutorError> execute_plan_in_transaction(SharedSqlCatalog& catalog,
                                                                   LogicalPlan plan,
                                                                   TransactionContext& context,
                                                                   const DispatchTable& table);

// An INSERT ... VALUES as execute_plan_in_transaction runs it, with `rows` in place of the plan's
// VALUES (a kept plan's rows with other literals written in), the plan not copied.
Result<ExecutionResult, ExecutorError> execute_insert_rows_in_transaction(
    SharedSqlCatalog& catalog, const LogicalPlan::Insert& plan,
    std::span<const std::vector<TypedExpr>> rows, TransactionContext& context);
// An UPDATE or DELETE plan as execute_plan_in_transaction runs it, the plan not copied (a kept
// plan with other literals written in).
Result<ExecutionResult, ExecutorError> execute_kept_dml_in_transaction(SharedSqlCatalog& catalog,
                                                                       const LogicalPlan& plan,
                                                                       TransactionContext& context);

// The same with each row given as the values its expressions evaluate to.
Result<ExecutionResult, ExecutorError> execute_insert_values_in_transaction(
    SharedSqlCatalog& catalog, const LogicalPlan::Insert& plan,
    std::span<const std::vector<SqlValue>> rows, TransactionContext& context);

// EXPLAIN ANALYZE's elapsed time: nanoseconds from `start` to `end`, 0 when the clock went
// back, the u64 maximum when it does not fit.
uint64_t elapsed_nanos(std::chrono::steady_clock::time_point start,
                       std::chrono::steady_clock::time_point end);

}  // namespace morvel::sql
