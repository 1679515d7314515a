// Bounded streams over one columnar segment stored in the chunked V08 layout of the database's
// key-value store: the segment's source with its capability records, the cursor that reads and
// checks the header, schema and directory under a metadata limit and then decodes one row group
// per batch, and the scan that opens it all under a fresh resource budget.
//
// The reader lives above the embedded API because its errors, its budget and the batch source
// it plugs into belong to the DataFrame engine; it needs of the database only its store and
// whether it was built in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/columnar/column_data.h"
#include "core/core_error.h"
#include "core/kv/kv_store.h"
#include "core/lsm/v08_segment_records.h"
#include "dataframe/physical/stream_sources.h"
#include "dataframe/physical/streaming.h"

namespace morvel::dataframe {

// Scan source kinds of capability records: CSV 1, Parquet 2, columnar segment 3.
inline constexpr uint8_t kColumnarSegmentSourceKind = 3;

struct V08StreamingCapability {
  std::string_view code;
  std::string_view description;
  uint8_t scan_source_kind = kColumnarSegmentSourceKind;
};

// One segment to be streamed; shared between the scan and the cursor it opens.
struct V08SegmentSource {
  KvStore store;
  uint32_t table_id = 0;
  uint64_t segment_id = 0;

  static std::string_view kind() { return "columnar_segment"; }
  static const std::vector<V08StreamingCapability>& capabilities();
};

// Streaming unsupported for "columnar_segment_scan" with `reason`.
DataFrameError unsupported_v08_stream(std::string_view reason);
// What a V08 stream reports for a columnar error: layout and not-found as streaming
// unsupported, everything else as schema mismatch "V08 columnar segment error: …".
DataFrameError v08_stream_error(const ColumnarError& error);

class V08SegmentCursor final : public V08Cursor {
 public:
  V08SegmentCursor(std::vector<V08ColumnSchema> columns, std::vector<V08RowGroup> row_groups,
                   StreamingSegmentHeaderV08 header, std::shared_ptr<const V08RecordSource> store,
                   uint32_t table_id, uint64_t segment_id, SchemaRef schema);

  SchemaRef schema() const override { return schema_; }
  // The saturating estimate of what the cursor's metadata occupies.
  uint64_t metadata_bytes() const;
  uint64_t resident_size() const override { return metadata_bytes(); }
  // (decoded bytes, Arrow upper bound) of the next row group; nothing at the end.
  DfResult<std::optional<Plan>> peek_row_group() const;
  DfResult<std::optional<Plan>> next_batch_plan() override { return peek_row_group(); }
  // Reads, checks and decodes the next row group into one batch; nothing at the end.
  DfResult<std::optional<BatchRef>> next_batch() override;
  DfResult<void> finish() override;

  uint64_t next_row_group() const { return next_; }
  size_t row_group_count() const { return row_groups_.size(); }

 private:
  ColumnarResult<columnar::DecodedColumn> read_column(const V08RowGroup& group, uint64_t column);

  std::vector<V08ColumnSchema> columns_;
  std::vector<V08RowGroup> row_groups_;
  StreamingSegmentHeaderV08 header_;
  std::shared_ptr<const V08RecordSource> store_;
  uint32_t table_id_ = 0;
  uint64_t segment_id_ = 0;
  std::vector<uint64_t> projection_;
  SchemaRef schema_;
  uint64_t next_ = 0;
  bool finished_ = false;
};

// Probes the segment, reads and checks its three metadata records (each at most
// `metadata_limit` bytes) and returns the cursor positioned before the first row group.
DfResult<std::unique_ptr<V08SegmentCursor>> read_v08_segment_directory(
    const V08SegmentSource& source, uint64_t metadata_limit);

// One decoded column as an Arrow array; rows at or past the bitmap's bit length are null.
DfResult<ArrayRef> v08_column_to_arrow(columnar::DecodedColumn column);

// The failure of opening a scan: a malformed identifier is the store's invalid-format error,
// everything else the DataFrame engine's.
using SegmentScanError = std::variant<CoreError, DataFrameError>;

struct V08SourceOpened {
  std::unique_ptr<BatchSource> source;
  ResourceBudget budget;
};

// The batch source over segment `segment_id` ("table_id:segment_id") of `store` under a new
// budget of `limits`: the metadata footprint stays reserved in scope source while it is open,
// and each row group's decoded bytes and Arrow bound are reserved before its chunks are read.
Result<V08SourceOpened, SegmentScanError> open_v08_segment_source(const KvStore& store,
                                                                  bool in_memory,
                                                                  std::string_view segment_id,
                                                                  const StreamLimits& limits);
// The same source as an engine stream.
Result<DataFrameStream, SegmentScanError> open_columnar_segment_scan(const KvStore& store,
                                                                     bool in_memory,
                                                                     std::string_view segment_id,
                                                                     const StreamLimits& limits);

}  // namespace morvel::dataframe
