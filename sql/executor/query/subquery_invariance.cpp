/*
 * Decides whether a subquery's rows can be kept and reused, by walking its whole plan and
 * answering false at the first expression that reads past the subquery's own rows or calls a
 * volatile function. The walk over plan nodes comes from PlanRowWalk, which uses expr for a node's
 * expressions and table_width for the width of a table's rows. expr_node passes the plans of
 * nested subqueries back to that walk, so plans and expressions recurse into each other under one
 * depth bound.
 */
#include "sql/executor/query/subquery_invariance.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "sql/functions/scalar_function_catalog.h"
#include "sql/planner/plan_row_walk.h"

namespace morvel::sql {
namespace {

using EK = TypedExprKind;

// The second flag byte marks random values, statistics, cache clearing and sequences.
bool is_volatile_call(const std::string& name) {
  const ScalarFunctionSignature* fn =
      lookup_scalar_function(ScalarFunctionCatalog::builtin(), name);
  return fn != nullptr && fn->flags[1] != 0;
}

// Positions from `outside` on in a node's outer row belong to the tested subquery's outer row.
class InvarianceWalk : public PlanRowWalk<InvarianceWalk, false> {
 public:
  explicit InvarianceWalk(const QueryContext& ctx) : ctx_(ctx) {}

  // Every enter is paired with a leave, also when enter refuses. Refusing answers false, which
  // only costs reruns of the subquery, while a wrong true would serve stale rows.
  bool expr(const TypedExpr& e, uint64_t limit) {
    if (!enter()) return leave(false);
    return leave(expr_node(e, limit));
  }

  // Limits are built from row widths, so without a width no column could be placed inside or
  // outside the subquery.
  std::optional<uint64_t> table_width(const std::string& name) const {
    const TableMetadata* t = ctx_.lookup_table(name);
    if (!t) return std::nullopt;
    return t->columns.size();
  }

 private:
  // `limit`: the first position of the tested subquery's outer row in this expression's row.
  bool expr_node(const TypedExpr& e, uint64_t limit) {
    return std::visit(
        [&](const auto& n) -> bool {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, EK::ColumnRef>) {
            // In a filter over a 3-column table the limit is 3: column 2 is the subquery's own,
            // column 3 the first outer value. A subquery nested in that filter over a 2-column
            // table sees its own 0 and 1, then this row at 2 to 4, so its limit is 5.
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
            // Whatever falls through to here counts as invariant, so a new expression kind with
            // children needs a branch above.
            return true;  // literals
          }
        },
        e.kind.value);
  }

  const QueryContext& ctx_;
};

}  // namespace

bool subquery_is_invariant(const LogicalPlan& subquery, const QueryContext& ctx) {
  InvarianceWalk walk(ctx);
  // The limit starts at 0 because the whole outer row of the tested subquery is off limits.
  return walk.plan(subquery, 0);
}

}  // namespace morvel::sql
