// The order in which a chain of inner joins is joined, chosen when the query is planned from
// estimated input sizes: the row counts the store gives for tables, cut by simple rules for
// the filters over them. EXPLAIN shows the order chosen; the executor's join chain follows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "sql/planner/logical_plan.h"

namespace morvel::sql {

// About how many rows the stored table `table` holds (an upper bound is fine), or none when it
// is not known cheaply.
using TableRows = std::function<std::optional<uint64_t>(std::string_view table)>;

// About how many rows `plan` gives: a scan's table rows (1,000 when unknown), a filter's input
// times its predicate's selectivity, at least 1 for a non-empty estimate.
double estimate_plan_rows(const LogicalPlan& plan, const TableRows& rows);

// The share of rows a predicate keeps, by its conjuncts: `column = constant` and IS NULL 0.1,
// an IN list 0.1 per item (at most 0.5), a range 0.33, BETWEEN 0.25, LIKE 0.25, `<>` 0.9,
// anything else 0.5.
double estimate_selectivity(const TypedExpr& predicate);

// The join order of `n` inputs of estimated sizes `sizes`, where `linked[i][j]` says an equality
// joins inputs i and j: the largest input an equality reaches first, whose rows then probe the
// others' (each step builds its table over the input it joins), then always the smallest input
// an equality joins to those already joined (the smallest left when none does), so no step is
// a cross product while an equality can join and no table is built over the largest input.
// Ties go to the input written first.
std::vector<uint32_t> choose_join_order(const std::vector<double>& sizes,
                                        const std::vector<std::vector<bool>>& linked);

}  // namespace morvel::sql
