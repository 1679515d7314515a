// The pull interface of the query operators and the row they hand out.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

struct Row {
  std::vector<SqlValue> values;
  uint64_t row_word = 0;
};

class RowIterator {
 public:
  virtual ~RowIterator() = default;
  // The next row, none at the end (and on every later call), or an error.
  virtual Result<std::optional<Row>, ExecutorError> next_row() = 0;
  // The output columns of every row handed out, in order; valid while the iterator lives.
  virtual const std::vector<ColumnMetadata>& schema() const = 0;
};

}  // namespace morvel::sql
