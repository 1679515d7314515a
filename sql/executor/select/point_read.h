// A query that reads at most one row through an exact match of a unique index over one integer
// column, and gives plain columns of it: the point SELECT by primary key. Its shape is worked
// out once for a kept plan; each run is then one index search and one row read, with the rows,
// columns and errors the general executor gives for the plan (anything it cannot answer so, it
// hands back to the general path).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "core/kv/kv_store.h"
#include "sql/catalog/catalog_overlay.h"
#include "sql/catalog/sql_catalog.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/mod/execution_result.h"
#include "sql/planner/logical_plan.h"
#include "sql/values/sql_value.h"

namespace morvel {
class MemoryReadView;
}

namespace morvel::sql {

struct PointRead {
  uint32_t table_id = 0;
  uint32_t index_id = 0;
  uint64_t key_column = 0;
  bool big_int_key = false;  // the column is BIGINT (else INTEGER)
  // Where each result value comes from in the stored row, and the result's columns.
  std::vector<size_t> positions;
  bool distinct = false;   // no position twice: values are moved out of the row
  bool ascending = false;  // distinct and in stored order: the row is compacted in place
  size_t min_width = 0;
  std::vector<ResultColumn> columns;
  // The key as planned: none when no stored value can equal the constant.
  std::optional<int64_t> key;
};

// The shape of `plan` when it is a filter `column = constant` (either way round) straight over
// the scan of a row table (as `overlay` over `catalog` shows it) projecting plain column
// references or all columns, the column the only column of a unique B-tree index and INTEGER or
// BIGINT, and the constant an integer literal or its negation; none otherwise. `key_literal`
// is then the literal node inside the constant, and `key_negated` whether a minus is over it.
struct PointReadShape {
  PointRead read;
  const TypedExpr* key_literal = nullptr;
  bool key_negated = false;
};
std::optional<PointReadShape> point_read_of_plan(const LogicalPlan& plan, const SqlCatalog& catalog,
                                                 const CatalogOverlay& overlay);

// The key that the integer literal `digits` (an unsigned run of digits of at most 2**63 - 1),
// under a minus when `negated`, gives a column of `read`'s kind; none when no stored value can
// equal it.
std::optional<int64_t> point_read_key(const PointRead& read, std::string_view digits, bool negated);
// The same for the number the digits read as: `magnitude` (none past 2**63 - 1).
std::optional<int64_t> point_read_key(const PointRead& read, uint64_t magnitude, bool negated);

// The plan's result for `key` read through `txn`; none when this road cannot give it exactly
// (the caller runs the plan). A transaction that records its reads searches the index as the
// general probe does, so its reads and conflicts stay the same; a read-only one stops at the
// first entry, which is the only one a unique index holds for the value.
Result<std::optional<ExecutionResult>, ExecutorError> run_point_read(const PointRead& read,
                                                                     std::optional<int64_t> key,
                                                                     KvTransaction& txn);
// The same read-only at the newest committed state of an in-memory store, through `view`
// (core/kv/memory_read_view.h): one index search and one row read under its lock.
Result<std::optional<ExecutionResult>, ExecutorError> run_point_read(const PointRead& read,
                                                                     std::optional<int64_t> key,
                                                                     const MemoryReadView& view);

}  // namespace morvel::sql
