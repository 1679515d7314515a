// LIMIT, OFFSET and FETCH ... WITH TIES over a planned block or body. The counts are constant
// expressions folded while planning, at the statement's pinned time, so the executor never
// evaluates them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/ast/expr.h"
#include "sql/errors/planner_error.h"
#include "sql/planner/query/query_context.h"

namespace morvel::sql {

// `plan` unchanged without LIMIT, OFFSET and WITH TIES; otherwise Limit {plan, limit, offset,
// ties}. The tie keys are `tie_keys` when given, else the order of a Sort at the plan's root;
// none is T007 "FETCH ... WITH TIES requires ORDER BY" (checked before the counts).
Result<LogicalPlan, PlannerError> plan_limit_offset(const Planner& planner, LogicalPlan plan,
                                                    const ast::Expr* limit, const ast::Expr* offset,
                                                    bool with_ties,
                                                    const std::vector<SortExpr>* tie_keys,
                                                    const StatementContext& context);

// The count of one clause ("LIMIT" or "OFFSET"): none when absent or NULL. Refuses subqueries
// (F001 "subquery in <clause>"), column references (no scope), aggregate and window calls (T007),
// types other than INTEGER / BIGINT / NULL (T001 expected "BIGINT"), negative values (T007
// "<clause> must not be negative") and evaluation failures (T007 "<clause> expression is
// invalid: ...").
Result<std::optional<uint64_t>, PlannerError> check_clause_expression(
    const Planner& planner, const ast::Expr* expr, std::string_view clause,
    const StatementContext& context);

}  // namespace morvel::sql
