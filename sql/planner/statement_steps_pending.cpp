// The steps of the dispatch table that are not built yet: each refuses its statement with the
// refused-kind F001 at the statement position. A step's own file replaces its line here.
#include "sql/planner/planner.h"
#include "sql/planner/statement_steps.h"

namespace morvel::sql {

#define MORVEL_PENDING_STEP(NAME, RECORD)                               \
  Result<LogicalPlan, PlannerError> NAME(const Planner&, const RECORD&, \
                                         StatementPosition position) {  \
    return unexpected(refused_statement_kind(position));                \
  }

MORVEL_PENDING_STEP(plan_insert, ast::Insert)
MORVEL_PENDING_STEP(plan_update, ast::Update)
MORVEL_PENDING_STEP(plan_delete, ast::Delete)
MORVEL_PENDING_STEP(plan_merge, ast::Merge)
MORVEL_PENDING_STEP(plan_copy, ast::CopyStatement)
MORVEL_PENDING_STEP(plan_pragma, ast::StatementKind::Pragma)
MORVEL_PENDING_STEP(plan_create_table, ast::CreateTable)
MORVEL_PENDING_STEP(plan_drop_table, ast::DropTable)
MORVEL_PENDING_STEP(plan_alter_table, ast::AlterTable)
MORVEL_PENDING_STEP(plan_truncate, ast::Truncate)
MORVEL_PENDING_STEP(plan_create_index, ast::CreateIndex)
MORVEL_PENDING_STEP(plan_drop_index, ast::DropIndex)
MORVEL_PENDING_STEP(plan_create_view, ast::CreateView)
MORVEL_PENDING_STEP(plan_drop_view, ast::DropView)

#undef MORVEL_PENDING_STEP

}  // namespace morvel::sql
