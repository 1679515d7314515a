// The SELECT list of a block typed into its Projection: `*` and `t.*` expanded into column
// references, expression items typed against the block scope; the names and types of a
// projection's output columns; and the scan projection a simple block hands down to its table.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "sql/ast/query.h"
#include "sql/errors/planner_error.h"
#include "sql/planner/query/query_context.h"

namespace morvel::sql {

// A list that is exactly one bare `*` is All over the visible FROM columns, typing nothing.
// Otherwise Columns: a bare `*` gives every column of the block's own relations (the enclosing
// query's are not expanded); `t.*` the columns of the one relation named t (byte for byte), of
// the block or of an enclosing query (T007 "table 't' is not available for wildcard projection"
// when none is, C004 when several are); an expression item its typed expression and alias.
Result<Projection, PlannerError> expand_wildcard(const Planner& planner,
                                                 const std::vector<ast::SelectItem>& items,
                                                 const std::vector<ColumnMetadata>& from_columns,
                                                 Scope block_scope,
                                                 const SubqueryPlanner& subqueries);

// The FROM column names a lone `*` shows: those not hidden by a USING or NATURAL join.
std::vector<std::string> visible_wildcard_columns(const std::vector<ColumnMetadata>& from_columns,
                                                  Scope block_scope);

// expand_wildcard, with an All result turned into one "__literal__" column reference per
// visible column (its FROM position), for blocks whose items become grouping keys.
Result<std::vector<ProjectedColumn>, PlannerError> plan_distinct_projection(
    const Planner& planner, const std::vector<ast::SelectItem>& items,
    const std::vector<ColumnMetadata>& from_columns, Scope block_scope,
    const SubqueryPlanner& subqueries);

// Copies of the items' expressions, aliases dropped.
std::vector<TypedExpr> projection_expressions(const std::vector<ProjectedColumn>& items);

// The output columns of `projection` over the `visible` columns: an item is named by its alias,
// a column reference's name, the shared name of a coalesce over column references, else "col_<i>".
std::vector<ColumnMetadata> projection_output_columns(const Projection& projection,
                                                      const std::vector<ColumnMetadata>& visible);

// Puts a copy of `projection` on the Scan reached from `plan` through Filter nodes; any other
// node there leaves the plan unchanged.
void set_scan_projection(LogicalPlan& plan, const Projection& projection);

}  // namespace morvel::sql
