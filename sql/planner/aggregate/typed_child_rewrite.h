// The child walk shared by the rewriters over a grouped block's typed expressions: each child of
// a copied node is replaced by what the rewriter's own `expr` makes of it. Subqueries and
// literals are left as they are (their insides belong to their own blocks).
#pragma once

#include <type_traits>
#include <variant>
#include <vector>

#include "common/result.h"
#include "sql/errors/planner_error.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

// Derived provides `Result<TypedExpr, PlannerError> expr(const TypedExpr&)`.
template <class Derived>
struct TypedChildRewriter {
  Result<void, PlannerError> box(TypedExprBox& b) {
    if (!b) return {};
    TypedExpr r = MORVEL_TRY(self().expr(*b));
    *b = std::move(r);
    return {};
  }

  Result<void, PlannerError> list(std::vector<TypedExpr>& items) {
    for (auto& e : items) {
      TypedExpr r = MORVEL_TRY(self().expr(e));
      e = std::move(r);
    }
    return {};
  }

  Result<void, PlannerError> sorts(std::vector<SortExpr>& items) {
    for (auto& s : items) {
      TypedExpr r = MORVEL_TRY(self().expr(s.expr));
      s.expr = std::move(r);
    }
    return {};
  }

  // Rewrites the children of `out` (a copy) in place.
  Result<void, PlannerError> children(TypedExpr& out) {
    using Kind = TypedExprKind;
    return std::visit(
        [&](auto& k) -> Result<void, PlannerError> {
          using T = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<T, Kind::BinaryOp>) {
            MORVEL_TRY_VOID(box(k.left));
            return box(k.right);
          } else if constexpr (std::is_same_v<T, Kind::UnaryOp>) {
            return box(k.operand);
          } else if constexpr (std::is_same_v<T, Kind::Case>) {
            MORVEL_TRY_VOID(box(k.operand));
            for (auto& b : k.branches) {
              TypedExpr w = MORVEL_TRY(self().expr(b.when));
              b.when = std::move(w);
              TypedExpr t = MORVEL_TRY(self().expr(b.then));
              b.then = std::move(t);
            }
            return box(k.else_expr);
          } else if constexpr (std::is_same_v<T, Kind::Cast> || std::is_same_v<T, Kind::TryCast> ||
                               std::is_same_v<T, Kind::IsNull> ||
                               std::is_same_v<T, Kind::InSubquery> ||
                               std::is_same_v<T, Kind::Quantified>) {
            return box(k.expr);
          } else if constexpr (std::is_same_v<T, Kind::Between>) {
            MORVEL_TRY_VOID(box(k.expr));
            MORVEL_TRY_VOID(box(k.low));
            return box(k.high);
          } else if constexpr (std::is_same_v<T, Kind::Like>) {
            MORVEL_TRY_VOID(box(k.expr));
            MORVEL_TRY_VOID(box(k.pattern));
            return box(k.escape);
          } else if constexpr (std::is_same_v<T, Kind::InList>) {
            MORVEL_TRY_VOID(box(k.expr));
            return list(k.list);
          } else if constexpr (std::is_same_v<T, Kind::FunctionCall>) {
            MORVEL_TRY_VOID(list(k.args));
            MORVEL_TRY_VOID(box(k.filter));
            MORVEL_TRY_VOID(sorts(k.order_by));
            if (k.over) {
              MORVEL_TRY_VOID(list(k.over->partition_by));
              MORVEL_TRY_VOID(sorts(k.over->order_by));
            }
            return {};
          } else {
            return {};
          }
        },
        out.kind.value);
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace morvel::sql
