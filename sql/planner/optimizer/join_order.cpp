/*
 * Estimates how many rows plans and predicates give and turns those sizes into a join order. A
 * predicate's share is the product of its conjuncts' shares, and a plan's estimate is that share
 * applied to the row count at the bottom of its single-input nodes. choose_join_order sees only
 * sizes and equality links, so its caller must number both the same way. The results are guesses
 * that steer cost.
 */
#include "sql/planner/optimizer/join_order.h"

#include <algorithm>
#include <set>

#include "sql/planner/optimizer/conjuncts.h"

namespace morvel::sql {
namespace {

using Kind = LogicalPlan::Kind;
using BO = ast::BinaryOperator;

constexpr double kUnknownTableRows = 1000;

// Reading no column is not enough: a subquery also reports none, but movable_predicate rejects it,
// so it is not taken for a constant.
bool is_constant(const TypedExpr* e) {
  if (e == nullptr) return false;
  std::set<uint64_t> cols;
  collect_column_numbers(*e, cols);
  return cols.empty() && movable_predicate(*e);
}

double conjunct_selectivity(const TypedExpr& e) {
  if (const auto* op = e.as<TypedExprKind::BinaryOp>()) {
    const bool constant_side = is_constant(op->left.get()) || is_constant(op->right.get());
    switch (op->op) {
      case BO::Eq:
        return constant_side ? 0.1 : 0.5;
      case BO::Neq:
        return 0.9;
      case BO::Lt:
      case BO::Gt:
      case BO::LtEq:
      case BO::GtEq:
        return 0.33;
      default:
        return 0.5;
    }
  }
  if (const auto* in = e.as<TypedExprKind::InList>()) {
    if (in->negated) return 0.9;
    // An empty list counts as one item. Three items give 0.3, and from five on the share stays at
    // 0.5.
    return std::min(0.5, 0.1 * static_cast<double>(std::max<size_t>(in->list.size(), 1)));
  }
  if (const auto* is = e.as<TypedExprKind::IsNull>()) return is->negated ? 0.9 : 0.1;
  if (const auto* between = e.as<TypedExprKind::Between>()) return between->negated ? 0.75 : 0.25;
  if (const auto* like = e.as<TypedExprKind::Like>()) return like->negated ? 0.75 : 0.25;
  return 0.5;
}

}  // namespace

double estimate_selectivity(const TypedExpr& predicate) {
  double share = 1;
  // The predicate is copied because split_conjuncts consumes its argument. Multiplying treats
  // conjuncts as independent: `a = 1 AND b > 2` gives 0.1 * 0.33 = 0.033.
  for (const TypedExpr& c : split_conjuncts(TypedExpr(predicate))) share *= conjunct_selectivity(c);
  return share;
}

double estimate_plan_rows(const LogicalPlan& plan, const TableRows& rows) {
  // Collects the share of every filter passed on the way down; it is applied once, at the node
  // that supplies a row count. A filter of 0.1 over a 5,000-row scan gives 500.
  double cut = 1;
  const LogicalPlan* at = &plan;
  while (true) {
    switch (at->kind()) {
      case Kind::Filter: {
        const auto* f = at->as<LogicalPlan::Filter>();
        cut *= estimate_selectivity(f->predicate);
        at = &f->input.get();
        continue;
      }
      case Kind::Project:
        at = &at->as<LogicalPlan::Project>()->input.get();
        continue;
      case Kind::Sort:
        at = &at->as<LogicalPlan::Sort>()->input.get();
        continue;
      case Kind::Window:
        at = &at->as<LogicalPlan::Window>()->input.get();
        continue;
      case Kind::Scan: {
        const auto* scan = at->as<LogicalPlan::Scan>();
        if (scan->table == "__literal__") return 1;
        // `rows` may be an empty function, in which case the table counts as unknown.
        std::optional<uint64_t> n = rows ? rows(scan->table) : std::nullopt;
        return std::max(1.0, (n ? static_cast<double>(*n) : kUnknownTableRows) * cut);
      }
      case Kind::Values:
        return std::max(1.0, static_cast<double>(at->as<LogicalPlan::Values>()->rows.size()) * cut);
      default:
        // Joins, aggregates and other nodes are not entered, so filters below them do not lower
        // the estimate.
        return std::max(1.0, kUnknownTableRows * cut);
    }
  }
}

// `linked` must be n by n and symmetric. With sizes {100, 1000, 10} and input 1 linked to both
// others, input 1 starts, then 2 as the smaller linked one, then 0: {1, 2, 0}.
std::vector<uint32_t> choose_join_order(const std::vector<double>& sizes,
                                        const std::vector<std::vector<bool>>& linked) {
  const size_t n = sizes.size();
  std::vector<bool> bound(n, false);
  std::vector<uint32_t> order;
  auto smallest = [&](auto&& eligible) {
    std::optional<size_t> best;
    for (size_t i = 0; i < n; ++i) {
      // Strictly smaller, so that among equal sizes the lowest index stays.
      if (eligible(i) && (!best || sizes[i] < sizes[*best])) best = i;
    }
    return best;
  };
  auto linked_to_any = [&](size_t i) {
    return std::find(linked[i].begin(), linked[i].end(), true) != linked[i].end();
  };
  while (order.size() < n) {
    std::optional<size_t> next;
    if (order.empty()) {
      for (size_t i = 0; i < n; ++i) {
        if (linked_to_any(i) && (!next || sizes[i] > sizes[*next])) next = i;
      }
    } else {
      next = smallest([&](size_t i) {
        if (bound[i]) return false;
        for (uint32_t b : order) {
          if (linked[i][b]) return true;
        }
        return false;
      });
    }
    // Reached when no equality helps, including at the start when no input is linked. The loop
    // condition guarantees an unbound input, so `next` is set afterwards.
    if (!next) next = smallest([&](size_t i) { return !bound[i]; });
    order.push_back(static_cast<uint32_t>(*next));
    bound[*next] = true;
  }
  return order;
}

}  // namespace morvel::sql
