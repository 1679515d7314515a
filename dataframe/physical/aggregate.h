// Group-by aggregation: the eager operator of the Aggregate node. Rows are grouped by the
// tuple of their key columns (numbered in order of first occurrence), and every aggregation
// (Sum, Mean, Count, Min, Max over a column or a literal) is computed per group in one pass
// over its input column. Integer inputs keep exact states: 128-bit sums and exact extremes.
#pragma once

#include <vector>

#include "dataframe/frame.h"
#include "dataframe/lazy/expr.h"

namespace morvel::dataframe {

// One batch: the key columns (first occurrence order), then one column per aggregation
// (Mean Float64, Count Int64, the others the input's type). No input batches give no batches.
// An integer sum outside its output type fails with InvalidOperation instead of clamping.
DfResult<Batches> execute_aggregate(Batches input, const std::vector<FrameExpr>& keys,
                                    const std::vector<FrameExpr>& aggs);

}  // namespace morvel::dataframe
