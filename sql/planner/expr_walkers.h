// Walks that ask whether an expression contains a certain kind of node: subqueries in a syntax
// tree, aggregate and window calls in a typed expression. Every child is entered, CASE branches,
// the tested side of IN and the operand of quantified comparisons included.
#pragma once

#include "sql/ast/expr.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

// A scalar subquery, IN subquery, EXISTS or quantified comparison anywhere inside.
bool expr_contains_subquery(const ast::Expr& e);

// A call without OVER whose name counts as an aggregate, anywhere inside (arguments, filters,
// sort items and window clauses included).
bool typed_expr_contains_aggregate(const TypedExpr& e);

// A call with OVER anywhere inside.
bool typed_expr_contains_window(const TypedExpr& e);

}  // namespace morvel::sql
