#include "sql/planner/expr_walkers.h"

#include "common/error_variant.h"
#include "sql/ast/statement.h"
#include "sql/planner/function_names.h"

namespace morvel::sql {
namespace {

template <class Pred>
bool any_typed(const TypedExpr& e, const Pred& pred);

template <class Pred>
bool any_box(const TypedExprBox& b, const Pred& pred) {
  return b && any_typed(*b, pred);
}

template <class Pred>
bool any_list(const std::vector<TypedExpr>& list, const Pred& pred) {
  for (const auto& x : list) {
    if (any_typed(x, pred)) return true;
  }
  return false;
}

template <class Pred>
bool any_sorts(const std::vector<SortExpr>& list, const Pred& pred) {
  for (const auto& x : list) {
    if (any_typed(x.expr, pred)) return true;
  }
  return false;
}

// True when `pred` holds for `e` or for any node below it.
template <class Pred>
bool any_typed(const TypedExpr& e, const Pred& pred) {
  if (pred(e)) return true;
  using T = TypedExprKind;
  return std::visit(
      Overload{
          [](const T::Literal&) { return false; },
          [](const T::ColumnRef&) { return false; },
          [](const T::VectorLiteral&) { return false; },
          [](const T::ScalarSubquery&) { return false; },
          [](const T::Exists&) { return false; },
          [&](const T::BinaryOp& n) { return any_box(n.left, pred) || any_box(n.right, pred); },
          [&](const T::UnaryOp& n) { return any_box(n.operand, pred); },
          [&](const T::Case& n) {
            if (any_box(n.operand, pred) || any_box(n.else_expr, pred)) return true;
            for (const auto& b : n.branches) {
              if (any_typed(b.when, pred) || any_typed(b.then, pred)) return true;
            }
            return false;
          },
          [&](const T::FunctionCall& n) {
            if (any_list(n.args, pred) || any_box(n.filter, pred) || any_sorts(n.order_by, pred))
              return true;
            return n.over &&
                   (any_list(n.over->partition_by, pred) || any_sorts(n.over->order_by, pred));
          },
          [&](const T::Cast& n) { return any_box(n.expr, pred); },
          [&](const T::TryCast& n) { return any_box(n.expr, pred); },
          [&](const T::Between& n) {
            return any_box(n.expr, pred) || any_box(n.low, pred) || any_box(n.high, pred);
          },
          [&](const T::Like& n) {
            return any_box(n.expr, pred) || any_box(n.pattern, pred) || any_box(n.escape, pred);
          },
          [&](const T::InList& n) { return any_box(n.expr, pred) || any_list(n.list, pred); },
          [&](const T::IsNull& n) { return any_box(n.expr, pred); },
          [&](const T::InSubquery& n) { return any_box(n.expr, pred); },
          [&](const T::Quantified& n) { return any_box(n.expr, pred); },
      },
      e.kind.value);
}

bool any_ast_box(const ast::Box<ast::Expr>& b);
bool any_ast_list(const std::vector<ast::Expr>& list) {
  for (const auto& x : list) {
    if (expr_contains_subquery(x)) return true;
  }
  return false;
}
bool any_ast_box(const ast::Box<ast::Expr>& b) { return b && expr_contains_subquery(*b); }
bool any_ast_sorts(const std::vector<ast::OrderByExpr>& list) {
  for (const auto& x : list) {
    if (expr_contains_subquery(x.expr)) return true;
  }
  return false;
}

}  // namespace

bool expr_contains_subquery(const ast::Expr& e) {
  using K = ast::ExprKind;
  return std::visit(
      Overload{
          [](const K::Literal&) { return false; },
          [](const K::ColumnRef&) { return false; },
          [](const K::VectorLiteral&) { return false; },
          [](const K::Parameter&) { return false; },
          [](const K::ScalarSubquery&) { return true; },
          [](const K::InSubquery&) { return true; },
          [](const K::Exists&) { return true; },
          [](const K::Quantified&) { return true; },
          [](const K::BinaryOp& n) { return any_ast_box(n.left) || any_ast_box(n.right); },
          [](const K::UnaryOp& n) { return any_ast_box(n.operand); },
          [](const K::Case& n) {
            if (any_ast_box(n.operand) || any_ast_box(n.else_expr)) return true;
            for (const auto& b : n.branches) {
              if (expr_contains_subquery(b.when) || expr_contains_subquery(b.then)) return true;
            }
            return false;
          },
          [](const K::FunctionCall& n) {
            if (any_ast_list(n.args) || any_ast_sorts(n.order_by) ||
                any_ast_sorts(n.within_group) || any_ast_box(n.filter))
              return true;
            return n.over &&
                   (any_ast_list(n.over->partition_by) || any_ast_sorts(n.over->order_by));
          },
          [](const K::Cast& n) { return any_ast_box(n.expr); },
          [](const K::TryCast& n) { return any_ast_box(n.expr); },
          [](const K::Between& n) {
            return any_ast_box(n.expr) || any_ast_box(n.low) || any_ast_box(n.high);
          },
          [](const K::Like& n) {
            return any_ast_box(n.expr) || any_ast_box(n.pattern) || any_ast_box(n.escape);
          },
          [](const K::InList& n) { return any_ast_box(n.expr) || any_ast_list(n.list); },
          [](const K::IsNull& n) { return any_ast_box(n.expr); },
          [](const K::Row& n) { return any_ast_list(n.items); },
          [](const K::TruthPredicate& n) { return any_ast_box(n.expr); },
          [](const K::IsDistinctFrom& n) { return any_ast_box(n.left) || any_ast_box(n.right); },
      },
      e.kind.value);
}

bool typed_expr_contains_aggregate(const TypedExpr& e) {
  return any_typed(e, [](const TypedExpr& n) {
    const auto* call = n.as<TypedExprKind::FunctionCall>();
    return call != nullptr && !call->over && is_aggregate_name_for_type_check(call->name);
  });
}

bool typed_expr_contains_window(const TypedExpr& e) {
  return any_typed(e, [](const TypedExpr& n) {
    const auto* call = n.as<TypedExprKind::FunctionCall>();
    return call != nullptr && call->over.has_value();
  });
}

}  // namespace morvel::sql
