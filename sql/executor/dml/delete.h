// DELETE: reads the target in row-id order in batches of at most 512 rows (of fewer wide rows
// where no later batch can see an earlier one), keeps the rows the WHERE filter holds TRUE for,
// applies the ON DELETE actions of the foreign keys that reference them, then removes the rows with
// their index entries. Runs inside the caller's transaction and never undoes its own writes (the
// dispatcher's per-statement savepoint does).
#pragma once

#include "common/result.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/dml/dml_context.h"
#include "sql/executor/dml/foreign_key_actions.h"
#include "sql/executor/mod/execution_result.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/planner_catalog.h"

namespace morvel::sql {

// RowsAffected with the deleted count, or Query with the RETURNING rows of the deleted rows'
// values in row-id order. TableNotFound, filter errors, the foreign-key actions' errors and the
// storage errors of the removal are returned. With a USING table a target row is deleted when
// some source row matches it (the first in row-id order gives the evaluation row).
Result<ExecutionResult, ExecutorError> execute_delete(DmlContext& dml,
                                                      const PlannerCatalog& catalog,
                                                      const LogicalPlan::Delete& plan);

}  // namespace morvel::sql
