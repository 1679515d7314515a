// The row source of an aggregation: the hash aggregation runs over the whole input on the
// first pull and leaves its result rows here; each pull then hands out a copy of the next one.
#pragma once

#include <functional>
#include <memory>

#include "sql/executor/query/row_iterator.h"

namespace morvel::sql {

class AggregateIterator : public RowIterator {
 public:
  // Drains `input`, groups and aggregates it, and stores the result rows in the iterator
  // (set_result); its limits and messages are its own.
  using HashAggregate = std::function<Result<void, ExecutorError>(AggregateIterator&)>;

  // `schema`: the output columns of the aggregation (group keys, then aggregates).
  AggregateIterator(std::unique_ptr<RowIterator> input, HashAggregate hash_aggregate,
                    std::vector<ColumnMetadata> schema = {})
      : input_(std::move(input)),
        hash_aggregate_(std::move(hash_aggregate)),
        schema_(std::move(schema)) {}

  Result<std::optional<Row>, ExecutorError> next_row() override;
  const std::vector<ColumnMetadata>& schema() const override { return schema_; }

  RowIterator& input() { return *input_; }
  void set_result(std::vector<Row> rows) {
    rows_ = std::move(rows);
    computed_ = true;
  }
  bool computed() const { return computed_; }

 private:
  std::unique_ptr<RowIterator> input_;
  HashAggregate hash_aggregate_;
  std::vector<ColumnMetadata> schema_;
  std::vector<Row> rows_;
  bool computed_ = false;
  uint64_t cursor_ = 0;
};

}  // namespace morvel::sql
