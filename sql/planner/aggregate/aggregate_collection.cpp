#include "sql/planner/aggregate/aggregate_collection.h"

#include <fmt/format.h>

#include "sql/planner/aggregate/aggregate_call.h"
#include "sql/planner/aggregate/typed_child_rewrite.h"
#include "sql/planner/expr_walkers.h"
#include "sql/planner/function_names.h"

namespace morvel::sql {
namespace {

using Kind = TypedExprKind;
using Fn = AggregateFunction::Kind;

PlannerError collect_invalid(const char* message) {
  return PlannerError::InvalidExpression{message};
}

bool collect_any_of(const std::vector<TypedExpr>& list, bool (*test)(const TypedExpr&)) {
  for (const auto& e : list) {
    if (test(e)) return true;
  }
  return false;
}

bool collect_any_sort_of(const std::vector<SortExpr>& list, bool (*test)(const TypedExpr&)) {
  for (const auto& s : list) {
    if (test(s.expr)) return true;
  }
  return false;
}

Result<void, PlannerError> check_collected_call(const Kind::FunctionCall& c) {
  if (collect_any_of(c.args, typed_expr_contains_window)) {
    return unexpected(collect_invalid("aggregate functions cannot contain window functions"));
  }
  if (collect_any_of(c.args, typed_expr_contains_aggregate)) {
    return unexpected(collect_invalid("nested aggregate functions are not supported"));
  }
  if (c.filter && typed_expr_contains_aggregate(*c.filter)) {
    return unexpected(collect_invalid("aggregate functions are not allowed in FILTER"));
  }
  if (c.filter && typed_expr_contains_window(*c.filter)) {
    return unexpected(collect_invalid("window functions are not allowed in FILTER"));
  }
  if (collect_any_sort_of(c.order_by, typed_expr_contains_aggregate)) {
    return unexpected(collect_invalid("aggregate functions are not allowed in aggregate ORDER BY"));
  }
  if (collect_any_sort_of(c.order_by, typed_expr_contains_window)) {
    return unexpected(collect_invalid("window functions are not allowed in aggregate ORDER BY"));
  }
  return {};
}

struct AggregateCollector {
  AggregateList& list;

  Result<void, PlannerError> each(const std::vector<TypedExpr>& items) {
    for (const auto& e : items) MORVEL_TRY_VOID(expr(e));
    return {};
  }

  Result<void, PlannerError> expr(const TypedExpr& e) {
    if (const auto* c = e.as<Kind::FunctionCall>()) return call(e, *c);
    return for_each_typed_child(e, [&](const TypedExpr& child) { return expr(child); });
  }

  Result<void, PlannerError> call(const TypedExpr& e, const Kind::FunctionCall& c) {
    if (c.over || !is_aggregate_function_name(c.name)) {
      MORVEL_TRY_VOID(each(c.args));
      if (c.over) {
        MORVEL_TRY_VOID(each(c.over->partition_by));
        for (const auto& s : c.over->order_by) MORVEL_TRY_VOID(expr(s.expr));
      }
      return {};
    }
    MORVEL_TRY_VOID(check_collected_call(c));
    PlannedAggregate planned = MORVEL_TRY(plan_aggregate_call(e));
    const auto [it, fresh] =
        list.positions.try_emplace(std::move(planned.key), list.aggregates.size());
    if (fresh) list.aggregates.push_back(std::move(planned.aggregate));
    list.call_positions[&e] = it->second;
    return {};
  }
};

const char* output_prefix(Fn kind) {
  switch (kind) {
    case Fn::Count:
      return "count_";
    case Fn::Sum:
      return "sum_";
    case Fn::Total:
      return "total_";
    case Fn::Avg:
      return "avg_";
    case Fn::Min:
      return "min_";
    case Fn::Max:
      return "max_";
    case Fn::GroupConcat:
      return "group_concat_";
    case Fn::StringAgg:
      return "string_agg_";
    case Fn::JsonGroupArray:
      return "json_group_array_";
    case Fn::JsonGroupObject:
      return "json_group_object_";
    case Fn::JsonbAgg:
      return "jsonb_agg_";
    case Fn::JsonbObjectAgg:
      return "jsonb_object_agg_";
    case Fn::PercentileDisc:
      return "percentile_disc_";
    default:
      return "aggregate_";
  }
}

}  // namespace

Result<void, PlannerError> collect_aggregates(const TypedExpr& e, AggregateList& list) {
  AggregateCollector c{list};
  return c.expr(e);
}

std::vector<ColumnMetadata> aggregate_output_columns(const std::vector<TypedExpr>& group_keys,
                                                     const std::vector<AggregateExpr>& aggregates) {
  std::vector<ColumnMetadata> out;
  out.reserve(group_keys.size() + aggregates.size());
  for (size_t i = 0; i < group_keys.size(); ++i) {
    ColumnMetadata& c = out.emplace_back();
    const auto* ref = group_keys[i].as<Kind::ColumnRef>();
    c.name = ref != nullptr ? ref->column : fmt::format("group_{}", i);
    c.data_type = group_keys[i].resolved_type;
  }
  for (size_t j = 0; j < aggregates.size(); ++j) {
    ColumnMetadata& c = out.emplace_back();
    c.name = fmt::format("{}{}", output_prefix(aggregates[j].function.kind), j);
    c.data_type = aggregates[j].result_type;
  }
  return out;
}

}  // namespace morvel::sql
