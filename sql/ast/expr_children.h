// The direct child expressions of a syntax-tree expression, one walk for the planner's rewrites
// and searches and the parser's tree fix-ups. Subquery bodies are separate statements and are
// never entered (subquery_of reaches them); whether the tested side of IN and quantified
// comparisons and a call's OVER clause count as children is the caller's choice.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/overload.h"
#include "sql/ast/expr.h"

namespace morvel::sql::ast {

struct ExprChildScope {
  bool tested_side = false;  // the expression tested by IN (subquery) and quantified comparisons
  bool over_clause = false;  // a call's OVER PARTITION BY and ORDER BY expressions
};

namespace detail {
// A node of kind `Kind`, const or not.
template <class T, class Kind>
concept ExprNodeOf = std::same_as<std::remove_const_t<T>, Kind>;
}  // namespace detail

// Calls `fn(child)` on the direct children of `e` (an Expr, const or not) in field order (the
// order their text stands in) until a call returns true; returns whether one did. Allocates
// nothing.
template <class E, class Fn>
requires std::same_as<std::remove_const_t<E>, Expr>
bool any_child_expr(E& e, ExprChildScope scope, const Fn& fn) {
  using K = ExprKind;
  using detail::ExprNodeOf;
  bool hit = false;
  const auto one = [&](E& x) {
    if (!hit) hit = fn(x);
  };
  const auto box = [&](auto& b) {
    if (b) one(*b);
  };
  const auto list = [&](auto& l) {
    for (auto& x : l) one(x);
  };
  const auto sorts = [&](auto& l) {
    for (auto& x : l) one(x.expr);
  };
  std::visit(Overload{
                 [](ExprNodeOf<K::Literal> auto&) {},
                 [](ExprNodeOf<K::ColumnRef> auto&) {},
                 [](ExprNodeOf<K::VectorLiteral> auto&) {},
                 [](ExprNodeOf<K::Parameter> auto&) {},
                 [](ExprNodeOf<K::ScalarSubquery> auto&) {},
                 [](ExprNodeOf<K::Exists> auto&) {},
                 [&](ExprNodeOf<K::InSubquery> auto& n) {
                   if (scope.tested_side) box(n.expr);
                 },
                 [&](ExprNodeOf<K::Quantified> auto& n) {
                   if (scope.tested_side) box(n.expr);
                 },
                 [&](ExprNodeOf<K::BinaryOp> auto& n) {
                   box(n.left);
                   box(n.right);
                 },
                 [&](ExprNodeOf<K::UnaryOp> auto& n) { box(n.operand); },
                 [&](ExprNodeOf<K::Case> auto& n) {
                   box(n.operand);
                   for (auto& b : n.branches) {
                     one(b.when);
                     one(b.then);
                   }
                   box(n.else_expr);
                 },
                 [&](ExprNodeOf<K::FunctionCall> auto& n) {
                   list(n.args);
                   sorts(n.order_by);
                   sorts(n.within_group);
                   box(n.filter);
                   if (scope.over_clause && n.over) {
                     list(n.over->partition_by);
                     sorts(n.over->order_by);
                   }
                 },
                 [&](ExprNodeOf<K::Cast> auto& n) { box(n.expr); },
                 [&](ExprNodeOf<K::TryCast> auto& n) { box(n.expr); },
                 [&](ExprNodeOf<K::Between> auto& n) {
                   box(n.expr);
                   box(n.low);
                   box(n.high);
                 },
                 [&](ExprNodeOf<K::Like> auto& n) {
                   box(n.expr);
                   box(n.pattern);
                   box(n.escape);
                 },
                 [&](ExprNodeOf<K::InList> auto& n) {
                   box(n.expr);
                   list(n.list);
                 },
                 [&](ExprNodeOf<K::IsNull> auto& n) { box(n.expr); },
                 [&](ExprNodeOf<K::Row> auto& n) { list(n.items); },
                 [&](ExprNodeOf<K::TruthPredicate> auto& n) { box(n.expr); },
                 [&](ExprNodeOf<K::IsDistinctFrom> auto& n) {
                   box(n.left);
                   box(n.right);
                 },
             },
             e.kind.value);
  return hit;
}

// Calls `fn(child)` on every direct child of `e` (an Expr, const or not) in field order.
template <class E, class Fn>
requires std::same_as<std::remove_const_t<E>, Expr>
void for_each_child_expr(E& e, ExprChildScope scope, const Fn& fn) {
  any_child_expr(e, scope, [&](E& x) {
    fn(x);
    return false;
  });
}

// The statement held by a scalar subquery, IN subquery, EXISTS or quantified comparison; null
// for every other kind.
inline const Box<Statement>* subquery_of(const Expr& e) {
  using K = ExprKind;
  const auto& v = e.kind.value;
  if (const auto* q = std::get_if<K::ScalarSubquery>(&v)) return &q->subquery;
  if (const auto* q = std::get_if<K::Exists>(&v)) return &q->subquery;
  if (const auto* q = std::get_if<K::InSubquery>(&v)) return &q->subquery;
  if (const auto* q = std::get_if<K::Quantified>(&v)) return &q->subquery;
  return nullptr;
}
inline Box<Statement>* subquery_of(Expr& e) {
  return const_cast<Box<Statement>*>(subquery_of(std::as_const(e)));
}

}  // namespace morvel::sql::ast
