#include "sql/planner/query/grouped_block.h"

#include <fmt/format.h>

#include <optional>

#include "sql/planner/aggregate/aggregate_collection.h"
#include "sql/planner/aggregate/aggregation_rewrite.h"
#include "sql/planner/aggregate/group_by.h"
#include "sql/planner/aggregate/having.h"
#include "sql/planner/planner.h"
#include "sql/planner/query/limit_offset.h"
#include "sql/planner/query/query_body.h"
#include "sql/planner/query/select_list.h"
#include "sql/typed/typed_expr_text.h"

namespace morvel::sql {
namespace {

constexpr const char* kProjectTable = "__project__";

PlannerError grouped_error(std::string message) {
  return PlannerError::InvalidExpression{std::move(message)};
}

TypedExpr grouped_column_ref(const char* table, const ColumnMetadata& column, size_t index,
                             ast::Span span) {
  TypedExpr out;
  out.kind.value = TypedExprKind::ColumnRef{table, column.name, index};
  out.resolved_type = column.data_type;
  out.span = span;
  return out;
}

// A clause expression after select-alias substitution.
Result<TypedExpr, PlannerError> grouped_typed(const Planner& planner, const ast::Expr& e,
                                              Scope scope, const SelectAliasMap& aliases,
                                              const SubqueryPlanner& subqueries) {
  if (!refers_to_select_alias(e, aliases)) {
    return planner.type_checker().check_expr(e, scope, subqueries);
  }
  const ast::Expr substituted = MORVEL_TRY(substitute_named_expressions(e, aliases));
  return planner.type_checker().check_expr(substituted, scope, subqueries);
}

bool unresolved_name(const PlannerError& e) {
  return e.is<PlannerErrorKinds::ColumnNotFound>() || e.is<PlannerErrorKinds::TableNotFound>();
}

}  // namespace

Result<std::vector<ProjectedColumn>, PlannerError> type_grouped_projection(
    const Planner& planner, const std::vector<ast::SelectItem>& items, Scope scope,
    const SubqueryPlanner& subqueries) {
  std::vector<ProjectedColumn> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    const auto* e = std::get_if<ast::SelectItem::Expr>(&item.value);
    if (e == nullptr) {
      return unexpected(grouped_error("wildcard projection not supported with GROUP BY/aggregate"));
    }
    ProjectedColumn& column = out.emplace_back();
    column.expr = MORVEL_TRY(planner.type_checker().check_expr(e->expr, scope, subqueries));
    column.alias = e->alias;
  }
  return out;
}

SubqueryPlanner grouped_subquery_planner(const SubqueryPlanner& base) {
  return [&base](const ast::Statement& statement,
                 Scope outer) -> Result<PlannedSubquery, PlannerError> {
    // Planned without the block's rows first: a subquery that plans so reads nothing of them.
    auto alone = base(statement, Scope{});
    if (alone || !unresolved_name(alone.error())) return alone;
    auto correlated = base(statement, outer);
    if (!correlated) return correlated;
    return unexpected(PlannerError::unsupported_feature(
        "correlated subquery over grouped rows", "a future version", statement.span.start.line,
        statement.span.start.column));
  };
}

Result<PlannedRelation, PlannerError> plan_grouped_block(const Planner& planner,
                                                         GroupedBlockInput in) {
  const ast::Select& s = in.select;
  const SubqueryPlanner base = query_subquery_planner(planner, in.ctes, in.context);
  const SubqueryPlanner subqueries = grouped_subquery_planner(base);

  GroupByPlan grouping;
  std::vector<ProjectedColumn> items;
  if (in.distinct_only) {
    items = MORVEL_TRY(
        plan_distinct_projection(planner, s.projection, in.from_columns, in.scope, base));
    grouping.group_keys = projection_expressions(items);
  } else {
    grouping = MORVEL_TRY(plan_group_by(planner.type_checker(), s.group_by, in.scope, base));
    items = MORVEL_TRY(type_grouped_projection(planner, s.projection, in.scope, subqueries));
  }

  // Collection remembers call nodes by address for the rewrite: items, HAVING and the sort
  // items stay where they are from their collection to their rewrite.
  AggregateList list;
  for (const auto& item : items) MORVEL_TRY_VOID(collect_aggregates(item.expr, list));
  TypedExprBox having;
  if (s.having) {
    TypedExpr h = MORVEL_TRY(grouped_typed(planner, *s.having, in.scope, in.aliases, subqueries));
    if (h.resolved_type.kind() != ResolvedType::Kind::Boolean) {
      return unexpected(
          PlannerError::type_mismatch("Boolean", std::string(h.resolved_type.type_name()),
                                      s.having->span.start.line, s.having->span.start.column));
    }
    having = TypedExprBox(std::move(h));
    MORVEL_TRY_VOID(collect_aggregates(*having, list));
  }
  std::vector<SortExpr> order;
  order.reserve(s.order_by.size());
  if (!in.operand) {
    for (const auto& o : s.order_by) {
      SortExpr& sort = order.emplace_back();
      if (const auto k = order_by_position(o)) {
        if (*k == 0 || *k > items.size()) {
          return unexpected(PlannerError::InvalidExpression{
              fmt::format("ORDER BY position {} is not in select list", *k)});
        }
        sort.expr = items[*k - 1].expr;
      } else {
        sort.expr = MORVEL_TRY(grouped_typed(planner, o.expr, in.scope, in.aliases, subqueries));
      }
      sort.asc = o.asc.value_or(true);
      sort.nulls_first = o.nulls_first.value_or(false);
      MORVEL_TRY_VOID(collect_aggregates(sort.expr, list));
    }
  }
  // The enclosing query's columns follow the block's own in its scope; after the aggregation
  // they follow the aggregation's row.
  const uint64_t enclosing_from = in.from_columns.size();
  if (having) {
    MORVEL_TRY_VOID(plan_having(*having, grouping.group_keys, list.positions, enclosing_from));
  }

  std::vector<ColumnMetadata> agg_columns =
      aggregate_output_columns(grouping.group_keys, list.aggregates);
  std::vector<std::string> names;
  names.reserve(agg_columns.size());
  for (const auto& c : agg_columns) names.push_back(c.name);
  const GroupKeyIndex index = group_key_index(grouping.group_keys, list.aggregates.size(),
                                              grouping.grouping_sets.has_value());
  AggregationRewriteContext rewrite(std::move(list.positions), names, index);
  rewrite.call_positions = &list.call_positions;
  rewrite.planned = &list.aggregates;
  rewrite.enclosing_from = enclosing_from;
  rewrite.enclosing_to = names.size() + (grouping.grouping_sets ? 1 : 0);

  // The rewrite knows collected calls by their nodes' addresses, and its copies of an expression
  // may take the address of a freed node: every rewritten expression is kept apart until the last
  // rewrite is done, and only then replaces what it was made from.
  std::vector<ProjectedColumn> projected =
      MORVEL_TRY(rewrite_projection_over_aggregation(items, rewrite));
  std::optional<TypedExpr> having_over;
  if (having) {
    TypedExpr h = MORVEL_TRY(rewrite_grouped_expression(*having, rewrite));
    having_over = std::move(h);
  }

  // SELECT DISTINCT alone names its columns as the same block without DISTINCT would: by the
  // select list as written, not by the group keys ("group_0") its items now read.
  std::vector<ColumnMetadata> columns = projection_output_columns(Projection::of(projected), {});
  if (in.distinct_only) {
    const std::vector<ColumnMetadata> named = projection_output_columns(Projection::of(items), {});
    for (size_t i = 0; i < projected.size(); ++i) {
      if (named[i].name == columns[i].name) continue;
      projected[i].alias = named[i].name;
      columns[i].name = named[i].name;
    }
  }
  // A DISTINCT block groups its projected rows once more; the sort above it reads those rows.
  // Without DISTINCT the sort reads the aggregation's rows, under the projection still to come,
  // so its keys are rewritten over the aggregation output like the select list.
  const bool distinct_above = s.distinct && !in.distinct_only;
  std::vector<std::string> projected_texts;
  if (s.distinct && !order.empty()) {
    projected_texts.reserve(projected.size());
    for (const auto& p : projected) projected_texts.push_back(typed_expr_kind_debug_text(p.expr));
  }
  std::vector<TypedExpr> keys;
  keys.reserve(order.size());
  for (const auto& sort : order) {
    TypedExpr key = MORVEL_TRY(rewrite_grouped_expression(sort.expr, rewrite));
    if (!s.distinct) {
      keys.push_back(std::move(key));
      continue;
    }
    const std::string text = typed_expr_kind_debug_text(key);
    size_t p = 0;
    while (p < projected.size() && projected_texts[p] != text) ++p;
    if (p == projected.size()) {
      return unexpected(
          grouped_error("for SELECT DISTINCT, ORDER BY expressions must appear in select list"));
    }
    keys.push_back(grouped_column_ref(kProjectTable, columns[p], p, sort.expr.span));
  }
  for (size_t i = 0; i < order.size(); ++i) order[i].expr = std::move(keys[i]);
  if (having_over) *having = std::move(*having_over);

  LogicalPlan plan;
  {
    LogicalPlan::Aggregate aggregate;
    aggregate.input = LogicalPlanBox(std::move(in.plan));
    aggregate.group_keys = std::move(grouping.group_keys);
    aggregate.aggregates = std::move(list.aggregates);
    aggregate.having = std::move(having);
    aggregate.grouping_sets = std::move(grouping.grouping_sets);
    if (distinct_above) {
      // Read by the DISTINCT aggregation above, not projected.
      if (aggregate.grouping_sets) names.push_back("__grouping_id");
      aggregate.projection = Projection::all(std::move(names));
    } else {
      aggregate.projection = Projection::of(std::move(projected));
    }
    plan.value = std::move(aggregate);
  }
  // DISTINCT over a grouped block: the select list, evaluated over the aggregation's rows, is
  // the key of one more aggregation, whose rows are the distinct projected rows.
  if (distinct_above) {
    LogicalPlan::Aggregate distinct;
    std::vector<std::string> output_names;
    for (size_t i = 0; i < columns.size(); ++i) {
      distinct.group_keys.push_back(std::move(projected[i].expr));
      output_names.push_back(columns[i].name);
    }
    distinct.input = LogicalPlanBox(std::move(plan));
    distinct.projection = Projection::all(std::move(output_names));
    plan = LogicalPlan{};
    plan.value = std::move(distinct);
  }
  if (!order.empty()) {
    LogicalPlan sorted;
    sorted.value = LogicalPlan::Sort{LogicalPlanBox(std::move(plan)), std::move(order)};
    plan = std::move(sorted);
  }
  if (!in.operand) {
    plan = MORVEL_TRY(plan_limit_offset(planner, std::move(plan), s.limit.get(), s.offset.get(),
                                        s.limit_with_ties, nullptr, in.context));
  }

  PlannedRelation out;
  out.plan = std::move(plan);
  out.columns = columns;
  out.relations = literal_output_scope(out.columns);
  return out;
}

}  // namespace morvel::sql
