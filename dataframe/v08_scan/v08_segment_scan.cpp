/*
 * Opens a columnar segment for streaming and turns its stored chunks into Arrow record batches,
 * one row group per call. Opening goes from identifier parsing to a layout probe, then to the
 * header, schema and directory records, and yields a cursor; chunk data is not fetched until
 * next_batch. The cursor's peek_row_group and next_batch share one position, which moves forward
 * after a batch has been built. Metadata is charged to a resource budget: the whole byte limit is
 * reserved first, then cut down to the estimated size of what the cursor keeps. Columnar errors
 * pass through v08_stream_error on their way to the caller.
 */
#include "dataframe/v08_scan/v08_segment_scan.h"

#include <arrow/array/array_base.h>
#include <arrow/array/builder_binary.h>
#include <arrow/array/builder_primitive.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <limits>

#include "common/crc32.h"
#include "common/zstd_codec.h"
#include "core/columnar/column_encoding.h"
#include "dataframe/arrow_bridge.h"

namespace morvel::dataframe {
namespace {

constexpr std::string_view kScanOperator = "columnar_segment_scan";
// The same text is the name of an entry in capabilities() below, so rewording one without the
// other makes the error reason and the advertised name differ.
constexpr std::string_view kRequiresChunkedLayout = "requires_v08_chunked_layout";
constexpr std::string_view kSegmentNotFound = "v08_segment_not_found";

ColumnarError v08_invalid(std::string message) {
  return ColumnarError::InvalidFormat{std::move(message)};
}

// These types must agree with the builders chosen in v08_column_to_arrow, because next_batch
// compares each built array's type with the field made here and rejects the batch on a difference.
std::shared_ptr<arrow::DataType> v08_arrow_type(const ColumnLogicalType& t) {
  switch (t.kind) {
    case ColumnLogicalKind::Int64:
      return arrow::int64();
    case ColumnLogicalKind::Float32:
      return arrow::float32();
    case ColumnLogicalKind::Float64:
      return arrow::float64();
    case ColumnLogicalKind::Bool:
      return arrow::boolean();
    case ColumnLogicalKind::Binary:
      return arrow::binary();
    case ColumnLogicalKind::Fixed:
      return arrow::fixed_size_binary(t.fixed_width);
  }
  // Reached for a kind that no case lists; such a column is declared as variable-length binary.
  return arrow::binary();
}

// Reads a metadata record, refusing one above the limit before it is decoded.
ColumnarResult<Bytes> read_metadata_record(ColumnarResult<Bytes> read, std::string_view label,
                                           uint64_t limit) {
  // A failed read keeps its own error, so a NotFound can still be reported as a missing segment by
  // v08_stream_error.
  if (!read) return read;
  MORVEL_TRY_VOID(check_v08_metadata_limit(label, read->size(), limit));
  return read;
}

// Reads the header first because it holds the checksums that the schema and directory are compared
// with. Each record lives in its own block, so its raw bytes are freed before the next one is
// read.
ColumnarResult<std::unique_ptr<V08SegmentCursor>> read_directory(const V08SegmentSource& source,
                                                                 uint64_t limit) {
  if (limit == 0) return unexpected(v08_invalid("V08 metadata limit must be greater than zero"));
  // Ownership is shared because the cursor keeps this record source after the function returns and
  // fetches chunks through it.
  auto records = std::make_shared<const V08RecordSource>(source.store);
  const uint32_t table = source.table_id;
  const uint64_t segment = source.segment_id;

  StreamingSegmentHeaderV08 header;
  {
    Bytes record = MORVEL_TRY(records->read_v08_part0(table, segment));
    // The header decoder takes the limit itself, whereas the two later records go through
    // read_metadata_record.
    header = MORVEL_TRY(decode_v08_header(record, limit));
  }
  V08Schema schema;
  {
    Bytes record =
        MORVEL_TRY(read_metadata_record(records->read_v08_part1(table, segment), "schema", limit));
    schema = MORVEL_TRY(decode_v08_schema(record));
  }
  // Ties the schema to this header: a schema that decodes well but carries another checksum is
  // refused before its columns are used.
  if (schema.checksum != header.schema_checksum) {
    return unexpected(ColumnarError::ChecksumMismatch{});
  }
  V08Directory directory;
  {
    Bytes record = MORVEL_TRY(
        read_metadata_record(records->read_v08_part2(table, segment), "directory", limit));
    directory = MORVEL_TRY(decode_v08_directory(record));
  }
  if (directory.checksum != header.directory_checksum) {
    return unexpected(ColumnarError::ChecksumMismatch{});
  }
  // Has to wait until both records are decoded, since the directory is checked against the header
  // and the number of schema columns.
  MORVEL_TRY_VOID(validate_v08_directory(header, schema.columns.size(), directory));

  // Field i describes column i, the order the cursor's default projection follows. The fields are
  // built before the columns are moved into the cursor below.
  arrow::FieldVector fields;
  fields.reserve(schema.columns.size());
  for (const V08ColumnSchema& c : schema.columns) {
    fields.push_back(arrow::field(c.name, v08_arrow_type(c.logical_type), c.nullable));
  }
  return std::make_unique<V08SegmentCursor>(
      std::move(schema.columns), std::move(directory.row_groups), header, std::move(records), table,
      segment, arrow::schema(std::move(fields)));
}

// Decimal digits after an optional '+', nothing else, at most `max`.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  // One sign at most is dropped: "+7" gives 7, while "+", "++7" and an empty text give no value.
  // Leading zeros are accepted, so "007" is also 7.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const T digit = static_cast<T>(ch - '0');
    // Tests for overflow before multiplying. For uint32_t with value 429496729, digit 5 gives a
    // bound of 429496729 and passes, reaching 4294967295; digit 6 lowers the bound to 429496728
    // and is refused.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

CoreError identifier_error(std::string message) {
  return CoreError::InvalidFormat{std::move(message)};
}

// Splits on exactly one colon: "3:+12" gives {3, 12}, while "3" and "3:4:5" fail as a bad format.
// An empty half, as in ":5", passes the colon test and is then rejected by parse_unsigned with the
// message for that half.
Result<std::pair<uint32_t, uint64_t>, CoreError> parse_v08_segment_id(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return unexpected(identifier_error(
        fmt::format("invalid segment ID format: expected 'table_id:segment_id', got '{}'", text)));
  }
  const std::string_view table = text.substr(0, colon);
  const std::string_view segment = text.substr(colon + 1);
  auto table_id = parse_unsigned<uint32_t>(table);
  if (!table_id) {
    return unexpected(identifier_error(fmt::format("invalid table_id in segment ID: '{}'", table)));
  }
  auto segment_id = parse_unsigned<uint64_t>(segment);
  if (!segment_id) {
    return unexpected(
        identifier_error(fmt::format("invalid segment_id in segment ID: '{}'", segment)));
  }
  return std::make_pair(*table_id, *segment_id);
}

// Streaming unsupported for the probe's answers other than a V08 header.
DfResult<void> require_v08_layout(const KvStore& store, uint32_t table_id, uint64_t segment_id) {
  auto layout = probe_v08_segment_layout(store, table_id, segment_id);
  if (!layout) return unexpected(v08_stream_error(layout.error()));
  switch (*layout) {
    case V08SegmentLayout::V08:
      return {};
    case V08SegmentLayout::LegacyV2:
      return unexpected(unsupported_v08_stream(kRequiresChunkedLayout));
    case V08SegmentLayout::Missing:
      break;
  }
  return unexpected(unsupported_v08_stream(kSegmentNotFound));
}

}  // namespace

const std::vector<V08StreamingCapability>& V08SegmentSource::capabilities() {
  // A function-local static is built on the first call and lives until the program ends, so
  // callers may keep the returned reference.
  static const std::vector<V08StreamingCapability> records = {
      {"stable_row_group_order", "V08 streaming preserves provisioned row-group and row order",
       kColumnarSegmentSourceKind},
      {"requires_v08_chunked_layout",
       "legacy V2 blobs and in-memory columnar storage are rejected before streaming reads",
       kColumnarSegmentSourceKind},
      {"row_group_must_fit_resource_bound",
       "each V08 row-group decoded and Arrow upper bound is reserved before chunk fetch",
       kColumnarSegmentSourceKind},
  };
  return records;
}

DataFrameError unsupported_v08_stream(std::string_view reason) {
  return DataFrameErrorKinds::StreamingUnsupported{std::string(kScanOperator), std::string(reason)};
}

// Two kinds of columnar error become StreamingUnsupported with a fixed reason. The rest, checksum
// mismatches included, become a schema mismatch that keeps the original message as text, so the
// kind can no longer be told apart afterwards.
DataFrameError v08_stream_error(const ColumnarError& error) {
  if (std::holds_alternative<ColumnarErrorKinds::RequiresV08ChunkedLayout>(error.variant())) {
    return unsupported_v08_stream(kRequiresChunkedLayout);
  }
  if (std::holds_alternative<ColumnarErrorKinds::NotFound>(error.variant())) {
    return unsupported_v08_stream(kSegmentNotFound);
  }
  return schema_mismatch(fmt::format("V08 columnar segment error: {}", error.message()));
}

DfResult<std::unique_ptr<V08SegmentCursor>> read_v08_segment_directory(
    const V08SegmentSource& source, uint64_t metadata_limit) {
  // Arrow is started before read_directory builds Arrow types. The layout probe comes next, so a
  // legacy or absent segment is answered with its own reason and not with a decoding error.
  MORVEL_TRY_VOID(ensure_arrow_started());
  MORVEL_TRY_VOID(require_v08_layout(source.store, source.table_id, source.segment_id));
  auto cursor = read_directory(source, metadata_limit);
  if (!cursor) return unexpected(v08_stream_error(cursor.error()));
  return std::move(*cursor);
}

V08SegmentCursor::V08SegmentCursor(std::vector<V08ColumnSchema> columns,
                                   std::vector<V08RowGroup> row_groups,
                                   StreamingSegmentHeaderV08 header,
                                   std::shared_ptr<const V08RecordSource> store, uint32_t table_id,
                                   uint64_t segment_id, SchemaRef schema)
    : columns_(std::move(columns)),
      row_groups_(std::move(row_groups)),
      header_(header),
      store_(std::move(store)),
      table_id_(table_id),
      segment_id_(segment_id),
      schema_(std::move(schema)) {
  // Selects the columns in schema order. next_batch matches decoded columns to schema fields by
  // position and count, so a changed projection needs a schema with the same columns in the same
  // order.
  projection_.reserve(columns_.size());
  for (uint64_t c = 0; c < columns_.size(); ++c) projection_.push_back(c);
}

// Estimates memory from fixed allowances plus name lengths and chunk counts; it doesn't measure
// allocations. One column with a two-byte name and one row group of one chunk give 128 + 130 + 256
// = 514 for the schema and 128 + 160 + 128 = 416 for the directory, 930 in total. Sums saturate,
// so a huge directory cannot wrap round to a small figure.
uint64_t V08SegmentCursor::metadata_bytes() const {
  uint64_t schema_part = 128;
  for (const V08ColumnSchema& c : columns_) {
    schema_part = sat_add(schema_part, sat_add(128, c.name.size()));
  }
  schema_part = sat_add(schema_part, 256);
  uint64_t directory_part = 128;
  for (const V08RowGroup& g : row_groups_) {
    directory_part = sat_add(directory_part, sat_add(160, sat_mul(128, g.chunks.size())));
  }
  return sat_add(schema_part, directory_part);
}

// Reports the sizes of the group next_batch would read, taken from the directory alone, so a
// caller can reserve memory before a chunk is fetched. The position stays put, and repeated calls
// give the same plan; an empty optional means the end or a finished cursor.
DfResult<std::optional<V08Cursor::Plan>> V08SegmentCursor::peek_row_group() const {
  if (finished_ || next_ == row_groups_.size()) return std::optional<Plan>();
  if (next_ > row_groups_.size()) {
    return unexpected(v08_stream_error(v08_invalid("V08 row group index out of bounds")));
  }
  const V08RowGroup& g = row_groups_[next_];
  return std::optional<Plan>(Plan{g.decoded_bytes, g.arrow_upper_bound});
}

// Fetches one chunk of the current row group and checks it in stages: stored length, checksum,
// decompressed length, then row count. The caller must already have checked that the column is
// within columns_ and fits 16 bits, as the index and the narrowing cast here rely on it.
ColumnarResult<columnar::DecodedColumn> V08SegmentCursor::read_column(const V08RowGroup& group,
                                                                      uint64_t column) {
  const V08ChunkEntry* entry = nullptr;
  for (const V08ChunkEntry& e : group.chunks) {
    if (e.column_index == column) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return unexpected(v08_invalid("V08 chunk is missing from directory"));
  // The record key takes a 32-bit group index, so a larger position is refused; the cast would
  // otherwise wrap to another group's chunk.
  if (next_ > std::numeric_limits<uint32_t>::max()) {
    return unexpected(v08_invalid("V08 row group index does not fit u32"));
  }
  Bytes record = MORVEL_TRY(store_->read_v08_part3(
      table_id_, segment_id_, static_cast<uint32_t>(next_), static_cast<uint16_t>(column)));
  if (record.size() != entry->encoded_len) {
    return unexpected(v08_invalid("V08 chunk length differs from directory"));
  }
  // The checksum covers the bytes as stored, so damage is found before they reach the
  // decompressor.
  if (crc32(record) != entry->checksum) return unexpected(ColumnarError::ChecksumMismatch{});
  switch (entry->compression) {
    case V08CompressionKind::None:
      break;
    case V08CompressionKind::Zstd: {
      // One byte past the directory's length tells a longer chunk from a damaged frame; the
      // output never grows beyond what the row group reserved.
      const size_t bound = entry->decoded_len >= SIZE_MAX ? SIZE_MAX : entry->decoded_len + 1;
      auto plain = zstd_decompress_bounded(record, bound);
      if (plain) {
        record = std::move(*plain);
      } else if (plain.error().message.starts_with("decompressed data exceeds")) {
        return unexpected(v08_invalid("V08 decoded chunk length differs from directory"));
      } else {
        return unexpected(v08_chunk_decompression_failed(FormatErrorKinds::DecompressionFailed{2}));
      }
      break;
    }
    default:
      return unexpected(v08_compression_unavailable(FormatErrorKinds::UnsupportedCompression{3}));
  }
  // Also applies to uncompressed chunks, for which the encoded and decoded lengths in the
  // directory must therefore be equal.
  if (record.size() != entry->decoded_len) {
    return unexpected(v08_invalid("V08 decoded chunk length differs from directory"));
  }
  auto kind = encoding_kind_from_id(entry->encoding);
  if (!kind) return unexpected(v08_invalid(fmt::format("invalid encoding id {}", entry->encoding)));
  const ColumnLogicalType& t = columns_[column].logical_type;
  // The cast carries over the numeric value of the kind, so both enums must number their kinds
  // alike.
  const columnar::LogicalType type{static_cast<columnar::LogicalTypeTag>(t.kind), t.fixed_width};
  columnar::DecodedColumn decoded =
      MORVEL_TRY(columnar::decoder_for(*kind).decode(record, type, group.row_count));
  if (columnar::column_size(decoded.data) != group.row_count) {
    return unexpected(v08_invalid("V08 decoded column row count differs from directory"));
  }
  return decoded;
}

// Reads, decodes and converts the current row group, then advances. Every error return comes
// before the advance, so a later call tries the same group again; the columns decoded so far are
// simply dropped.
DfResult<std::optional<BatchRef>> V08SegmentCursor::next_batch() {
  if (finished_ || next_ == row_groups_.size()) return std::optional<BatchRef>();
  if (next_ > row_groups_.size()) {
    return unexpected(v08_stream_error(v08_invalid("V08 row group index out of bounds")));
  }
  if (projection_.empty()) {
    return unexpected(
        v08_stream_error(v08_invalid("V08 projection must contain at least one column")));
  }
  const V08RowGroup& group = row_groups_[next_];
  std::vector<bool> seen(columns_.size(), false);
  std::vector<columnar::DecodedColumn> decoded;
  decoded.reserve(projection_.size());
  for (uint64_t c : projection_) {
    // Must come before the lookup in seen, which does no bounds check of its own.
    if (c >= columns_.size()) {
      return unexpected(v08_stream_error(v08_invalid("V08 projection column index out of bounds")));
    }
    if (seen[c]) {
      return unexpected(
          v08_stream_error(v08_invalid("V08 projection contains a duplicate column")));
    }
    seen[c] = true;
    if (c > std::numeric_limits<uint16_t>::max()) {
      return unexpected(v08_stream_error(v08_invalid("V08 column index does not fit u16")));
    }
    auto column = read_column(group, c);
    if (!column) return unexpected(v08_stream_error(column.error()));
    decoded.push_back(std::move(*column));
  }
  if (decoded.size() != static_cast<size_t>(schema_->num_fields())) {
    return unexpected(schema_mismatch("V08 decoded batch does not match its provisioned schema"));
  }
  arrow::ArrayVector arrays;
  arrays.reserve(decoded.size());
  for (columnar::DecodedColumn& d : decoded) {
    ArrayRef array = MORVEL_TRY(v08_column_to_arrow(std::move(d)));
    arrays.push_back(std::move(array));
  }
  // The values have been copied into Arrow arrays by now, so the emptied column objects can go
  // before the batch is assembled.
  decoded.clear();
  // The checks the library makes when a batch is assembled: count, types, equal lengths, and
  // no null in a field declared non-nullable.
  for (size_t i = 0; i < arrays.size(); ++i) {
    const auto& field = schema_->field(static_cast<int>(i));
    if (!arrays[i]->type()->Equals(*field->type())) {
      return unexpected(arrow_error(
          ArrowError::Kind::InvalidArgument,
          fmt::format("column types must match schema types, expected {} but found {} at column "
                      "index {}",
                      field->type()->ToString(), arrays[i]->type()->ToString(), i)));
    }
    if (arrays[i]->length() != arrays[0]->length()) {
      return unexpected(arrow_error(ArrowError::Kind::InvalidArgument,
                                    "all columns in a record batch must have the same length"));
    }
    if (!field->nullable() && arrays[i]->null_count() > 0) {
      return unexpected(arrow_error(
          ArrowError::Kind::InvalidArgument,
          fmt::format("Column '{}' is declared as non-nullable but contains null values",
                      field->name())));
    }
  }
  // The row count is taken before the arrays are moved into the batch. RecordBatch::Make does not
  // validate its input, which is why the loop above has to.
  const int64_t rows = arrays.empty() ? 0 : arrays[0]->length();
  BatchRef batch = arrow::RecordBatch::Make(schema_, rows, std::move(arrays));
  next_ = next_ == UINT64_MAX ? next_ : next_ + 1;
  return std::optional<BatchRef>(std::move(batch));
}

// Makes later peek_row_group and next_batch calls report the end without reading. It can be called
// repeatedly, and it frees nothing: the directory stays until the cursor is destroyed.
DfResult<void> V08SegmentCursor::finish() {
  finished_ = true;
  return {};
}

DfResult<ArrayRef> v08_column_to_arrow(columnar::DecodedColumn column) {
  const std::optional<columnar::NullBitmap>& nulls = column.nulls;
  // A column without a bitmap has no nulls, so each row counts as valid.
  auto valid = [&](int64_t i) { return !nulls || nulls->is_valid(static_cast<uint64_t>(i)); };
  const auto rows = static_cast<int64_t>(columnar::column_size(column.data));
  // Shared loop for the builders: append supplies just the typed call for a valid row. The first
  // failed status, from Reserve or from an append, ends the loop and is returned in place of a
  // partial array.
  auto build = [&](auto& builder, auto append) -> DfResult<ArrayRef> {
    arrow::Status st = builder.Reserve(rows);
    for (int64_t i = 0; st.ok() && i < rows; ++i) {
      st = valid(i) ? append(builder, i) : builder.AppendNull();
    }
    if (!st.ok()) return unexpected(from_arrow_status(st));
    std::shared_ptr<arrow::Array> out;
    st = builder.Finish(&out);
    if (!st.ok()) return unexpected(from_arrow_status(st));
    return out;
  };
  // Value types not named in a branch fall through to the fixed-width one, which needs length()
  // and elements with data(). A new kind with another shape needs its own branch here and a case
  // in v08_arrow_type.
  return std::visit(
      [&](auto& v) -> DfResult<ArrayRef> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, columnar::Int64Values>) {
          arrow::Int64Builder b;
          return build(b, [&](auto& x, int64_t i) { return x.Append(v[i]); });
        } else if constexpr (std::is_same_v<T, columnar::Float32Values>) {
          arrow::FloatBuilder b;
          return build(b, [&](auto& x, int64_t i) { return x.Append(v[i]); });
        } else if constexpr (std::is_same_v<T, columnar::Float64Values>) {
          arrow::DoubleBuilder b;
          return build(b, [&](auto& x, int64_t i) { return x.Append(v[i]); });
        } else if constexpr (std::is_same_v<T, columnar::BoolValues>) {
          arrow::BooleanBuilder b;
          return build(b, [&](auto& x, int64_t i) { return x.Append(v[i] != 0); });
        } else if constexpr (std::is_same_v<T, columnar::BinaryValues>) {
          arrow::BinaryBuilder b;
          return build(b, [&](auto& x, int64_t i) {
            // This is a view into the column; Append copies the bytes, so the finished array does
            // not depend on the column's lifetime.
            ByteView s = v[i];
            return x.Append(s.data(), static_cast<int32_t>(s.size()));
          });
        } else {
          // The decoder's fixed values all have the column's width (a u16, so it fits).
          const int32_t w = v.length();
          arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(w));
          return build(b, [&](auto& x, int64_t i) { return x.Append(v[i].data()); });
        }
      },
      column.data);
}

Result<V08SourceOpened, SegmentScanError> open_v08_segment_source(const KvStore& store,
                                                                  bool in_memory,
                                                                  std::string_view segment_id,
                                                                  const StreamLimits& limits) {
  // Parsed before the in_memory test, so a malformed identifier is reported as such even for
  // in-memory storage.
  auto ids = parse_v08_segment_id(segment_id);
  if (!ids) return unexpected(SegmentScanError(std::move(ids).error()));
  auto df_error = [](DataFrameError e) { return unexpected(SegmentScanError(std::move(e))); };
  if (in_memory) return df_error(unsupported_v08_stream(kRequiresChunkedLayout));
  if (auto probe = require_v08_layout(store, ids->first, ids->second); !probe) {
    return df_error(std::move(probe).error());
  }
  const V08SegmentSource source{store, ids->first, ids->second};
  ResourceBudget budget(limits.byte_limit, limits.batch_limit);
  // Holds the whole byte limit while metadata is read, because its size is unknown until the
  // directory has been decoded.
  auto reservation = budget.try_reserve(ResourceScope::Source, limits.byte_limit, 0);
  if (!reservation) return df_error(std::move(reservation).error());
  auto cursor = read_v08_segment_directory(source, limits.byte_limit);
  if (!cursor) return df_error(std::move(cursor).error());
  const uint64_t footprint = (*cursor)->metadata_bytes();
  if (footprint > limits.byte_limit) {
    // Usage is read while the reservation is still held. The cursor is destroyed before the
    // reservation is released, so the budget does not show those bytes as free while the metadata
    // still occupies memory.
    const uint64_t in_flight = budget.usage().second;
    cursor->reset();
    reservation->release();
    return df_error(DataFrameErrorKinds::ResourceLimit{
        limits.byte_limit, footprint, limits.batch_limit, in_flight, ResourceScope::Source});
  }
  // Gives back what the metadata does not need: with a limit of 1,000,000 and a footprint of 930,
  // 999,070 bytes become available again.
  reservation->shrink_to(footprint);
  // Taken in a separate statement because argument evaluation order is unspecified, and the cursor
  // is moved away in the call below.
  SchemaRef schema = (*cursor)->schema();
  auto batches = make_v08_cursor_source(PipelineContext::of(limits, budget), std::move(*cursor),
                                        std::move(schema), std::move(*reservation));
  return V08SourceOpened{std::move(batches), std::move(budget)};
}

Result<DataFrameStream, SegmentScanError> open_columnar_segment_scan(const KvStore& store,
                                                                     bool in_memory,
                                                                     std::string_view segment_id,
                                                                     const StreamLimits& limits) {
  auto opened = open_v08_segment_source(store, in_memory, segment_id, limits);
  if (!opened) return unexpected(std::move(opened).error());
  // Source and budget are handed over together, since the reservation held by the source was drawn
  // from this budget.
  return DataFrameStream::create(std::move(opened->source), std::move(opened->budget));
}

}  // namespace morvel::dataframe
