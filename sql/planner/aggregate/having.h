// The HAVING condition of a grouped block checked against its group keys and planned
// aggregates before it is rewritten over the aggregation output: columns only through GROUP BY
// or inside aggregate calls, GROUPING only over grouped columns.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "sql/errors/planner_error.h"
#include "sql/planner/aggregate/aggregate_key.h"
#include "sql/planner/plan_records.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

Result<void, PlannerError> plan_having(const TypedExpr& condition,
                                       const std::vector<TypedExpr>& group_keys,
                                       const std::vector<AggregateExpr>& aggregates);
// The same against the keys of the planned aggregates as collection mapped them. A column at or
// past `enclosing_from` (the block's own width) belongs to the enclosing query and is accepted.
Result<void, PlannerError> plan_having(const TypedExpr& condition,
                                       const std::vector<TypedExpr>& group_keys,
                                       const AggregatePositionMap& planned,
                                       uint64_t enclosing_from = UINT64_MAX);

}  // namespace morvel::sql
