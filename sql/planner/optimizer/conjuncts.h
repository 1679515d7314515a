// The pieces of a predicate the join rewrites move about: its AND-ed conjuncts, the columns a
// conjunct reads, whether it may run anywhere else than where it was written, and column
// numbers shifted when it moves to a node whose row starts elsewhere. Used by the planner's
// rewrites and by the executor's join chain.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "sql/typed/typed_expr.h"

namespace morvel::sql {

// The operands of a top-level AND chain, left to right (`e` itself when it is no AND). A row
// passes `e` exactly when it passes every one of them.
std::vector<TypedExpr> split_conjuncts(TypedExpr e);

// The AND of `conjuncts` in order, chained left-deep; `conjuncts` must not be empty.
TypedExpr join_conjuncts(std::vector<TypedExpr> conjuncts);

// The column numbers of every column reference in `e` (subqueries' insides not entered).
void collect_column_numbers(const TypedExpr& e, std::set<uint64_t>& out);

// Whether `e` may be evaluated over other rows, at another time or another number of times
// than where it was written and give the same rows: no subquery, no aggregate or window call,
// and only built-in functions whose value depends on their arguments alone (random, nextval and
// the statement clock's readers stay where they were written).
bool movable_predicate(const TypedExpr& e);

// Adds `delta` (which may be negative) to the column number of every column reference in `e`.
void shift_column_numbers(TypedExpr& e, int64_t delta);

// Replaces the column number of every column reference in `e` by `map` of it.
void map_column_numbers(TypedExpr& e, const std::function<uint64_t(uint64_t)>& map);

// The column pair of a plain `l = r` between two columns, else false.
bool column_equality(const TypedExpr& e, uint64_t& a, uint64_t& b);

}  // namespace morvel::sql
