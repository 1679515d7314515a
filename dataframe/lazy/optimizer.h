// The lazy plan optimiser: two pure rewrites run on a copy of a plan before it is lowered.
// Predicate push-down moves filters toward the CSV and Parquet scans (through projections where
// that is safe), merges stacked filters and flattens nested concats; projection push-down
// narrows the scans' column lists to what the plan above them needs. Neither reads data, opens
// a file or fails.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dataframe/lazy/plan.h"

namespace morvel::dataframe {

using ColumnSet = std::unordered_set<std::string>;

// A copy of `plan` rewritten by push_down_predicates, then push_down_projections with every
// column required. `plan` itself is left as it was.
LazyPlan optimize_plan(const LazyPlan& plan);

LazyPlan push_down_predicates(LazyPlan plan);

// `required`: the columns the parent needs of this subtree, none meaning all of them. Returns
// the rewritten plan and the set it computed for its input.
std::pair<LazyPlan, std::optional<ColumnSet>> push_down_projections(
    LazyPlan plan, const std::optional<ColumnSet>& required);

// The conjuncts of `existing` then those of `added`, folded into a right-nested And chain.
FrameExpr build_and(FrameExpr existing, FrameExpr added);

// The conjuncts of a bare And chain, left to right; anything else is one conjunct.
std::vector<FrameExpr> split_conjunctions(FrameExpr expr);

// Whether a filter on `predicate` may move below a projection of `exprs`.
bool predicate_passes_projection(const FrameExpr& predicate, const std::vector<FrameExpr>& exprs,
                                 bool with_columns);

// The scan projection after adding `needed`: names only ever added, duplicates dropped.
std::optional<std::vector<std::string>> merge_scan_projection(
    const std::optional<std::vector<std::string>>& existing,
    const std::optional<ColumnSet>& needed);

// Adds every name of `from` to `into`.
void union_columns(ColumnSet& into, const ColumnSet& from);

}  // namespace morvel::dataframe
