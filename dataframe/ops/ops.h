// The whole-frame operations the eager executor runs for its Join, Sort, Unique, FillNull,
// NullCount, Explode and Implode nodes. Each takes its input frames over. Join, sort, unique
// and fill_null merge their input into one batch and return exactly one batch; explode keeps
// one batch per input batch; implode and null_count return one batch (none for implode of no
// batches). Output columns come from the columnar library's gathers (take) and builders.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dataframe/frame.h"
#include "dataframe/lazy/expr.h"
#include "dataframe/lazy/plan.h"

namespace morvel::dataframe::ops {

// Hash join of `left` and `right` on `keys`: the right side is built, the left probes in row
// order; matches come in probe order with right rows ascending, then (Right, Full) the
// unmatched right rows. With On keys the right key columns are left out, and in Right and Full
// joins the key column takes the right row's key where no left row matched.
DfResult<Batches> join(Batches left, Batches right, const FrameJoinKeys& keys, FrameJoinType how);

// Stable sort by `columns`, each ascending or descending (`descending`, one flag per column);
// nulls last in both directions, floats in IEEE total order, strings byte-wise.
DfResult<Batches> sort(Batches input, const std::vector<std::string>& columns,
                       const std::vector<bool>& descending);

// The first row of every distinct key tuple (over `subset`, or every column), in input order.
DfResult<Batches> unique(Batches input, const std::optional<std::vector<std::string>>& subset);

// Every column's nulls filled by `strategy`; the schema is kept.
DfResult<Batches> fill_null(Batches input, const FillNullStrategy& strategy);

// One row of per-column null counts (UInt64, not nullable).
DfResult<Batches> null_count(Batches input);

// Every element of the List<Utf8> column `column` on a row of its own, other columns repeated;
// a null or empty list gives one row with a null element.
DfResult<Batches> explode(Batches input, const std::string& column);

// One row: every Utf8 column as one list of all its values.
DfResult<Batches> implode(Batches input);

}  // namespace morvel::dataframe::ops
