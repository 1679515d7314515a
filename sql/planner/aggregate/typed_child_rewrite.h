// The child walk shared by the checks and rewriters over a grouped block's typed expressions.
// Subqueries and literals have no children here (their insides belong to their own blocks).
#pragma once

#include <type_traits>
#include <variant>
#include <vector>

#include "common/result.h"
#include "sql/errors/planner_error.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

// Calls `f` on each direct child of `node` (a TypedExpr, const or not) in evaluation order and
// stops at the first call that fails (a Result) or answers true (a bool); returns that answer,
// or success / false when every child passed.
template <class Node, class F>
auto for_each_typed_child(Node& node, F&& f) {
  using Kind = TypedExprKind;
  using R = std::invoke_result_t<F&, decltype(node)>;
  auto stop = [](const R& r) {
    if constexpr (std::is_same_v<R, bool>) {
      return r;
    } else {
      return !r.has_value();
    }
  };
  auto each = [&](auto& items) -> R {
    for (auto& e : items) {
      R r = f(e);
      if (stop(r)) return r;
    }
    return R{};
  };
  auto sorts = [&](auto& items) -> R {
    for (auto& s : items) {
      R r = f(s.expr);
      if (stop(r)) return r;
    }
    return R{};
  };
  auto all = [&](auto&&... steps) -> R {
    R r{};
    ((r = steps(), !stop(r)) && ...);
    return r;
  };
  auto box = [&](auto& b) { return [&]() -> R { return b ? f(*b) : R{}; }; };
  auto one = [&](auto& e) { return [&]() -> R { return f(e); }; };
  auto list = [&](auto& items) { return [&]() -> R { return each(items); }; };
  auto sorted = [&](auto& items) { return [&]() -> R { return sorts(items); }; };
  return std::visit(
      [&](auto& k) -> R {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, Kind::BinaryOp>) {
          return all(box(k.left), box(k.right));
        } else if constexpr (std::is_same_v<T, Kind::UnaryOp>) {
          return all(box(k.operand));
        } else if constexpr (std::is_same_v<T, Kind::Case>) {
          R r = box(k.operand)();
          if (stop(r)) return r;
          for (auto& b : k.branches) {
            r = all(one(b.when), one(b.then));
            if (stop(r)) return r;
          }
          return box(k.else_expr)();
        } else if constexpr (std::is_same_v<T, Kind::Cast> || std::is_same_v<T, Kind::TryCast> ||
                             std::is_same_v<T, Kind::IsNull> ||
                             std::is_same_v<T, Kind::InSubquery> ||
                             std::is_same_v<T, Kind::Quantified>) {
          return all(box(k.expr));
        } else if constexpr (std::is_same_v<T, Kind::Between>) {
          return all(box(k.expr), box(k.low), box(k.high));
        } else if constexpr (std::is_same_v<T, Kind::Like>) {
          return all(box(k.expr), box(k.pattern), box(k.escape));
        } else if constexpr (std::is_same_v<T, Kind::InList>) {
          return all(box(k.expr), list(k.list));
        } else if constexpr (std::is_same_v<T, Kind::FunctionCall>) {
          R r = all(list(k.args), box(k.filter), sorted(k.order_by));
          if (stop(r) || !k.over) return r;
          return all(list(k.over->partition_by), sorted(k.over->order_by));
        } else {
          return R{};
        }
      },
      node.kind.value);
}

// Derived provides `Result<TypedExpr, PlannerError> expr(const TypedExpr&)`.
template <class Derived>
struct TypedChildRewriter {
  Result<void, PlannerError> list(std::vector<TypedExpr>& items) {
    for (auto& e : items) {
      TypedExpr r = MORVEL_TRY(self().expr(e));
      e = std::move(r);
    }
    return {};
  }

  // Rewrites the children of `out` (a copy) in place.
  Result<void, PlannerError> children(TypedExpr& out) {
    return for_each_typed_child(out, [&](TypedExpr& child) -> Result<void, PlannerError> {
      TypedExpr r = MORVEL_TRY(self().expr(child));
      child = std::move(r);
      return {};
    });
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace morvel::sql
