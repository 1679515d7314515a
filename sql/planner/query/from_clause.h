// The FROM clause of one query block: a left-deep chain of joins over its items (a comma list
// is a chain of CROSS joins), each item planned at its column offset in the FROM row. Leaves are
// tables, views, derived tables, references to common table expressions and table functions;
// joins bring LATERAL, ON, USING and NATURAL. The result's relations carry absolute positions,
// so a block's later stages resolve names over the whole FROM row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/ast/query.h"
#include "sql/errors/planner_error.h"
#include "sql/planner/query/query_context.h"

namespace morvel::sql {

// Plans `from` (no item: the one-row relation "__literal__" with no columns) with the enclosing
// query's relations `outer`. The first failing item ends the clause with its error.
Result<PlannedRelation, PlannerError> plan_from_clause(const Planner& planner,
                                                       const std::vector<ast::FromItem>& from,
                                                       Scope outer, const CteEnvironment& ctes,
                                                       const StatementContext& context);

// One item at column `offset`; `lateral` is the scope a lateral item sees.
Result<PlannedRelation, PlannerError> plan_from_item(const Planner& planner,
                                                     const ast::FromItem& item, uint64_t offset,
                                                     Scope outer, Scope lateral,
                                                     const CteEnvironment& ctes,
                                                     const StatementContext& context);

// A table function item (UNNEST, GENERATE_SERIES, JSON_EACH, JSON_TREE, FTS_SEARCH; ASCII case
// ignored) with its arguments typed against `scope`, at column `offset`.
Result<PlannedRelation, PlannerError> plan_table_function(const Planner& planner,
                                                          const ast::FromItem::Function& item,
                                                          uint64_t offset, Scope scope,
                                                          const CteEnvironment& ctes,
                                                          const StatementContext& context);

// The equality chain of a USING (or NATURAL) join over the two operands' relations (counted
// from the join's first column), at (line, column); none for no list or an empty one. A name
// missing on a side is C003 with table "JOIN input"; found in two relations of a side, C004.
Result<std::optional<TypedExpr>, PlannerError> using_join_condition(
    const std::optional<std::vector<std::string>>& using_columns, Scope left, Scope right,
    ast::Span position);

}  // namespace morvel::sql
