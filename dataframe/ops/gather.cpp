/*
 * Turns row positions into Arrow index arrays and gathers columns or whole batches by them.
 * Positions are narrowed to 32 bits, given a validity bitmap where some are null, and passed to
 * Arrow's Take one column at a time. Results are assembled by make_batch, which validates them, so
 * a mismatch comes back as an error value.
 */
#include "dataframe/ops/gather.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/compute/api.h>
#include <arrow/record_batch.h>
#include <arrow/scalar.h>
#include <arrow/type.h>

#include <cstring>

#include "dataframe/arrow_bridge.h"

namespace morvel::dataframe::ops {

std::optional<int> first_field(const arrow::Schema& schema, const std::string& name) {
  const auto& fields = schema.fields();
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i]->name() == name) return static_cast<int>(i);
  return std::nullopt;
}

// `valid` holds one byte per position, nonzero meaning present, and must be at least as long as
// `positions`.
DfResult<ArrayRef> index_array32(std::vector<uint32_t> positions,
                                 const std::vector<uint8_t>* valid) {
  const auto n = static_cast<int64_t>(positions.size());
  std::shared_ptr<arrow::Buffer> values = arrow::Buffer::FromVector(std::move(positions));
  std::shared_ptr<arrow::Buffer> bitmap;
  int64_t nulls = 0;
  if (valid != nullptr) {
    auto bits = MORVEL_TRY(from_arrow(arrow::AllocateBitmap(n)));
    uint8_t* out = bits->mutable_data();
    // AllocateBitmap does not clear the whole buffer, and the loop only sets bits, so every byte
    // has to start at zero.
    std::memset(out, 0, static_cast<size_t>(bits->size()));
    for (int64_t i = 0; i < n; ++i) {
      if ((*valid)[i]) {
        // Arrow numbers validity bits from the lowest bit of each byte: position 10 is bit 2 of
        // byte 1.
        out[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
      } else {
        ++nulls;
      }
    }
    // If every entry proved valid the bitmap is dropped and the array has none.
    if (nulls > 0) bitmap = std::move(bits);
  }
  return ArrayRef(
      std::make_shared<arrow::UInt32Array>(n, std::move(values), std::move(bitmap), nulls));
}

DfResult<ArrayRef> index_array(const std::vector<uint64_t>& positions,
                               const std::vector<bool>* valid, const char* overflow_message) {
  std::vector<uint32_t> narrow(positions.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    // Masked positions are checked too, so a filler under a false `valid` entry must also fit.
    // 4294967295 itself is accepted.
    if (positions[i] > UINT32_MAX) return unexpected(invalid_operation(overflow_message));
    narrow[i] = static_cast<uint32_t>(positions[i]);
  }
  if (valid == nullptr) return index_array32(std::move(narrow));
  // std::vector<bool> has no byte per element to point at, so it is widened to the form
  // index_array32 reads.
  std::vector<uint8_t> bytes(valid->begin(), valid->end());
  return index_array32(std::move(narrow), &bytes);
}

DfResult<ArrayRef> take_column(const ArrayRef& column, const ArrayRef& indices) {
  arrow::Datum out = MORVEL_TRY(from_arrow(arrow::compute::Take(column, indices)));
  return out.make_array();
}

DfResult<BatchRef> take_batch(const BatchRef& batch, const ArrayRef& indices) {
  std::vector<ArrayRef> columns;
  columns.reserve(static_cast<size_t>(batch->num_columns()));
  for (int c = 0; c < batch->num_columns(); ++c) {
    ArrayRef taken = MORVEL_TRY(take_column(batch->column(c), indices));
    columns.push_back(std::move(taken));
  }
  // The row count is given explicitly so that a batch without columns still gets the right length.
  return make_batch(batch->schema(), std::move(columns), indices->length());
}

DfResult<BatchRef> make_batch(const SchemaRef& schema, std::vector<ArrayRef> columns,
                              std::optional<int64_t> rows) {
  if (!rows) {
    if (columns.empty())
      return unexpected(
          record_batch_error("must either specify a row count or at least one column"));
    // The length is read before `columns` is moved into the batch.
    rows = columns.front()->length();
  }
  BatchRef batch = arrow::RecordBatch::Make(schema, *rows, std::move(columns));
  // RecordBatch::Make does not check its arguments; Validate is what catches columns whose length
  // or type disagrees with the row count or schema.
  if (auto st = batch->Validate(); !st.ok()) return unexpected(record_batch_error(st.message()));
  return batch;
}

}  // namespace morvel::dataframe::ops
