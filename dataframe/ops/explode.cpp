// Explode and implode of text lists. Explode gathers the list elements by an index array into
// the list's values (a null index where a row's list is null or empty) and the other columns
// by the source rows; implode wraps each concatenated column as the one entry of a list.
#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <arrow/scalar.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include "dataframe/arrow_bridge.h"
#include "dataframe/ops/gather.h"
#include "dataframe/ops/ops.h"

namespace morvel::dataframe::ops {
namespace {

// Works in two steps: the loop writes one (source row, list element) pair per output row, then
// each column is gathered by one of the two index arrays. The list column takes its values by
// element and every other column repeats its value by source row.
DfResult<BatchRef> explode_batch(const BatchRef& batch, const std::string& column) {
  const auto at = first_field(*batch->schema(), column);
  if (!at) return unexpected(column_not_found(column));
  const ArrayRef& col = batch->column(*at);
  const auto& type = *col->type();
  if (type.id() != arrow::Type::LIST ||
      static_cast<const arrow::ListType&>(type).value_type()->id() != arrow::Type::STRING)
    return unexpected(type_mismatch("List<Utf8>", type_text(type)));
  const auto& lists = static_cast<const arrow::ListArray&>(*col);
  if (lists.values()->type_id() != arrow::Type::STRING)
    return unexpected(type_mismatch("StringArray", type_text(*lists.values()->type())));

  // The three vectors grow together, one entry per output row. For the lists ["a","b"], null, []
  // they end as sources 0,0,1,2, elements 0,1,0,0 and present true,true,false,false, so three rows
  // become four.
  std::vector<uint64_t> sources, elements;
  std::vector<bool> present;
  sources.reserve(static_cast<size_t>(lists.length()));
  elements.reserve(static_cast<size_t>(lists.length()));
  bool gaps = false;
  for (int64_t r = 0; r < lists.length(); ++r) {
    // value_offset counts into the whole values() array, even where the list array is a slice, so
    // k can serve directly as a gather index.
    const int64_t begin = lists.value_offset(r), end = lists.value_offset(r + 1);
    // The null test is needed beside the empty one, because a null list may still span a non-empty
    // offset range. Either way the row is kept with one null element; the 0 pushed for it is a
    // filler that `present` masks.
    if (lists.IsNull(r) || begin == end) {
      sources.push_back(static_cast<uint64_t>(r));
      elements.push_back(0);
      present.push_back(false);
      gaps = true;
      continue;
    }
    for (int64_t k = begin; k < end; ++k) {
      sources.push_back(static_cast<uint64_t>(r));
      elements.push_back(static_cast<uint64_t>(k));
      present.push_back(true);
    }
  }
  const ArrayRef source_index =
      MORVEL_TRY(index_array(sources, nullptr, "explode source row index exceeds u32 range"));
  // Without gaps no validity is passed, so the index array carries no bitmap. An element position
  // past the u32 range is reported with index_array's default message.
  const ArrayRef element_index = MORVEL_TRY(index_array(elements, gaps ? &present : nullptr));

  arrow::FieldVector fields;
  std::vector<ArrayRef> columns;
  for (int c = 0; c < batch->num_columns(); ++c) {
    // Compares positions, not names: if a later column has the same name, it is repeated by source
    // row like the rest.
    if (c == *at) {
      // The field is declared nullable whatever the list field said, since a null or empty list
      // yields a null here.
      fields.push_back(arrow::field(batch->schema()->field(c)->name(), arrow::utf8(), true));
      ArrayRef values = MORVEL_TRY(take_column(lists.values(), element_index));
      columns.push_back(std::move(values));
    } else {
      fields.push_back(batch->schema()->field(c));
      ArrayRef taken = MORVEL_TRY(take_column(batch->column(c), source_index));
      columns.push_back(std::move(taken));
    }
  }
  return make_batch(arrow::schema(std::move(fields)), std::move(columns),
                    static_cast<int64_t>(sources.size()));
}

}  // namespace

// Each batch is exploded on its own, so batch boundaries and row order are kept. The first failing
// batch ends the call with its error, and an empty input returns no batches without `column` being
// looked up.
DfResult<Batches> explode(Batches input, const std::string& column) {
  MORVEL_TRY_VOID(ensure_arrow_started());
  Batches out;
  out.reserve(input.size());
  for (const BatchRef& b : input) {
    BatchRef e = MORVEL_TRY(explode_batch(b, column));
    out.push_back(std::move(e));
  }
  return out;
}

// All batches collapse into a single one-row batch in which each column becomes one list of its
// values in batch order. No batches in means no batches out, and the early return also protects
// input.front().
DfResult<Batches> implode(Batches input) {
  MORVEL_TRY_VOID(ensure_arrow_started());
  if (input.empty()) return Batches{};
  const SchemaRef& schema = input.front()->schema();
  // The loop below joins columns by position and takes names from the first batch alone, so all
  // schemas have to agree first.
  for (size_t i = 1; i < input.size(); ++i) {
    if (!schemas_equal(schema, input[i]->schema()))
      return unexpected(
          schema_mismatch(fmt::format("schema mismatch between batches: batch 0 != batch {}", i)));
  }
  const auto item = arrow::field("item", arrow::utf8(), true);
  arrow::FieldVector fields;
  std::vector<ArrayRef> columns;
  for (int c = 0; c < schema->num_fields(); ++c) {
    arrow::ArrayVector chunks;
    // `input` is not empty at this point, so Concatenate gets at least one chunk.
    for (const BatchRef& b : input) chunks.push_back(b->column(c));
    ArrayRef all = MORVEL_TRY(from_arrow(arrow::Concatenate(chunks)));
    if (all->type_id() != arrow::Type::STRING)
      return unexpected(type_mismatch("Utf8", type_text(*all->type())));
    const std::vector<int32_t> bounds{0, static_cast<int32_t>(all->length())};
    if (all->length() > INT32_MAX)
      return unexpected(invalid_operation("implode list exceeds i32 offsets"));
    auto offsets = arrow::Buffer::FromVector(bounds);
    fields.push_back(arrow::field(schema->field(c)->name(), arrow::list(item), true));
    // One list entry needs two offsets, its start and its end: five rows give {0, 5}. Batches that
    // hold no rows at all give {0, 0}, an empty list rather than a null one.
    columns.push_back(std::make_shared<arrow::ListArray>(arrow::list(item), 1, offsets, all));
  }
  // No row count is passed, so make_batch reads it from the first column, which has length 1. A
  // schema with no columns therefore ends in its record_batch_error.
  BatchRef out = MORVEL_TRY(make_batch(arrow::schema(std::move(fields)), std::move(columns)));
  return Batches{std::move(out)};
}

}  // namespace morvel::dataframe::ops
