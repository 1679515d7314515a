// Hash aggregation: GROUP BY, aggregates without GROUP BY, grouping sets, FILTER and HAVING for
// one Aggregate plan node. The first pull drains the whole input into a group table keyed by the
// group-key bytes, then every output row is built; pulls hand them out one by one.
//
// Modes: full turns raw rows into final rows; partial turns raw rows into partial state rows
// (group keys, then each aggregate's partial_state, no HAVING); merge folds partial state rows
// into final rows. Output order is the group table's, which a random seed per table decides.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sql/executor/query/row_iterator.h"
#include "sql/planner/plan_records.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

enum class AggregateMode : uint8_t { Partial = 0, Merge = 1, Full = 2 };

// The most groups one aggregation run may build.
inline constexpr uint64_t kMaxAggregateGroups = 1'000'000;

class AggregateIterator final : public RowIterator {
 public:
  struct Options {
    AggregateMode mode = AggregateMode::Full;
    uint64_t group_limit = kMaxAggregateGroups;
    // Counts the groups of several runs against one limit; null for a run of its own.
    std::atomic<uint64_t>* shared_group_count = nullptr;
    // Rows read in place instead of pulled from the input (which may then be null), so that
    // several runs can share one buffer without copying it. Borrowed: must outlive the run.
    std::optional<std::span<const Row>> borrowed_rows = std::nullopt;
  };

  // `schema`: the output columns (keys, aggregates or their partial states, then
  // "__grouping_id" when there are grouping sets). `grouping_sets`: one mask per set, bit
  // (n - 1 - i) set when key i is rolled up.
  AggregateIterator(std::unique_ptr<RowIterator> input, std::vector<TypedExpr> group_keys,
                    std::vector<AggregateExpr> aggregates, TypedExprBox having,
                    std::optional<std::vector<uint64_t>> grouping_sets,
                    std::vector<ColumnMetadata> schema, Options options);
  ~AggregateIterator() override;

  Result<std::optional<Row>, ExecutorError> next_row() override;
  const std::vector<ColumnMetadata>& schema() const override { return schema_; }

  struct GroupTable;

 private:
  friend Result<void, ExecutorError> hash_aggregate(AggregateIterator& state);

  TypedExprBox having_;
  std::vector<TypedExpr> group_keys_;
  std::vector<AggregateExpr> aggregates_;
  std::vector<Row> output_;
  std::vector<ColumnMetadata> schema_;
  std::optional<std::vector<uint64_t>> grouping_sets_;
  std::unique_ptr<RowIterator> input_;
  std::unique_ptr<GroupTable> groups_;
  size_t next_ = 0;
  Options options_;
};

// Runs the aggregation of `state` over its whole input and leaves the output rows in it. On
// failure the state keeps no group table and the error is returned unchanged.
Result<void, ExecutorError> hash_aggregate(AggregateIterator& state);

}  // namespace morvel::sql
