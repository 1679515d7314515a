// Unique rows: the key tuples are numbered by KeyIndex in order of first occurrence, and the
// first row of every key, which comes out ascending, is gathered.
#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <arrow/scalar.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include "dataframe/arrow_bridge.h"
#include "dataframe/ops/gather.h"
#include "dataframe/ops/ops.h"
#include "dataframe/ops/row_keys.h"

namespace morvel::dataframe::ops {

DfResult<Batches> unique(Batches input, const std::optional<std::vector<std::string>>& subset) {
  MORVEL_TRY_VOID(ensure_arrow_started());
  const BatchRef merged = MORVEL_TRY(concat_frame_batches(input));
  input.clear();
  if (merged->num_rows() == 0) return Batches{merged};
  std::vector<size_t> positions;
  if (subset) {
    if (subset->empty()) return unexpected(invalid_operation("unique subset must be non-empty"));
    positions = MORVEL_TRY(resolve_column_indices(*merged->schema(), *subset));
  } else {
    for (int c = 0; c < merged->num_columns(); ++c) positions.push_back(static_cast<size_t>(c));
  }
  // A key column of another type fails at its first non-null row (a Null-type column has no
  // validity bitmap, so its first row), the earliest such row deciding.
  std::optional<int64_t> bad_row;
  const arrow::DataType* bad_type = nullptr;
  std::vector<KeyColumn> keys;
  for (size_t p : positions) {
    const ArrayRef& col = merged->column(static_cast<int>(p));
    if (!is_key_type(*col->type())) {
      const auto row =
          col->type_id() == arrow::Type::NA ? std::optional<int64_t>(0) : first_valid_row(*col);
      if (row && (!bad_row || *row < *bad_row)) {
        bad_row = row;
        bad_type = col->type().get();
      }
    }
    keys.emplace_back(*col);
  }
  if (bad_row)
    return unexpected(
        invalid_operation(fmt::format("unsupported unique key type {}", type_text(*bad_type))));
  KeyIndex index(std::move(keys), merged->num_rows());
  if (index.key_count() == static_cast<size_t>(merged->num_rows())) return Batches{merged};
  const ArrayRef kept = MORVEL_TRY(index_array32(index.first_rows()));
  BatchRef out = MORVEL_TRY(take_batch(merged, kept));
  return Batches{std::move(out)};
}

}  // namespace morvel::dataframe::ops
