// Aggregation straight over a columnar table's decoded row groups: no row of SQL values is built
// per input row and nothing is buffered beyond one row group. COUNT, SUM, AVG, MIN and MAX over
// plain integer and floating-point columns run over the column arrays; every other call over a
// plain column feeds its ordinary accumulator value by value. Results, their order of
// additions, and errors are those of the serial hash aggregation over the scan's rows.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sql/executor/query/aggregate/aggregate_iterator.h"
#include "sql/executor/query/columnar_scan.h"
#include "sql/planner/plan_records.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

// Whether columnar_aggregate can run these calls over rows of `table`: group keys and
// arguments plain columns of the table, no FILTER, no ORDER BY inside a call, no extra
// arguments.
bool columnar_aggregate_applies(const TableMetadata& table, std::span<const TypedExpr> group_keys,
                                std::span<const AggregateExpr> aggregates);

// The full aggregation of the rows `request` selects: group key values, then each aggregate's
// result, HAVING applied; row ids count the groups (dropped ones too). The scan's errors come
// as the row scan gives them, a group's before the accumulation of its rows.
Result<std::vector<Row>, ExecutorError> columnar_aggregate(
    KvTransaction& txn, const TableMetadata& table, ColumnarScanRequest request,
    std::span<const TypedExpr> group_keys, std::span<const AggregateExpr> aggregates,
    const TypedExpr* having, uint64_t group_limit = kMaxAggregateGroups,
    ColumnarScanCounters* counters = nullptr);

}  // namespace morvel::sql
