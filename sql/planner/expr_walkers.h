// Walks that ask whether an expression contains a certain kind of node: window, GROUPING,
// aggregate calls and subqueries in a syntax tree, aggregate and window calls in a typed
// expression. Every walk enters every child (CASE branches, truth tests, IS DISTINCT FROM, ROW
// items, the tested side of IN, the operand of quantified comparisons, a call's arguments,
// ORDER BY, WITHIN GROUP, FILTER and OVER), so a call hidden anywhere in the expression is found;
// none enters the body of a subquery. Each stops at the first hit and allocates nothing.
#pragma once

#include "sql/ast/expr.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

// A call with OVER anywhere inside.
bool expr_contains_window(const ast::Expr& e);

// A call whose OVER names a window of a WINDOW clause, anywhere inside.
bool expr_names_window(const ast::Expr& e);

// A call of GROUPING or GROUPING_ID (ASCII case ignored) anywhere inside.
bool expr_contains_grouping(const ast::Expr& e);

// A scalar subquery, IN subquery, EXISTS or quantified comparison anywhere inside.
bool expr_contains_subquery(const ast::Expr& e);

// A call without OVER whose name counts as an aggregate, anywhere inside (the arguments of a
// window call included: `sum(count(*)) OVER ()` holds one).
bool expr_contains_aggregate(const ast::Expr& e);

// A call without OVER whose name counts as an aggregate, anywhere inside (arguments, filters,
// sort items and window clauses included).
bool typed_expr_contains_aggregate(const TypedExpr& e);

// A call with OVER anywhere inside.
bool typed_expr_contains_window(const TypedExpr& e);

}  // namespace morvel::sql
