// MaterializedRows: the row source over rows already in memory. The query operator builder wraps
// materialised results in it (among them the one row without values that a query without FROM
// reads); generate_series and the parallel aggregation hand out their rows through it too.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "sql/executor/query/row_iterator.h"

namespace morvel::sql {

// Owns its columns and rows. Hands each row out once by moving it, in stored order, then ends
// on every later call; never fails and never copies a row. Releasing it releases the rows not
// handed out. Not thread-safe.
class MaterializedRows final : public RowIterator {
 public:
  MaterializedRows(std::vector<ColumnMetadata> schema, std::vector<Row> rows)
      : schema_(std::move(schema)), rows_(std::move(rows)) {}

  Result<std::optional<Row>, ExecutorError> next_row() override {
    if (next_ == rows_.size()) return std::optional<Row>();
    return std::optional<Row>(std::move(rows_[next_++]));
  }
  // Moved straight into `row`, without the optional of next_row: every row of a materialised
  // result passes here on its way to the result set.
  Result<bool, ExecutorError> next_row_into(Row& row) override {
    if (next_ == rows_.size()) return false;
    row = std::move(rows_[next_++]);
    return true;
  }
  const std::vector<ColumnMetadata>& schema() const override { return schema_; }

  // Rows not handed out yet.
  size_t remaining() const { return rows_.size() - next_; }

 private:
  std::vector<ColumnMetadata> schema_;
  std::vector<Row> rows_;
  size_t next_ = 0;
};

}  // namespace morvel::sql
