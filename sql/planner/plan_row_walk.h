// The rows a query plan's expressions read, as execute_query_plan builds them: a node's row is
// its own values (its schema, before its pending projection) followed by its outer row.
// PlanRowWalk visits every expression of a query plan together with the position, in that
// expression's row, where a chosen part of the walk's outer row begins, so that a walk can tell
// which column references read that part. The executor's subquery invariance test and the
// planner's shift of enclosing-row positions above a Window node both walk this way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "sql/planner/logical_plan.h"

namespace morvel::sql {

// Plans and expressions nest no deeper than the parser allows; past this a walk answers false.
inline constexpr uint32_t kPlanRowWalkDepthLimit = 4000;

// `Derived` provides
//   bool expr(Expr& e, uint64_t limit): visits `e`, whose row holds the chosen part of the outer
//     row from position `limit` on (a subquery inside it walks its plan with outside = limit);
//   std::optional<uint64_t> table_width(const std::string& table): a stored table's column
//     count, none when unknown.
// With `Mutable` the walk hands out non-const plans and expressions. Not thread-safe; one walk
// per thread.
template <class Derived, bool Mutable>
class PlanRowWalk {
 public:
  using Plan = std::conditional_t<Mutable, LogicalPlan, const LogicalPlan>;
  using Expr = std::conditional_t<Mutable, TypedExpr, const TypedExpr>;

  // Visits the expressions of `p`, whose outer row holds the chosen part from position `outside`
  // on. False as soon as a visit answers false, a node's width cannot be told (an unknown table,
  // a kind that is not a query) or the nesting passes kPlanRowWalkDepthLimit.
  bool plan(Plan& p, uint64_t outside) {
    if (!enter()) return leave(false);
    return leave(plan_node(p, outside));
  }

  // The width of the node's rows, or none when it cannot be told.
  std::optional<uint64_t> width(const LogicalPlan& p) {
    if (!enter()) {
      leave(false);
      return std::nullopt;
    }
    std::optional<uint64_t> w = width_node(p);
    leave(true);
    return w;
  }

  // The width after the node's pending projection is applied.
  std::optional<uint64_t> projected_width(const LogicalPlan& p) {
    const LogicalPlan* at = &p;
    while (true) {
      if (const auto* f = at->as<LogicalPlan::Filter>()) {
        at = &f->input.get();
      } else if (const auto* s = at->as<LogicalPlan::Sort>()) {
        at = &s->input.get();
      } else if (const auto* l = at->as<LogicalPlan::Limit>()) {
        at = &l->input.get();
      } else if (const auto* d = at->as<LogicalPlan::DistinctOn>()) {
        at = &d->input.get();
      } else {
        break;
      }
    }
    if (const auto* s = at->as<LogicalPlan::Scan>()) return projection_width(s->projection);
    if (const auto* a = at->as<LogicalPlan::Aggregate>()) return projection_width(a->projection);
    return width(*at);
  }

 protected:
  // Derived wraps its own recursion in these: `enter` answers whether the depth bound holds,
  // `leave` gives back `ok`.
  bool enter() { return ++depth_ <= kPlanRowWalkDepthLimit; }
  bool leave(bool ok) {
    --depth_;
    return ok;
  }

  bool exprs(std::conditional_t<Mutable, std::vector<TypedExpr>, const std::vector<TypedExpr>>& l,
             uint64_t limit) {
    for (Expr& e : l) {
      if (!self().expr(e, limit)) return false;
    }
    return true;
  }
  bool keys(std::conditional_t<Mutable, std::vector<SortExpr>, const std::vector<SortExpr>>& l,
            uint64_t limit) {
    for (auto& k : l) {
      if (!self().expr(k.expr, limit)) return false;
    }
    return true;
  }
  bool box(const TypedExprBox& b, uint64_t limit) {
    if (!b) return true;
    Expr& e = *b;
    return self().expr(e, limit);
  }

 private:
  template <class T>
  using Node = std::conditional_t<Mutable, T, const T>;

  Derived& self() { return static_cast<Derived&>(*this); }

  static Plan& child(Node<LogicalPlanBox>& b) {
    if constexpr (Mutable) {
      return b.get_mut();
    } else {
      return b.get();
    }
  }

  static uint64_t projection_width(const Projection& p) {
    if (const auto* cols = p.as_columns()) return cols->columns.size();
    return p.as_all()->columns.size();
  }

  std::optional<uint64_t> width_node(const LogicalPlan& p) {
    using K = LogicalPlan::Kind;
    switch (p.kind()) {
      case K::Scan: {
        const auto& n = *p.as<LogicalPlan::Scan>();
        if (n.table == "__literal__") return 0;
        return self().table_width(n.table);
      }
      case K::Values:
        return p.as<LogicalPlan::Values>()->schema.size();
      case K::Filter:
        return width(p.as<LogicalPlan::Filter>()->input.get());
      case K::Sort:
        return width(p.as<LogicalPlan::Sort>()->input.get());
      case K::Limit:
        return width(p.as<LogicalPlan::Limit>()->input.get());
      case K::DistinctOn:
        return width(p.as<LogicalPlan::DistinctOn>()->input.get());
      case K::Project:
        return projection_width(p.as<LogicalPlan::Project>()->projection);
      case K::SetOperation: {
        const LogicalPlan* left = &p;
        while (const auto* s = left->as<LogicalPlan::SetOperation>()) left = &s->left.get();
        return projected_width(*left);
      }
      case K::Join: {
        const auto& n = *p.as<LogicalPlan::Join>();
        const std::optional<uint64_t> l = width(n.left.get());
        const std::optional<uint64_t> r = width(n.right.get());
        if (!l || !r) return std::nullopt;
        return *l + *r;
      }
      case K::LateralJoin: {
        const auto& n = *p.as<LogicalPlan::LateralJoin>();
        const std::optional<uint64_t> l = width(n.left.get());
        if (!l) return std::nullopt;
        return *l + n.right_schema.size();
      }
      case K::Aggregate: {
        const auto& n = *p.as<LogicalPlan::Aggregate>();
        return n.group_keys.size() + n.aggregates.size() + (n.grouping_sets ? 1 : 0);
      }
      case K::Window: {
        const auto& n = *p.as<LogicalPlan::Window>();
        const std::optional<uint64_t> in = projected_width(n.input.get());
        if (!in) return std::nullopt;
        return *in + n.windows.size();
      }
      case K::RecursiveCte:
        return p.as<LogicalPlan::RecursiveCte>()->schema.size();
      case K::RecursiveReference:
        return p.as<LogicalPlan::RecursiveReference>()->schema.size();
      case K::TableFunction:
        return p.as<LogicalPlan::TableFunction>()->schema.size();
      default:
        return std::nullopt;
    }
  }

  bool projection(Node<Projection>& p, uint64_t limit) {
    auto* cols = std::get_if<Projection::Columns>(&p.value);
    if (!cols) return true;
    for (auto& c : cols->columns) {
      if (!self().expr(c.expr, limit)) return false;
    }
    return true;
  }
  bool aggregate(Node<AggregateExpr>& a, uint64_t limit) {
    return box(a.arg, limit) && exprs(a.extra_args, limit) && box(a.filter, limit) &&
           keys(a.order_by, limit);
  }
  bool window(Node<WindowExpr>& w, uint64_t limit) {
    if (!exprs(w.partition_by, limit) || !keys(w.order_by, limit)) return false;
    return std::visit(
        [&](auto& f) {
          using F = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<F, WindowFunction::Ntile>) {
            return self().expr(f.buckets, limit);
          } else if constexpr (std::is_same_v<F, WindowFunction::Aggregate>) {
            return aggregate(f.aggregate, limit);
          } else if constexpr (std::is_same_v<F, WindowFunction::Value>) {
            return std::visit(
                [&](auto& v) {
                  using V = std::decay_t<decltype(v)>;
                  if constexpr (std::is_same_v<V, ValueWindowFunction::NthValue>) {
                    return self().expr(v.value, limit) && self().expr(v.nth, limit);
                  } else {
                    return self().expr(v.value, limit);
                  }
                },
                f.function.value);
          } else if constexpr (std::is_same_v<F, WindowFunction::Lag> ||
                               std::is_same_v<F, WindowFunction::Lead>) {
            return self().expr(f.function.value, limit) && box(f.function.offset, limit) &&
                   box(f.function.default_value, limit);
          } else {
            return true;
          }
        },
        w.function.value);
  }

  bool plan_node(Plan& p, uint64_t outside) {
    using K = LogicalPlan::Kind;
    switch (p.kind()) {
      case K::Scan: {
        const std::optional<uint64_t> w = width(p);
        return w && projection(p.template as<LogicalPlan::Scan>()->projection, *w + outside);
      }
      case K::Values: {
        for (auto& row : p.template as<LogicalPlan::Values>()->rows) {
          if (!exprs(row, outside)) return false;
        }
        return true;
      }
      case K::Filter: {
        auto& n = *p.template as<LogicalPlan::Filter>();
        const std::optional<uint64_t> w = width(n.input.get());
        return w && self().expr(n.predicate, *w + outside) && plan(child(n.input), outside);
      }
      case K::Project: {
        auto& n = *p.template as<LogicalPlan::Project>();
        const std::optional<uint64_t> w = projected_width(n.input.get());
        return w && projection(n.projection, *w + outside) && plan(child(n.input), outside);
      }
      case K::SetOperation: {
        // Chains nest down the left side, one level per operator: walked in a loop.
        Plan* at = &p;
        while (auto* s = at->template as<LogicalPlan::SetOperation>()) {
          if (!plan(child(s->right), outside)) return false;
          at = &child(s->left);
        }
        return plan(*at, outside);
      }
      case K::Limit: {
        auto& n = *p.template as<LogicalPlan::Limit>();
        const std::optional<uint64_t> w = width(n.input.get());
        return w && (!n.ties || keys(*n.ties, *w + outside)) && plan(child(n.input), outside);
      }
      case K::Sort: {
        auto& n = *p.template as<LogicalPlan::Sort>();
        const std::optional<uint64_t> w = width(n.input.get());
        return w && keys(n.order_by, *w + outside) && plan(child(n.input), outside);
      }
      case K::DistinctOn: {
        auto& n = *p.template as<LogicalPlan::DistinctOn>();
        const std::optional<uint64_t> w = width(n.input.get());
        return w && keys(n.order_by, *w + outside) && plan(child(n.input), outside);
      }
      case K::Join: {
        auto& n = *p.template as<LogicalPlan::Join>();
        const std::optional<uint64_t> w = width(p);
        return w && box(n.condition, *w + outside) && plan(child(n.left), outside) &&
               plan(child(n.right), outside);
      }
      case K::LateralJoin: {
        auto& n = *p.template as<LogicalPlan::LateralJoin>();
        const std::optional<uint64_t> left = width(n.left.get());
        if (!left) return false;
        // The right side runs with the left row, then the outer row, as its outer row.
        return plan(child(n.left), outside) && plan(child(n.right), *left + outside) &&
               box(n.condition, *left + n.right_schema.size() + outside);
      }
      case K::Aggregate: {
        auto& n = *p.template as<LogicalPlan::Aggregate>();
        const std::optional<uint64_t> in = width(n.input.get());
        const std::optional<uint64_t> out = width(p);
        if (!in || !out || !exprs(n.group_keys, *in + outside)) return false;
        for (auto& a : n.aggregates) {
          if (!aggregate(a, *in + outside)) return false;
        }
        return box(n.having, *out + outside) && projection(n.projection, *out + outside) &&
               plan(child(n.input), outside);
      }
      case K::Window: {
        auto& n = *p.template as<LogicalPlan::Window>();
        const std::optional<uint64_t> in = projected_width(n.input.get());
        if (!in) return false;
        for (auto& w : n.windows) {
          if (!window(w, *in + outside)) return false;
        }
        return plan(child(n.input), outside);
      }
      case K::RecursiveCte: {
        auto& n = *p.template as<LogicalPlan::RecursiveCte>();
        return plan(child(n.anchor), outside) && plan(child(n.recursive_term), outside);
      }
      case K::RecursiveReference:
        return true;
      case K::TableFunction:
        return exprs(p.template as<LogicalPlan::TableFunction>()->args, outside);
      default:
        return false;
    }
  }

  uint32_t depth_ = 0;
};

}  // namespace morvel::sql
