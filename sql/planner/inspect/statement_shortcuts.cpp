#include "sql/planner/inspect/statement_shortcuts.h"

#include "sql/planner/function_names.h"
#include "sql/planner/relation_metadata.h"

namespace morvel::sql {
namespace {

using P = LogicalPlan;
using TK = TypedExprKind;

// Walks through the nodes that keep a single row as it is: EXPLAIN, ORDER BY and a LIMIT with
// no offset that lets at least one row through. A WHERE may drop the row, so it stops the walk.
const LogicalPlan* single_row_root(const LogicalPlan& plan) {
  const LogicalPlan* node = &plan;
  for (;;) {
    const LogicalPlanBox* input = nullptr;
    if (const auto* e = node->as<P::Explain>()) {
      input = &e->input;
    } else if (const auto* s = node->as<P::Sort>()) {
      input = &s->input;
    } else if (const auto* l = node->as<P::Limit>()) {
      if ((l->limit && *l->limit == 0) || (l->offset && *l->offset != 0)) return nullptr;
      input = &l->input;
    } else {
      return node;
    }
    if (!*input) return nullptr;
    node = &input->get();
  }
}

bool is_literal_scan(const LogicalPlan& plan) {
  const auto* scan = plan.as<P::Scan>();
  return scan != nullptr && scan->table == kLiteralTableName;
}

bool is_one_row_values(const LogicalPlan& plan) {
  const auto* values = plan.as<P::Values>();
  return values != nullptr && values->rows.size() == 1;
}

// The one projected column of a Scan of "__literal__" or of a Project over a one-row source.
const ProjectedColumn* single_column(const LogicalPlan& node) {
  const Projection* projection = nullptr;
  if (const auto* scan = node.as<P::Scan>()) {
    if (scan->table != kLiteralTableName) return nullptr;
    projection = &scan->projection;
  } else if (const auto* project = node.as<P::Project>()) {
    if (!project->input) return nullptr;
    const LogicalPlan& input = project->input.get();
    if (!is_literal_scan(input) && !is_one_row_values(input)) return nullptr;
    projection = &project->projection;
  } else {
    return nullptr;
  }
  const auto* columns = projection->as_columns();
  if (columns == nullptr || columns->columns.size() != 1) return nullptr;
  return &columns->columns[0];
}

std::optional<std::string_view> alias_of(const ProjectedColumn& c) {
  if (!c.alias) return std::nullopt;
  return std::string_view(*c.alias);
}

}  // namespace

std::optional<DiagnosticCall> plan_diagnostic_function(const LogicalPlan& plan) {
  const LogicalPlan* node = single_row_root(plan);
  if (node == nullptr) return std::nullopt;
  const ProjectedColumn* column = single_column(*node);
  if (column == nullptr) return std::nullopt;
  const auto* call = column->expr.as<TK::FunctionCall>();
  if (call == nullptr || !call->args.empty()) return std::nullopt;
  if (call->name != "io_stats" && call->name != "memory_stats" && call->name != "clear_cache") {
    return std::nullopt;
  }
  return DiagnosticCall{call->name, alias_of(*column)};
}

std::optional<SequenceCall> sequence_call_of_plan(const LogicalPlan& plan) {
  const LogicalPlan* node = single_row_root(plan);
  if (node == nullptr) return std::nullopt;
  const TypedExpr* expr = nullptr;
  std::optional<std::string_view> alias;
  if (const auto* values = node->as<P::Values>()) {
    if (values->rows.size() != 1 || values->rows[0].size() != 1) return std::nullopt;
    expr = &values->rows[0][0];
  } else if (const ProjectedColumn* column = single_column(*node)) {
    expr = &column->expr;
    alias = alias_of(*column);
  } else {
    return std::nullopt;
  }
  const auto* call = expr->as<TK::FunctionCall>();
  if (call == nullptr || call->args.size() != 1) return std::nullopt;
  const std::string name = ascii_lower(call->name);
  if (name != "nextval" && name != "currval") return std::nullopt;
  const auto* literal = call->args[0].as<TK::Literal>();
  if (literal == nullptr || literal->literal.kind != ast::Literal::Kind::String) {
    return std::nullopt;
  }
  return SequenceCall{call->name, literal->literal.text, alias};
}

}  // namespace morvel::sql
