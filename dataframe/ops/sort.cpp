// Stable multi-column sort through the library's sort_indices (stable, nulls at the end in
// both directions). Float keys go to the kernel as the unsigned image of their IEEE total
// order, so -0.0 sorts before +0.0 and NaNs sort by their sign; strings compare byte-wise.
#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/compute/api.h>
#include <arrow/record_batch.h>
#include <arrow/scalar.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <cstring>
#include <set>

#include "dataframe/arrow_bridge.h"
#include "dataframe/ops/gather.h"
#include "dataframe/ops/ops.h"
#include "dataframe/ops/row_keys.h"

namespace morvel::dataframe::ops {
namespace {

// Negative floats have every bit flipped, the others their sign bit set: as unsigned numbers
// the images order as the IEEE total order does.
template <class Float, class Bits, class OutArray>
DfResult<ArrayRef> total_order_image(const ArrayRef& column) {
  const auto& data = *column->data();
  const int64_t end = data.offset + data.length;
  auto buffer =
      MORVEL_TRY(from_arrow(arrow::AllocateBuffer(end * static_cast<int64_t>(sizeof(Bits)))));
  auto* out = reinterpret_cast<Bits*>(buffer->mutable_data());
  const Float* in = data.GetValues<Float>(1, 0);
  constexpr Bits sign = Bits{1} << (sizeof(Bits) * 8 - 1);
  for (int64_t i = data.offset; i < end; ++i) {
    Bits b;
    std::memcpy(&b, &in[i], sizeof(Bits));
    out[i] = (b & sign) ? static_cast<Bits>(~b) : static_cast<Bits>(b | sign);
  }
  return ArrayRef(std::make_shared<OutArray>(data.length,
                                             std::shared_ptr<arrow::Buffer>(std::move(buffer)),
                                             data.buffers[0], column->null_count(), data.offset));
}

}  // namespace

DfResult<Batches> sort(Batches input, const std::vector<std::string>& columns,
                       const std::vector<bool>& descending) {
  MORVEL_TRY_VOID(ensure_arrow_started());
  const BatchRef merged = MORVEL_TRY(concat_frame_batches(input));
  input.clear();
  if (merged->num_rows() == 0) return Batches{merged};
  if (columns.empty()) return unexpected(invalid_operation("sort requires columns"));
  if (descending.size() != columns.size())
    return unexpected(invalid_operation("descending length must match sort columns"));

  arrow::FieldVector key_fields;
  std::vector<ArrayRef> key_arrays;
  std::vector<arrow::compute::SortKey> sort_keys;
  for (size_t k = 0; k < columns.size(); ++k) {
    const auto at = first_field(*merged->schema(), columns[k]);
    if (!at) return unexpected(column_not_found(columns[k]));
    ArrayRef column = merged->column(*at);
    const auto& type = *column->type();
    if (!is_key_type(type))
      return unexpected(
          invalid_operation(fmt::format("unsupported sort type {}", type_text(type))));
    if (type.id() == arrow::Type::DOUBLE) {
      column = MORVEL_TRY((total_order_image<double, uint64_t, arrow::UInt64Array>(column)));
    } else if (type.id() == arrow::Type::FLOAT) {
      column = MORVEL_TRY((total_order_image<float, uint32_t, arrow::UInt32Array>(column)));
    }
    const std::string name = fmt::format("k{}", k);
    key_fields.push_back(arrow::field(name, column->type()));
    key_arrays.push_back(std::move(column));
    // Named and copied: g++ 12 took the moved temporary's variant for maybe uninitialised.
    const arrow::FieldRef ref(name);
    sort_keys.emplace_back(ref,
                           descending[k] ? arrow::compute::SortOrder::Descending
                                         : arrow::compute::SortOrder::Ascending,
                           arrow::compute::NullPlacement::AtEnd);
  }
  std::set<std::string_view> seen;
  for (const std::string& c : columns) {
    if (!seen.insert(c).second) return unexpected(invalid_operation("duplicate sort column"));
  }
  if (static_cast<uint64_t>(merged->num_rows()) - 1 > UINT32_MAX)
    return unexpected(invalid_operation("row index exceeds u32 range"));

  const BatchRef keys =
      arrow::RecordBatch::Make(arrow::schema(key_fields), merged->num_rows(), key_arrays);
  arrow::compute::SortOptions options(sort_keys);
  const ArrayRef order =
      MORVEL_TRY(from_arrow(arrow::compute::SortIndices(arrow::Datum(keys), options)));
  BatchRef out = MORVEL_TRY(take_batch(merged, order));
  return Batches{std::move(out)};
}

}  // namespace morvel::dataframe::ops
