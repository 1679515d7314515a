// WITH clauses: a block's common table expressions planned before the rest of the block, and the
// environment that block is planned under. A WITH RECURSIVE clause whose expressions really
// refer to themselves is checked against the supported shape (one expression, anchor UNION
// [ALL] one recursive term naming itself once, directly) and planned as a RecursiveCte.
#pragma once

#include "common/result.h"
#include "sql/ast/query.h"
#include "sql/errors/planner_error.h"
#include "sql/planner/query/query_context.h"

namespace morvel::sql {

// A copy of `ctes` extended by the clause's expressions (a copy alone when `with` is null). A
// name defined twice in the clause fails before anything is planned. Bodies are planned without
// an outer scope; each sees the expressions before it.
Result<CteEnvironment, PlannerError> validate_recursive_cte(const Planner& planner,
                                                            const ast::WithClause* with,
                                                            const CteEnvironment& ctes,
                                                            const StatementContext& context);

}  // namespace morvel::sql
