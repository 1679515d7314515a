// The statement planner's query steps: a SELECT or VALUES statement, and a statement the type
// checker plans on its own, each planned with no outer scope and no common table expressions.
#include "common/error_variant.h"
#include "sql/planner/planner.h"
#include "sql/planner/query/query_block.h"
#include "sql/planner/query/query_body.h"
#include "sql/planner/statement_steps.h"

namespace morvel::sql {

Result<LogicalPlan, PlannerError> plan_select_statement(const Planner& planner,
                                                        const ast::Select& select,
                                                        StatementPosition) {
  const CteEnvironment none;
  const StatementContext context;
  PlannedRelation planned = MORVEL_TRY(plan_query(planner, select, {}, none, context));
  return std::move(planned.plan);
}

Result<LogicalPlan, PlannerError> plan_values_statement(const Planner& planner,
                                                        const ast::Values& values,
                                                        StatementPosition) {
  const CteEnvironment none;
  const StatementContext context;
  PlannedRelation planned = MORVEL_TRY(plan_values(planner, values, {}, none, context));
  return std::move(planned.plan);
}

Result<PlannedSubquery, PlannerError> plan_subquery_statement(const Planner& planner,
                                                              const ast::Statement& statement) {
  const CteEnvironment none;
  const StatementContext context;
  return query_subquery_planner(planner, none, context)(statement, {});
}

}  // namespace morvel::sql
