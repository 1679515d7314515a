// The aggregated and simple-DISTINCT shapes of a SELECT block: GROUP BY (or the select list of a
// DISTINCT block) as group keys, the aggregates collected once from the select list, HAVING and
// ORDER BY, HAVING checked, every expression rewritten over the aggregation output, then
// Aggregate, [DISTINCT Aggregate over the select list], [Sort], [Limit].
#pragma once

#include <vector>

#include "common/result.h"
#include "sql/ast/query.h"
#include "sql/errors/planner_error.h"
#include "sql/planner/query/query_context.h"
#include "sql/planner/query/select_aliases.h"

namespace morvel::sql {

struct GroupedBlockInput {
  const ast::Select& select;
  LogicalPlan plan;  // FROM with its WHERE filter
  const std::vector<ColumnMetadata>& from_columns;
  Scope scope;
  const SelectAliasMap& aliases;
  const CteEnvironment& ctes;
  const StatementContext& context;
  bool distinct_only = false;  // SELECT DISTINCT without aggregation: the items are the keys
  bool operand = false;        // a set-operation operand: ORDER BY and limits belong to the body
};

// The select list of a grouped block, typed: `*` and `t.*` are refused (T007), aliases kept.
Result<std::vector<ProjectedColumn>, PlannerError> type_grouped_projection(
    const Planner& planner, const std::vector<ast::SelectItem>& items, Scope scope,
    const SubqueryPlanner& subqueries);

Result<PlannedRelation, PlannerError> plan_grouped_block(const Planner& planner,
                                                         GroupedBlockInput input);

// Plans subqueries of a grouped block's select list, HAVING and ORDER BY: one that reads a
// column of the block's own rows is refused (F001), since after the aggregation those rows are
// gone. Borrows `base`.
SubqueryPlanner grouped_subquery_planner(const SubqueryPlanner& base);

}  // namespace morvel::sql
