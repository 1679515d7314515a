// Above a window query block's Window node a row holds the block's FROM row, then the window
// columns, then the enclosing query's row; the block's select list, QUALIFY and ORDER BY were
// typed against the FROM row followed by the enclosing row. The shift moves their references to
// the enclosing row past the window columns, also inside the subqueries they hold, whose outer
// row is that row above the Window node.
#pragma once

#include <cstdint>

#include "sql/planner/planner_catalog.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

// Moves every reference of `e` to the enclosing row (positions from `width` on, never the "__…"
// columns the planner adds) `by` positions on, and inside each subquery of `e`, at any depth of
// nesting, every reference to that part of its outer row. False when the row width of a node
// inside a subquery cannot be told (`e` is then partly shifted and must not be used). Table
// widths come from `catalog`.
bool shift_enclosing_columns(const PlannerCatalog& catalog, TypedExpr& e, uint64_t width,
                             uint64_t by);

}  // namespace morvel::sql
