// Expressions of a grouped block rewritten to read the aggregation's output row: group keys
// first, then the aggregates in list order, then (with grouping sets) "__grouping_id". A
// sub-expression equal to a group key and every aggregate call become references
// {"__agg__", name, position}; any other column reference is refused.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "sql/errors/planner_error.h"
#include "sql/planner/aggregate/aggregate_key.h"
#include "sql/planner/aggregate/grouping_rewrite.h"
#include "sql/planner/plan_records.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

// Built once per block: the key and aggregate maps every rewritten expression looks up.
struct AggregationRewriteContext {
  const std::vector<std::string>& output_names;  // keys then aggregates, no "__grouping_id"
  const GroupKeyIndex& index;
  AggregatePositionMap aggregates;
  // A column at or past `enclosing_from` (the block's own width) belongs to the enclosing query:
  // a value of the outer row, which follows the aggregation's row at `enclosing_to`.
  uint64_t enclosing_from = UINT64_MAX;
  uint64_t enclosing_to = 0;
  // Optional: the planned aggregates, whose result types the references take.
  const std::vector<AggregateExpr>* planned = nullptr;
  // Optional: call nodes of the expressions being rewritten -> aggregate position. Every node it
  // names must outlive the block's last rewrite: a copy the rewrite makes may be given the
  // address of a freed one and read its position.
  const std::unordered_map<const TypedExpr*, size_t>* call_positions = nullptr;

  AggregationRewriteContext(const std::vector<AggregateExpr>& planned,
                            const std::vector<std::string>& names, const GroupKeyIndex& keys)
      : output_names(names),
        index(keys),
        aggregates(aggregate_position_map(planned)),
        planned(&planned) {}
  // With the map collection built (the same keys, see collect_aggregates).
  AggregationRewriteContext(AggregatePositionMap planned, const std::vector<std::string>& names,
                            const GroupKeyIndex& keys)
      : output_names(names), index(keys), aggregates(std::move(planned)) {}
};

// {"__agg__", the name at `position` (else "col_<position>"), position}.
TypedExpr aggregate_output_ref(size_t position, const std::vector<std::string>& names,
                               ResolvedType type, ast::Span span);

// GROUPING calls first, then the rewrite over the aggregation output.
Result<TypedExpr, PlannerError> rewrite_grouped_expression(const TypedExpr& e,
                                                           const AggregationRewriteContext& ctx);

// Each item's expression rewritten, its alias kept; the first failure ends the list.
Result<std::vector<ProjectedColumn>, PlannerError> rewrite_projection_over_aggregation(
    const std::vector<ProjectedColumn>& items, const AggregationRewriteContext& ctx);

// Each sort item's expression rewritten in place, direction and NULLS placement kept.
Result<std::vector<SortExpr>, PlannerError> rewrite_sort_items_over_aggregation(
    std::vector<SortExpr> items, const AggregationRewriteContext& ctx);

Result<TypedExpr, PlannerError> rewrite_over_aggregation(
    const TypedExpr& e, const GroupKeyPositionMap& keys, const AggregatePositionMap& aggregates,
    const std::vector<std::string>& names, const GroupKeyIndex* index = nullptr,
    const std::unordered_map<const TypedExpr*, size_t>* call_positions = nullptr,
    const std::vector<AggregateExpr>* planned = nullptr, uint64_t enclosing_from = UINT64_MAX,
    uint64_t enclosing_to = 0);

}  // namespace morvel::sql
