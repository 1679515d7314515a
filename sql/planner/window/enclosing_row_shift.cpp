#include "sql/planner/window/enclosing_row_shift.h"

#include <optional>
#include <string>

#include "sql/planner/aggregate/typed_child_rewrite.h"
#include "sql/planner/plan_row_walk.h"
#include "sql/planner/table_lookup.h"

namespace morvel::sql {
namespace {

using EK = TypedExprKind;

// In a subquery's plan every node's row is its own values followed by its outer row, so a
// reference reads the enclosing row exactly when it points at or past `limit`; the planner's
// "__…" references point into a node's own values.
class EnclosingRowShift : public PlanRowWalk<EnclosingRowShift, true> {
 public:
  EnclosingRowShift(const PlannerCatalog& catalog, uint64_t by) : catalog_(catalog), by_(by) {}

  bool expr(TypedExpr& e, uint64_t limit) { return visit(e, limit, false); }

  // The block's own expression: its window columns sit at `width` and on, named "__…".
  bool block_expr(TypedExpr& e, uint64_t width) { return visit(e, width, true); }

  std::optional<uint64_t> table_width(const std::string& name) const {
    auto table = lookup_table(catalog_, name, 0, 0);
    if (!table) return std::nullopt;
    return (*table)->columns.size();
  }

 private:
  bool visit(TypedExpr& e, uint64_t limit, bool block) {
    if (!enter()) return leave(false);
    return leave(visit_node(e, limit, block));
  }

  bool visit_node(TypedExpr& e, uint64_t limit, bool block) {
    if (auto* ref = e.as<EK::ColumnRef>()) {
      if (ref->column_index >= limit && !(block && ref->table.starts_with("__"))) {
        ref->column_index += by_;
      }
      return true;
    }
    const bool stopped =
        for_each_typed_child(e, [&](TypedExpr& child) { return !visit(child, limit, block); });
    if (stopped) return false;
    // A subquery's outer row is this expression's whole row.
    LogicalPlanBox* sub = nullptr;
    if (auto* s = e.as<EK::ScalarSubquery>()) sub = &s->subquery;
    if (auto* s = e.as<EK::Exists>()) sub = &s->subquery;
    if (auto* s = e.as<EK::InSubquery>()) sub = &s->subquery;
    if (auto* s = e.as<EK::Quantified>()) sub = &s->subquery;
    return sub == nullptr || plan(sub->get_mut(), limit);
  }

  const PlannerCatalog& catalog_;
  uint64_t by_;
};

}  // namespace

bool shift_enclosing_columns(const PlannerCatalog& catalog, TypedExpr& e, uint64_t width,
                             uint64_t by) {
  EnclosingRowShift shift(catalog, by);
  return shift.block_expr(e, width);
}

}  // namespace morvel::sql
