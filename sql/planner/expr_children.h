// The direct child expressions of a syntax-tree expression, for the rewrites that replace
// children in place before typing (select-list aliases, named windows). Subquery bodies are
// separate blocks and are never entered; whether the tested side of IN and quantified
// comparisons and a call's OVER clause count as children is the caller's choice.
#pragma once

#include <variant>
#include <vector>

#include "common/overload.h"
#include "sql/ast/expr.h"

namespace morvel::sql {

struct ExprChildScope {
  bool tested_side = false;  // the expression tested by IN (subquery) and quantified comparisons
  bool over_clause = false;  // a call's OVER PARTITION BY and ORDER BY expressions
};

// Calls `fn(ast::Expr&)` on every direct child of `e` in field order.
template <class Fn>
void for_each_child_expr(ast::Expr& e, ExprChildScope scope, const Fn& fn) {
  using K = ast::ExprKind;
  const auto box = [&](ast::Box<ast::Expr>& b) {
    if (b) fn(*b);
  };
  const auto list = [&](std::vector<ast::Expr>& l) {
    for (auto& x : l) fn(x);
  };
  const auto sorts = [&](std::vector<ast::OrderByExpr>& l) {
    for (auto& x : l) fn(x.expr);
  };
  std::visit(Overload{
                 [](K::Literal&) {},
                 [](K::ColumnRef&) {},
                 [](K::VectorLiteral&) {},
                 [](K::Parameter&) {},
                 [](K::ScalarSubquery&) {},
                 [](K::Exists&) {},
                 [&](K::InSubquery& n) {
                   if (scope.tested_side) box(n.expr);
                 },
                 [&](K::Quantified& n) {
                   if (scope.tested_side) box(n.expr);
                 },
                 [&](K::BinaryOp& n) {
                   box(n.left);
                   box(n.right);
                 },
                 [&](K::UnaryOp& n) { box(n.operand); },
                 [&](K::Case& n) {
                   box(n.operand);
                   for (auto& b : n.branches) {
                     fn(b.when);
                     fn(b.then);
                   }
                   box(n.else_expr);
                 },
                 [&](K::FunctionCall& n) {
                   list(n.args);
                   sorts(n.order_by);
                   sorts(n.within_group);
                   box(n.filter);
                   if (scope.over_clause && n.over) {
                     list(n.over->partition_by);
                     sorts(n.over->order_by);
                   }
                 },
                 [&](K::Cast& n) { box(n.expr); },
                 [&](K::TryCast& n) { box(n.expr); },
                 [&](K::Between& n) {
                   box(n.expr);
                   box(n.low);
                   box(n.high);
                 },
                 [&](K::Like& n) {
                   box(n.expr);
                   box(n.pattern);
                   box(n.escape);
                 },
                 [&](K::InList& n) {
                   box(n.expr);
                   list(n.list);
                 },
                 [&](K::IsNull& n) { box(n.expr); },
                 [&](K::Row& n) { list(n.items); },
                 [&](K::TruthPredicate& n) { box(n.expr); },
                 [&](K::IsDistinctFrom& n) {
                   box(n.left);
                   box(n.right);
                 },
             },
             e.kind.value);
}

}  // namespace morvel::sql
