// Columnar segments in a table's key space: the row-group statistics stored under key 0x14
// (SQL values in their Binary-records form), their codecs, the statistics of the row groups a
// segment really holds, and the store step that puts a new segment under keys 0x11 to 0x14.
// The segment format, its keys and records are the columnar layer's (core/columnar).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/binary_records.h"
#include "core/columnar/stored_segment.h"
#include "core/kv/kv_store.h"
#include "sql/errors/executor_error.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

struct ColumnStats {
  SqlValue min;  // smallest non-NULL value, NULL when there is none
  SqlValue max;
  uint64_t null_count = 0;
  uint64_t value_count = 0;          // rows of the row group, NULLs included
  std::optional<uint64_t> reserved;  // always written absent
};

struct RowGroupStats {
  uint64_t row_count = 0;
  std::vector<ColumnStats> columns;
  std::optional<uint64_t> row_id_min;  // direct row-id mode only
  std::optional<uint64_t> row_id_max;
};

// A SqlValue in the Binary records layout: u32 variant number, then its payload. Reading
// stops at nesting deeper than 128 levels.
void write_sql_value_record(BinaryWriter& w, const SqlValue& v);
BinaryResult<SqlValue> read_sql_value_record(BinaryReader& r);

// The value of key 0x14, written into a buffer sized exactly beforehand.
Bytes encode_row_group_stats(const std::vector<RowGroupStats>& stats);
BinaryResult<std::vector<RowGroupStats>> decode_row_group_stats(ByteView bytes);
// A deep copy, taken before the row-id fields are filled.
std::vector<RowGroupStats> copy_row_group_stats(const std::vector<RowGroupStats>& stats);

// ColumnarEngine "columnar engine error: {}" from a decoding failure, and from the text
// "row_id range overflow".
ExecutorError columnar_engine_error_from_decoding(const BinaryError& e);
ExecutorError row_id_range_overflow_error();

// Statistics of the row groups the segment really holds (one entry per written row group,
// also after the writer halved oversized ones), read back from the segment itself. Values map
// to BigInt, Float, Double, Boolean and Blob; floats order NaN above every number.
Result<std::vector<RowGroupStats>, ExecutorError> row_group_stats_from_segment(
    const columnar::StoredSegment& segment);

// Stores a new segment of `table_id` inside `txn`: picks the next segment id from key 0x12,
// fills the row ids (direct mode) and the statistics' row-id range, then puts keys 0x11, 0x13,
// 0x14 and the extended id list 0x12, in that order. `stats` must hold one entry per row
// group of the segment ("row group statistics length mismatch"). Returns the segment id; on a
// failure the later puts are not made.
Result<uint64_t, ExecutorError> store_columnar_segment(KvTransaction& txn, uint32_t table_id,
                                                       columnar::StoredSegment segment,
                                                       std::vector<RowGroupStats> stats,
                                                       bool direct_row_ids);

}  // namespace morvel::sql
