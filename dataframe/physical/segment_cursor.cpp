/*
 * Turns one stored columnar segment into a stream of Arrow record batches under a byte budget.
 * Opening maps the segment's columns to an Arrow schema and estimates what the open reader holds;
 * the stream opener reserves the whole byte limit first and then shrinks it to that estimate. A
 * batch takes two calls in order: next_batch_plan decodes and sizes a row group and parks it in
 * pending_, then next_batch builds Arrow arrays from it. Schema fields follow the reader's column
 * order, so one position addresses a column on both sides.
 */
#include "dataframe/physical/segment_cursor.h"

#include <arrow/api.h>
#include <fmt/format.h>

#include <charconv>

#include "core/columnar/segment_reader.h"
#include "dataframe/arrow_bridge.h"

namespace morvel::dataframe {
namespace {

using columnar::ColumnarBatch;
using columnar::LogicalTypeTag;

DataFrameError segment_error(const ColumnarError& e) {
  return DataFrameErrorKinds::Io{std::string("columnar segment"), IoError::other(e.message())};
}

// Must agree with the builder casts in to_arrow: this type picks the builder there, while the
// decoded values pick the cast. Fixed keeps its length, so a fixed_len of 16 gives
// fixed_size_binary(16).
std::shared_ptr<arrow::DataType> arrow_type_of(const columnar::LogicalType& t) {
  switch (t.tag) {
    case LogicalTypeTag::Int64:
      return arrow::int64();
    case LogicalTypeTag::Float32:
      return arrow::float32();
    case LogicalTypeTag::Float64:
      return arrow::float64();
    case LogicalTypeTag::Bool:
      return arrow::boolean();
    case LogicalTypeTag::Binary:
      return arrow::binary();
    case LogicalTypeTag::Fixed:
      return arrow::fixed_size_binary(t.fixed_len);
  }
  // Reached when the tag matches none of the cases above.
  return arrow::binary();
}

// Arrow buffers are padded to 64 bytes.
uint64_t padded(uint64_t bytes) { return sat_add(bytes, 63) / 64 * 64; }

// The two sums of these over a row group become the plan's decoded_bytes and allocation_bound.
struct ColumnSizes {
  uint64_t decoded = 0;  // values and bitmap as decoded
  uint64_t arrow = 0;    // the columnar array's buffers
};

// Works from lengths alone, before any array is built, and saturates instead of wrapping. Ten
// Int64 rows with a bitmap: decoded is 2 + 80 = 82 bytes, arrow is 64 for validity plus 128 for
// the padded 80, so 192.
ColumnSizes sizes_of(const columnar::ColumnData& data, bool has_bitmap) {
  const uint64_t rows = columnar::column_size(data);
  const uint64_t bitmap = (rows + 7) / 8;
  ColumnSizes s;
  s.arrow = padded(bitmap);  // validity (always built)
  s.decoded = has_bitmap ? bitmap : 0;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, columnar::BinaryValues>) {
          // One offsets array (rows + 1 int64 entries) and one data buffer.
          const uint64_t bytes = v.data().size();
          s.decoded = sat_add(s.decoded, sat_add(bytes, sat_mul(rows + 1, sizeof(int64_t))));
          // Arrow's binary type has 32-bit offsets, hence 4 bytes an entry here against 8 in the
          // decoded form.
          s.arrow = sat_add(s.arrow, sat_add(padded(sat_mul(4, rows + 1)), padded(bytes)));
        } else if constexpr (std::is_same_v<T, columnar::FixedValues>) {
          const uint64_t bytes = sat_mul(rows, v.length());
          s.decoded = sat_add(s.decoded, bytes);
          s.arrow = sat_add(s.arrow, padded(bytes));
        } else if constexpr (std::is_same_v<T, columnar::BoolValues>) {
          // Decoded booleans take a byte each, Arrow's take a bit: 100 rows are 100 bytes decoded
          // and 13, padded to 64, in Arrow.
          s.decoded = sat_add(s.decoded, rows);
          s.arrow = sat_add(s.arrow, padded(bitmap));
        } else {
          const uint64_t bytes = sat_mul(rows, sizeof(typename T::value_type));
          s.decoded = sat_add(s.decoded, bytes);
          s.arrow = sat_add(s.arrow, padded(bytes));
        }
      },
      data);
  return s;
}

// Builds one array row by row. The static_casts below are unchecked, so `type` has to be the Arrow
// type of the values held in `data`. Without a bitmap each row counts as valid.
DfResult<ArrayRef> to_arrow(const columnar::ColumnData& data,
                            const std::optional<columnar::NullBitmap>& nulls,
                            const std::shared_ptr<arrow::DataType>& type) {
  const int64_t rows = static_cast<int64_t>(columnar::column_size(data));
  auto valid = [&](int64_t i) { return !nulls || nulls->is_valid(static_cast<uint64_t>(i)); };
  std::unique_ptr<arrow::ArrayBuilder> builder;
  builder = MORVEL_TRY(from_arrow(arrow::MakeBuilder(type)));
  // Makes room for the rows; the bytes of binary values still grow the data buffer as they are
  // appended.
  auto st = builder->Reserve(rows);
  if (!st.ok()) return unexpected(from_arrow_status(st));
  // Calls `append` for valid rows only, so the value stored under a null is never read. The first
  // failed append ends the loop.
  auto run = [&](auto append) -> arrow::Status {
    for (int64_t i = 0; i < rows; ++i) {
      ARROW_RETURN_NOT_OK(valid(i) ? append(i) : builder->AppendNull());
    }
    return arrow::Status::OK();
  };
  st = std::visit(
      [&](const auto& v) -> arrow::Status {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, columnar::Int64Values>) {
          auto& b = static_cast<arrow::Int64Builder&>(*builder);
          return run([&](int64_t i) { return b.Append(v[i]); });
        } else if constexpr (std::is_same_v<T, columnar::Float32Values>) {
          auto& b = static_cast<arrow::FloatBuilder&>(*builder);
          return run([&](int64_t i) { return b.Append(v[i]); });
        } else if constexpr (std::is_same_v<T, columnar::Float64Values>) {
          auto& b = static_cast<arrow::DoubleBuilder&>(*builder);
          return run([&](int64_t i) { return b.Append(v[i]); });
        } else if constexpr (std::is_same_v<T, columnar::BoolValues>) {
          auto& b = static_cast<arrow::BooleanBuilder&>(*builder);
          return run([&](int64_t i) { return b.Append(v[i] != 0); });
        } else if constexpr (std::is_same_v<T, columnar::BinaryValues>) {
          auto& b = static_cast<arrow::BinaryBuilder&>(*builder);
          return run(
              [&](int64_t i) { return b.Append(v[i].data(), static_cast<int32_t>(v[i].size())); });
        } else {
          auto& b = static_cast<arrow::FixedSizeBinaryBuilder&>(*builder);
          // No length is passed: the builder copies its type's width from the pointer, so each
          // value must hold that many bytes.
          return run([&](int64_t i) { return b.Append(v[i].data()); });
        }
      },
      data);
  if (!st.ok()) return unexpected(from_arrow_status(st));
  std::shared_ptr<arrow::Array> out;
  st = builder->Finish(&out);
  if (!st.ok()) return unexpected(from_arrow_status(st));
  return out;
}

// next_ moves in next_batch, not in next_batch_plan, so asking for a plan twice decodes the same
// row group again and replaces pending_.
class V08SegmentCursor final : public V08Cursor {
 public:
  V08SegmentCursor(columnar::SegmentReaderV2 reader, SchemaRef schema, uint64_t resident)
      : reader_(std::move(reader)), schema_(std::move(schema)), resident_(resident) {}

  SchemaRef schema() const override { return schema_; }
  uint64_t resident_size() const override { return resident_; }

  // Gives none once finished or past the last row group. A decode error leaves next_ and pending_
  // as they were.
  DfResult<std::optional<Plan>> next_batch_plan() override {
    if (finished_ || next_ >= reader_.row_group_count()) return std::optional<Plan>();
    std::vector<uint64_t> columns;
    for (size_t i = 0; i < reader_.schema().size(); ++i) columns.push_back(i);
    auto decoded = reader_.read_row_group(columns, next_);
    if (!decoded) return unexpected(segment_error(decoded.error()));
    Plan plan;
    for (size_t c = 0; c < decoded->columns.size(); ++c) {
      // The bitmap list may be shorter than the column list; a column beyond its end has no
      // bitmap.
      const bool bitmap = c < decoded->null_bitmaps.size() && decoded->null_bitmaps[c];
      ColumnSizes s = sizes_of(decoded->columns[c], bitmap);
      plan.decoded_bytes = sat_add(plan.decoded_bytes, s.decoded);
      plan.allocation_bound = sat_add(plan.allocation_bound, s.arrow);
    }
    pending_ = std::move(*decoded);
    return std::optional<Plan>(plan);
  }

  DfResult<std::optional<BatchRef>> next_batch() override {
    // Without a plan before it this gives none, even if row groups remain.
    if (!pending_) return std::optional<BatchRef>();
    ColumnarBatch batch = std::move(*pending_);
    pending_.reset();
    // Advanced before the arrays are built, so a row group whose conversion fails is not tried
    // again.
    ++next_;
    arrow::ArrayVector arrays;
    int64_t rows = 0;
    for (size_t c = 0; c < batch.columns.size(); ++c) {
      std::optional<columnar::NullBitmap> none;
      const auto& nulls = c < batch.null_bitmaps.size() ? batch.null_bitmaps[c] : none;
      arrays.push_back(MORVEL_TRY(
          to_arrow(batch.columns[c], nulls, schema_->field(static_cast<int>(c))->type())));
      rows = arrays.back()->length();
    }
    return std::optional<BatchRef>(arrow::RecordBatch::Make(schema_, rows, std::move(arrays)));
  }

  // Drops a decoded row group that was never turned into a batch; both calls above then give none.
  // The segment's bytes stay with reader_ until the cursor is destroyed.
  DfResult<void> finish() override {
    finished_ = true;
    pending_.reset();
    return {};
  }

 private:
  columnar::SegmentReaderV2 reader_;
  SchemaRef schema_;
  // Set at opening; a row group waiting in pending_ is not part of it.
  uint64_t resident_;
  size_t next_ = 0;
  bool finished_ = false;
  std::optional<ColumnarBatch> pending_;
};

}  // namespace

// Wants exactly one colon: "7:42" gives {7, 42}, "742" and "7:42:1" fail on the format, and "7:"
// fails on the segment id.
Result<std::pair<uint32_t, uint64_t>, std::string> parse_segment_id(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return unexpected(
        fmt::format("invalid segment ID format: expected 'table_id:segment_id', got '{}'", text));
  auto number = [](std::string_view part, auto& out) {
    if (part.empty()) return false;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
    // The end check refuses trailing text such as "42x". A number too large for its type sets ec,
    // so a table id of 4294967296 fails.
    return ec == std::errc() && end == part.data() + part.size();
  };
  const std::string_view table = text.substr(0, colon);
  const std::string_view segment = text.substr(colon + 1);
  uint32_t table_id = 0;
  uint64_t segment_id = 0;
  if (!number(table, table_id))
    return unexpected(fmt::format("invalid table_id in segment ID: '{}'", table));
  if (!number(segment, segment_id))
    return unexpected(fmt::format("invalid segment_id in segment ID: '{}'", segment));
  return std::make_pair(table_id, segment_id);
}

DfResult<std::unique_ptr<V08Cursor>> open_v08_segment_cursor(columnar::StoredSegment segment) {
  MORVEL_TRY_VOID(ensure_arrow_started());
  // Taken before the bytes are moved into the reader.
  const uint64_t bytes = segment.data.size();
  auto reader = columnar::SegmentReaderV2::open(std::move(segment.data));
  if (!reader) return unexpected(segment_error(reader.error()));
  arrow::FieldVector fields;
  uint64_t resident = bytes;
  for (const auto& f : reader->schema()) {
    fields.push_back(arrow::field(f.name, arrow_type_of(f.logical_type), f.nullable));
    // Flat allowances on top of the segment's bytes: 256 plus the name for a column, and below 128
    // for each row group and footer column. With 1000 bytes, one column "id", two row groups and
    // one footer column: 1000 + 258 + 384 = 1642.
    resident = sat_add(resident, sat_add(256, f.name.size()));
  }
  resident = sat_add(
      resident, sat_mul(128, sat_add(reader->row_group_count(), reader->footer().columns.size())));
  return std::unique_ptr<V08Cursor>(std::make_unique<V08SegmentCursor>(
      std::move(*reader), arrow::schema(std::move(fields)), resident));
}

DfResult<DataFrameStream> open_columnar_segment_stream(columnar::StoredSegment segment,
                                                       const StreamLimits& limits) {
  ResourceBudget budget(limits.byte_limit, limits.batch_limit);
  PipelineContext ctx = PipelineContext::of(limits, budget);
  BudgetReservation reservation =
      MORVEL_TRY(budget.try_reserve(ResourceScope::Source, limits.byte_limit, 0));
  auto cursor = MORVEL_TRY(open_v08_segment_cursor(std::move(segment)));
  const uint64_t resident = cursor->resident_size();
  if (resident > limits.byte_limit) {
    auto [bytes, batches] = budget.usage();
    // Usage still counts the full reservation, so that is taken out and the resident size put in,
    // to report what the segment would have needed.
    return unexpected(DataFrameErrorKinds::ResourceLimit{
        limits.byte_limit, sat_add(bytes - reservation.bytes(), resident), limits.batch_limit,
        batches, ResourceScope::Source});
  }
  // Hands the rest back for the batches: of a limit of 1000000 with 1642 resident, 998358 bytes
  // become free.
  reservation.shrink_to(resident);
  // Fetched in its own statement because the call below moves the cursor away.
  SchemaRef schema = cursor->schema();
  auto source =
      make_v08_cursor_source(ctx, std::move(cursor), std::move(schema), std::move(reservation));
  return DataFrameStream::create(std::move(source), std::move(budget));
}

}  // namespace morvel::dataframe
