// UPDATE: reads the target in row-id order in batches of at most 512 rows, evaluates the WHERE
// filter and every SET assignment over the old values (and a FROM table's matching row), checks
// each changed row, applies the ON UPDATE actions of the foreign keys that reference it, and
// rewrites the changed rows with their index entries. Runs inside the caller's transaction.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/dml/dml_context.h"
#include "sql/executor/mod/execution_result.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/planner_catalog.h"

namespace morvel::sql {

// One row rewrite: the stored values, the row id (never changes) and the new values.
struct RowUpdate {
  std::vector<SqlValue> old_values;
  uint64_t row_id = 0;
  std::vector<SqlValue> new_values;
};

// Rewrites `updates` (rows of `table`) with their index entries, the old entries taken from the
// rows as stored now (RowNotFound for a row that is gone): B-tree entries whose key changed are
// moved (unique ones refuse a key another row holds), full-text postings of a
// changed text are replaced, HNSW vectors of a changed vector are upserted, then the rows are
// written. The first error is returned; what was written stays in the transaction.
Result<void, ExecutorError> update_row_and_indexes(DmlContext& dml, const PlannerCatalog& catalog,
                                                   const TableMetadata& table,
                                                   std::span<const RowUpdate> updates);

// The same with the table's indexes as table_indexes_by_method gives them for the catalog. With
// `carried` (one per update), each row's old values and bytes are taken as stored now instead of
// read again: only for rows read in this statement that nothing can have rewritten since.
Result<void, ExecutorError> update_rows_with_indexes(DmlContext& dml, const TableMetadata& table,
                                                     std::span<const RowUpdate> updates,
                                                     const TableIndexes& indexes,
                                                     std::span<const ByteView> carried = {});

// The write step of a statement's changed rows: the ON UPDATE actions of each change in order
// (depth 0), with the changes registered as pending so a cascade onto one of them lands on its
// new values (neither when no table's foreign key may reference `table`), then
// update_row_and_indexes over all of them (with `indexes` as the table's when given, and `carried`
// as update_rows_with_indexes takes it). `referenced`, when given, is whether the catalog lists a
// table referencing `table` (asked of the catalog otherwise). `changes` may be changed in place.
Result<void, ExecutorError> write_row_changes(DmlContext& dml, const PlannerCatalog& catalog,
                                              const TableMetadata& table,
                                              std::span<RowUpdate> changes,
                                              const TableIndexes* indexes = nullptr,
                                              std::span<const ByteView> carried = {},
                                              std::optional<bool> referenced = std::nullopt);

// RowsAffected with the count of changed rows (a row whose new values equal its old ones by
// sql_value_eq is not written or counted), or Query with the RETURNING rows over the new values
// in row-id order. With a FROM table each target row joins the first source row the condition
// holds for (no match: left alone); expressions see the target's values, then the source's.
Result<ExecutionResult, ExecutorError> execute_update(DmlContext& dml,
                                                      const PlannerCatalog& catalog,
                                                      const LogicalPlan::Update& plan);

}  // namespace morvel::sql
