// INSERT: builds complete table rows from a statement's VALUES (or from rows already computed,
// for INSERT ... SELECT and MERGE) and carries them into the table with insert_row_batch:
// sequence values, CHECK and foreign-key checks, then the rows, then their B-tree, full-text
// and HNSW entries, then the count or the RETURNING rows. Runs inside the caller's
// transaction and never commits or undoes its own writes: a failed statement is undone by the
// dispatcher's per-statement savepoint (or by the caller dropping the transaction).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/ast/expr.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/dml/dml_context.h"
#include "sql/executor/mod/execution_result.h"
#include "sql/functions/row_context.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/planner_catalog.h"

namespace morvel::sql {

// One column's DEFAULT for `table`: typed against the table alone (Planner when it does not
// type), evaluated in `context` (errors unchanged), coerced to the column type.
Result<SqlValue, ExecutorError> evaluate_column_default(const PlannerCatalog& catalog,
                                                        const TableMetadata& table,
                                                        const ast::Expr& default_expr,
                                                        const ColumnMetadata& column,
                                                        const RowContext& context);

// Stores `rows` (complete: one value per table column, in column order) into `table`. Phase 1,
// row by row: NULLs of sequence-generated columns take the sequence's next value, then ON
// CONFLICT (a conflicting row is dropped or rewrites the stored one at once), then the CHECK
// and foreign-key checks (earlier rows of the statement count for a self reference).
// Phase 2: every row under a fresh row id (consecutive, in statement order), then each B-tree
// index over all rows (unique ones skip rows with a NULL key), then full-text postings, then
// HNSW vectors. RowsAffected with the inserted count, or Query with the RETURNING rows (rows
// rewritten by DO UPDATE first, then the inserted ones). The
// first error ends the call; what was written stays in the transaction.
Result<ExecutionResult, ExecutorError> insert_row_batch(
    DmlContext& dml, const PlannerCatalog& catalog, const TableMetadata& table,
    std::vector<std::vector<SqlValue>> rows, const std::optional<OnConflictPlan>& conflict,
    const std::optional<Projection>& returning);

// INSERT ... VALUES: TableNotFound, check_insert_columns' errors, InvalidOperation("INSERT",
// "column/value count mismatch: N vs M") for a row of the wrong length, and evaluation and
// coercion errors, all before anything is written; then insert_row_batch's result.
Result<ExecutionResult, ExecutorError> execute_insert(DmlContext& dml,
                                                      const PlannerCatalog& catalog,
                                                      const LogicalPlan::Insert& plan);

// The same with `rows` in place of the plan's VALUES: a kept plan's rows with other literals
// written into their expressions.
Result<ExecutionResult, ExecutorError> execute_insert_rows(
    DmlContext& dml, const PlannerCatalog& catalog, const LogicalPlan::Insert& plan,
    std::span<const std::vector<TypedExpr>> rows);
// The same with each row given as the values its expressions evaluate to.
Result<ExecutionResult, ExecutorError> execute_insert_values(
    DmlContext& dml, const PlannerCatalog& catalog, const LogicalPlan::Insert& plan,
    std::span<const std::vector<SqlValue>> rows);

// The same for rows already computed: the i-th value goes to the i-th listed column.
Result<ExecutionResult, ExecutorError> insert_rows(DmlContext& dml, const PlannerCatalog& catalog,
                                                   const std::string& table_name,
                                                   const std::vector<std::string>& columns,
                                                   std::vector<std::vector<SqlValue>> rows,
                                                   const std::optional<OnConflictPlan>& conflict,
                                                   const std::optional<Projection>& returning);

// INSERT ... SELECT once its query has run: the rows of `source` (a Query result; anything
// else fails with InvalidOperation("INSERT ... SELECT", "SELECT source did not return query
// rows")) go to insert_rows by position, its column names and types playing no part.
Result<ExecutionResult, ExecutorError> insert_query_result(DmlContext& dml,
                                                           const PlannerCatalog& catalog,
                                                           const LogicalPlan::InsertSelect& plan,
                                                           ExecutionResult source);

}  // namespace morvel::sql
