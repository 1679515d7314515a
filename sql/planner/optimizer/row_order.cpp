#include "sql/planner/optimizer/row_order.h"

#include <vector>

#include "sql/planner/optimizer/join_rewrites.h"

namespace morvel::sql {
namespace {

using AK = AggregateFunction::Kind;
using RK = ResolvedType::Kind;

// An INTEGER expression whose evaluation fails, if at all, with the same error on every row.
bool alike_integer_expr(const TypedExpr& e) {
  if (e.resolved_type.kind() != RK::Integer) return false;
  if (e.as<TypedExprKind::ColumnRef>() || e.as<TypedExprKind::Literal>()) return true;
  const auto* op = e.as<TypedExprKind::BinaryOp>();
  if (!op || (op->op != ast::BinaryOperator::Add && op->op != ast::BinaryOperator::Sub &&
              op->op != ast::BinaryOperator::Mul)) {
    return false;
  }
  return alike_integer_expr(*op->left) && alike_integer_expr(*op->right);
}

}  // namespace

bool ignores_row_order(const LogicalPlan::Aggregate& aggregate) {
  if (aggregate.grouping_sets) return false;
  // Groups come out in no fixed order. Keys of plain columns cannot fail; the group limit's
  // error, met in any order of the rows, is met anyway, so no argument may fail before it.
  const bool grouped = !aggregate.group_keys.empty();
  for (const TypedExpr& k : aggregate.group_keys) {
    if (!k.as<TypedExprKind::ColumnRef>()) return false;
  }
  const auto plain = [](const TypedExpr& e) {
    return e.as<TypedExprKind::ColumnRef>() || e.as<TypedExprKind::Literal>();
  };
  for (const AggregateExpr& a : aggregate.aggregates) {
    if (a.filter || !a.order_by.empty() || !a.extra_args.empty()) return false;
    if (grouped && a.arg && !plain(*a.arg)) return false;
    switch (a.function.kind) {
      case AK::Count:
        if (a.arg && !(a.arg->as<TypedExprKind::ColumnRef>() || alike_integer_expr(*a.arg))) {
          return false;
        }
        break;
      case AK::Sum:
      case AK::Avg:
      case AK::Min:
      case AK::Max:
      case AK::BitAnd:
      case AK::BitOr:
      case AK::BitXor:
        if (!a.arg || !alike_integer_expr(*a.arg)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

void mark_unordered_joins(LogicalPlan& root) {
  std::vector<LogicalPlan*> stack{&root};
  while (!stack.empty()) {
    LogicalPlan& plan = *stack.back();
    stack.pop_back();
    if (auto* aggregate = plan.as<LogicalPlan::Aggregate>(); aggregate) {
      if (auto* join = aggregate->input.get_mut().as<LogicalPlan::Join>();
          join && !join->join_order.empty() && ignores_row_order(*aggregate)) {
        join->unordered = true;
      }
    }
    push_plan_children(plan, stack);
  }
}

}  // namespace morvel::sql
