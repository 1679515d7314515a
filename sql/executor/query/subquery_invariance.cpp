#include "sql/executor/query/subquery_invariance.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "sql/functions/scalar_function_catalog.h"

namespace morvel::sql {
namespace {

using PlanKind = LogicalPlan::Kind;
using EK = TypedExprKind;

// Plans and expressions nest no deeper than the parser allows; past this the answer is "no".
constexpr uint32_t kInvarianceDepthLimit = 4000;

// The second flag byte marks random values, statistics, cache clearing and sequences.
bool is_volatile_call(const std::string& name) {
  const ScalarFunctionSignature* fn =
      lookup_scalar_function(ScalarFunctionCatalog::builtin(), name);
  return fn != nullptr && fn->flags[1] != 0;
}

uint64_t projection_width(const Projection& p) {
  if (const auto* cols = p.as_columns()) return cols->columns.size();
  return p.as_all()->columns.size();
}

// Mirrors the widths execute_query_plan gives each node's rows (its schema, before the pending
// projection) and the positions each node's expressions read; a row is the node's own values
// followed by its outer row, of which positions from `outside` on belong to the tested
// subquery's outer row.
class InvarianceWalk {
 public:
  explicit InvarianceWalk(const QueryContext& ctx) : ctx_(ctx) {}

  bool plan(const LogicalPlan& p, uint64_t outside) {
    if (++depth_ > kInvarianceDepthLimit) return false;
    const bool ok = plan_node(p, outside);
    --depth_;
    return ok;
  }

  bool expr(const TypedExpr& e, uint64_t limit) {
    if (++depth_ > kInvarianceDepthLimit) return false;
    const bool ok = expr_node(e, limit);
    --depth_;
    return ok;
  }

 private:
  // The width of the node's rows, or none when it cannot be told.
  std::optional<uint64_t> width(const LogicalPlan& p) {
    if (++depth_ > kInvarianceDepthLimit) return std::nullopt;
    std::optional<uint64_t> w = width_node(p);
    --depth_;
    return w;
  }

  std::optional<uint64_t> width_node(const LogicalPlan& p) {
    switch (p.kind()) {
      case PlanKind::Scan: {
        const auto& n = *p.as<LogicalPlan::Scan>();
        if (n.table == "__literal__") return 0;
        const TableMetadata* t = ctx_.lookup_table(n.table);
        if (!t) return std::nullopt;
        return t->columns.size();
      }
      case PlanKind::Values:
        return p.as<LogicalPlan::Values>()->schema.size();
      case PlanKind::Filter:
        return width(*p.as<LogicalPlan::Filter>()->input);
      case PlanKind::Sort:
        return width(*p.as<LogicalPlan::Sort>()->input);
      case PlanKind::Limit:
        return width(*p.as<LogicalPlan::Limit>()->input);
      case PlanKind::DistinctOn:
        return width(*p.as<LogicalPlan::DistinctOn>()->input);
      case PlanKind::Project:
        return projection_width(p.as<LogicalPlan::Project>()->projection);
      case PlanKind::SetOperation: {
        const LogicalPlan* left = &p;
        while (const auto* s = left->as<LogicalPlan::SetOperation>()) left = &*s->left;
        return projected_width(*left);
      }
      case PlanKind::Join: {
        const auto& n = *p.as<LogicalPlan::Join>();
        const std::optional<uint64_t> l = width(*n.left);
        const std::optional<uint64_t> r = width(*n.right);
        if (!l || !r) return std::nullopt;
        return *l + *r;
      }
      case PlanKind::LateralJoin: {
        const auto& n = *p.as<LogicalPlan::LateralJoin>();
        const std::optional<uint64_t> l = width(*n.left);
        if (!l) return std::nullopt;
        return *l + n.right_schema.size();
      }
      case PlanKind::Aggregate: {
        const auto& n = *p.as<LogicalPlan::Aggregate>();
        return n.group_keys.size() + n.aggregates.size() + (n.grouping_sets ? 1 : 0);
      }
      case PlanKind::Window: {
        const auto& n = *p.as<LogicalPlan::Window>();
        const std::optional<uint64_t> in = projected_width(*n.input);
        if (!in) return std::nullopt;
        return *in + n.windows.size();
      }
      case PlanKind::RecursiveCte:
        return p.as<LogicalPlan::RecursiveCte>()->schema.size();
      case PlanKind::RecursiveReference:
        return p.as<LogicalPlan::RecursiveReference>()->schema.size();
      case PlanKind::TableFunction:
        return p.as<LogicalPlan::TableFunction>()->schema.size();
      default:
        return std::nullopt;
    }
  }

  // The width after the node's pending projection is applied.
  std::optional<uint64_t> projected_width(const LogicalPlan& p) {
    const LogicalPlan* at = &p;
    while (true) {
      if (const auto* f = at->as<LogicalPlan::Filter>()) {
        at = &*f->input;
      } else if (const auto* s = at->as<LogicalPlan::Sort>()) {
        at = &*s->input;
      } else if (const auto* l = at->as<LogicalPlan::Limit>()) {
        at = &*l->input;
      } else if (const auto* d = at->as<LogicalPlan::DistinctOn>()) {
        at = &*d->input;
      } else {
        break;
      }
    }
    if (const auto* s = at->as<LogicalPlan::Scan>()) return projection_width(s->projection);
    if (const auto* a = at->as<LogicalPlan::Aggregate>()) return projection_width(a->projection);
    return width(*at);
  }

  bool exprs(const std::vector<TypedExpr>& list, uint64_t limit) {
    for (const TypedExpr& e : list) {
      if (!expr(e, limit)) return false;
    }
    return true;
  }
  bool keys(const std::vector<SortExpr>& list, uint64_t limit) {
    for (const SortExpr& k : list) {
      if (!expr(k.expr, limit)) return false;
    }
    return true;
  }
  bool box(const TypedExprBox& b, uint64_t limit) { return !b || expr(*b, limit); }
  bool projection(const Projection& p, uint64_t limit) {
    const auto* cols = p.as_columns();
    if (!cols) return true;
    for (const ProjectedColumn& c : cols->columns) {
      if (!expr(c.expr, limit)) return false;
    }
    return true;
  }
  bool aggregate(const AggregateExpr& a, uint64_t limit) {
    return box(a.arg, limit) && exprs(a.extra_args, limit) && box(a.filter, limit) &&
           keys(a.order_by, limit);
  }
  bool window(const WindowExpr& w, uint64_t limit) {
    if (!exprs(w.partition_by, limit) || !keys(w.order_by, limit)) return false;
    return std::visit(
        [&](const auto& f) {
          using F = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<F, WindowFunction::Ntile>) {
            return expr(f.buckets, limit);
          } else if constexpr (std::is_same_v<F, WindowFunction::Aggregate>) {
            return aggregate(f.aggregate, limit);
          } else if constexpr (std::is_same_v<F, WindowFunction::Value>) {
            return std::visit(
                [&](const auto& v) {
                  using V = std::decay_t<decltype(v)>;
                  if constexpr (std::is_same_v<V, ValueWindowFunction::NthValue>) {
                    return expr(v.value, limit) && expr(v.nth, limit);
                  } else {
                    return expr(v.value, limit);
                  }
                },
                f.function.value);
          } else if constexpr (std::is_same_v<F, WindowFunction::Lag> ||
                               std::is_same_v<F, WindowFunction::Lead>) {
            return expr(f.function.value, limit) && box(f.function.offset, limit) &&
                   box(f.function.default_value, limit);
          } else {
            return true;
          }
        },
        w.function.value);
  }

  bool plan_node(const LogicalPlan& p, uint64_t outside) {
    switch (p.kind()) {
      case PlanKind::Scan: {
        const std::optional<uint64_t> w = width(p);
        return w && projection(p.as<LogicalPlan::Scan>()->projection, *w + outside);
      }
      case PlanKind::Values: {
        for (const std::vector<TypedExpr>& row : p.as<LogicalPlan::Values>()->rows) {
          if (!exprs(row, outside)) return false;
        }
        return true;
      }
      case PlanKind::Filter: {
        const auto& n = *p.as<LogicalPlan::Filter>();
        const std::optional<uint64_t> w = width(*n.input);
        return w && expr(n.predicate, *w + outside) && plan(*n.input, outside);
      }
      case PlanKind::Project: {
        const auto& n = *p.as<LogicalPlan::Project>();
        const std::optional<uint64_t> w = projected_width(*n.input);
        return w && projection(n.projection, *w + outside) && plan(*n.input, outside);
      }
      case PlanKind::SetOperation: {
        // Chains nest down the left side, one level per operator: walked in a loop.
        const LogicalPlan* at = &p;
        while (const auto* s = at->as<LogicalPlan::SetOperation>()) {
          if (!plan(*s->right, outside)) return false;
          at = &*s->left;
        }
        return plan(*at, outside);
      }
      case PlanKind::Limit: {
        const auto& n = *p.as<LogicalPlan::Limit>();
        const std::optional<uint64_t> w = width(*n.input);
        return w && (!n.ties || keys(*n.ties, *w + outside)) && plan(*n.input, outside);
      }
      case PlanKind::Sort: {
        const auto& n = *p.as<LogicalPlan::Sort>();
        const std::optional<uint64_t> w = width(*n.input);
        return w && keys(n.order_by, *w + outside) && plan(*n.input, outside);
      }
      case PlanKind::DistinctOn: {
        const auto& n = *p.as<LogicalPlan::DistinctOn>();
        const std::optional<uint64_t> w = width(*n.input);
        return w && keys(n.order_by, *w + outside) && plan(*n.input, outside);
      }
      case PlanKind::Join: {
        const auto& n = *p.as<LogicalPlan::Join>();
        const std::optional<uint64_t> w = width(p);
        return w && box(n.condition, *w + outside) && plan(*n.left, outside) &&
               plan(*n.right, outside);
      }
      case PlanKind::LateralJoin: {
        const auto& n = *p.as<LogicalPlan::LateralJoin>();
        const std::optional<uint64_t> left = width(*n.left);
        if (!left) return false;
        // The right side runs with the left row, then the outer row, as its outer row.
        return plan(*n.left, outside) && plan(*n.right, *left + outside) &&
               box(n.condition, *left + n.right_schema.size() + outside);
      }
      case PlanKind::Aggregate: {
        const auto& n = *p.as<LogicalPlan::Aggregate>();
        const std::optional<uint64_t> in = width(*n.input);
        const std::optional<uint64_t> out = width(p);
        if (!in || !out || !exprs(n.group_keys, *in + outside)) return false;
        for (const AggregateExpr& a : n.aggregates) {
          if (!aggregate(a, *in + outside)) return false;
        }
        return box(n.having, *out + outside) && projection(n.projection, *out + outside) &&
               plan(*n.input, outside);
      }
      case PlanKind::Window: {
        const auto& n = *p.as<LogicalPlan::Window>();
        const std::optional<uint64_t> in = projected_width(*n.input);
        if (!in) return false;
        for (const WindowExpr& w : n.windows) {
          if (!window(w, *in + outside)) return false;
        }
        return plan(*n.input, outside);
      }
      case PlanKind::RecursiveCte: {
        const auto& n = *p.as<LogicalPlan::RecursiveCte>();
        return plan(*n.anchor, outside) && plan(*n.recursive_term, outside);
      }
      case PlanKind::RecursiveReference:
        return true;
      case PlanKind::TableFunction:
        return exprs(p.as<LogicalPlan::TableFunction>()->args, outside);
      default:
        return false;
    }
  }

  // `limit`: the first position of the tested subquery's outer row in this expression's row.
  bool expr_node(const TypedExpr& e, uint64_t limit) {
    return std::visit(
        [&](const auto& n) -> bool {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, EK::ColumnRef>) {
            return n.column_index < limit;
          } else if constexpr (std::is_same_v<N, EK::BinaryOp>) {
            return box(n.left, limit) && box(n.right, limit);
          } else if constexpr (std::is_same_v<N, EK::UnaryOp>) {
            return box(n.operand, limit);
          } else if constexpr (std::is_same_v<N, EK::Case>) {
            if (!box(n.operand, limit) || !box(n.else_expr, limit)) return false;
            for (const TypedCaseWhen& b : n.branches) {
              if (!expr(b.when, limit) || !expr(b.then, limit)) return false;
            }
            return true;
          } else if constexpr (std::is_same_v<N, EK::FunctionCall>) {
            if (is_volatile_call(n.name)) return false;
            if (!exprs(n.args, limit) || !box(n.filter, limit) || !keys(n.order_by, limit)) {
              return false;
            }
            return !n.over || (exprs(n.over->partition_by, limit) && keys(n.over->order_by, limit));
          } else if constexpr (std::is_same_v<N, EK::Cast> || std::is_same_v<N, EK::TryCast> ||
                               std::is_same_v<N, EK::IsNull>) {
            return box(n.expr, limit);
          } else if constexpr (std::is_same_v<N, EK::Between>) {
            return box(n.expr, limit) && box(n.low, limit) && box(n.high, limit);
          } else if constexpr (std::is_same_v<N, EK::Like>) {
            return box(n.expr, limit) && box(n.pattern, limit) && box(n.escape, limit);
          } else if constexpr (std::is_same_v<N, EK::InList>) {
            return box(n.expr, limit) && exprs(n.list, limit);
          } else if constexpr (std::is_same_v<N, EK::ScalarSubquery> ||
                               std::is_same_v<N, EK::Exists>) {
            // A nested subquery's outer row is this expression's whole row.
            return plan(*n.subquery, limit);
          } else if constexpr (std::is_same_v<N, EK::InSubquery> ||
                               std::is_same_v<N, EK::Quantified>) {
            return box(n.expr, limit) && plan(*n.subquery, limit);
          } else {
            return true;  // literals
          }
        },
        e.kind.value);
  }

  const QueryContext& ctx_;
  uint32_t depth_ = 0;
};

}  // namespace

bool subquery_is_invariant(const LogicalPlan& subquery, const QueryContext& ctx) {
  InvarianceWalk walk(ctx);
  return walk.plan(subquery, 0);
}

}  // namespace morvel::sql
