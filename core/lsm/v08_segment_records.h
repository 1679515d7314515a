// The metadata records of a columnar segment stored in the chunked V08 layout as entries of
// the key-value store, so that a reader can stream it one row group at a time: the keys of
// its four record kinds, the 32-byte header, the schema and directory decoders with their
// checksums, the consistency rules between them, and a record source that fetches each record
// through a short read-only transaction of its own. This code reads V08 segments; nothing in
// the system writes them.
//
// Keys (integers little-endian): 0x15 | table id u32 | segment id u64 | part u8, where part is
//   0 header, 1 schema, 2 directory (14 bytes), or 3 chunk followed by row group u32 and
//   column u16 (20 bytes). The older layout's single value: 0x13 | table id u32 | segment u64.
// Header (32 bytes): 0 "MVC8" | 4 u16 format version 8 | 6 u64 row count | 14 u16 column
//   count | 16 u32 row group count | 20 u32 schema checksum | 24 u32 directory checksum |
//   28 u32 CRC-32 of bytes 0..27.
// Schema: u64 column count, per column: u64 name length + UTF-8 name | u32 logical type (0
//   Int64, 1 Float32, 2 Float64, 3 Bool, 4 Binary, 5 Fixed + u16 width) | u8 nullable 0/1 |
//   optional u32 attribute (u8 flag 0/1, then the u32); then u32 CRC-32 of all bytes before.
// Directory: u64 row group count, per group: u64 row start | u64 row count | u64 encoded bytes
//   | u64 decoded bytes | u64 arrow upper bound | u64 chunk count, per chunk: u16 column index
//   | u32 encoding (0..9) | u32 compression (0 none, 1 LZ4, 2 zstd + u32 level) | u64 encoded
//   length | u64 decoded length | u32 CRC-32 of the chunk value; then u32 CRC-32 of all bytes
//   before.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "core/core_error.h"
#include "core/kv/kv_store.h"

namespace morvel {

template <class T>
using ColumnarResult = Result<T, ColumnarError>;

inline constexpr size_t kV08HeaderSize = 32;

Bytes v08_header_key(uint32_t table_id, uint64_t segment_id);
Bytes v08_schema_key(uint32_t table_id, uint64_t segment_id);
Bytes v08_directory_key(uint32_t table_id, uint64_t segment_id);
Bytes v08_chunk_key(uint32_t table_id, uint64_t segment_id, uint32_t row_group, uint16_t column);
Bytes legacy_v2_segment_key(uint32_t table_id, uint64_t segment_id);

struct StreamingSegmentHeaderV08 {
  std::array<uint8_t, 4> magic{'M', 'V', 'C', '8'};
  uint16_t format_version = 8;
  uint64_t row_count = 0;
  uint16_t column_count = 0;
  uint32_t row_group_count = 0;
  uint32_t schema_checksum = 0;
  uint32_t directory_checksum = 0;
  uint32_t header_checksum = 0;

  // The 32 bytes, with the checksum computed over the first 28.
  Bytes encode() const;
};

enum class ColumnLogicalKind : uint32_t { Int64, Float32, Float64, Bool, Binary, Fixed };
struct ColumnLogicalType {
  ColumnLogicalKind kind = ColumnLogicalKind::Int64;
  uint16_t fixed_width = 0;  // Fixed only
  bool operator==(const ColumnLogicalType&) const = default;
};

struct V08ColumnSchema {
  std::string name;
  ColumnLogicalType logical_type;
  bool nullable = false;
  std::optional<uint32_t> column_attribute;
  bool operator==(const V08ColumnSchema&) const = default;
};

struct V08Schema {
  std::vector<V08ColumnSchema> columns;
  uint32_t checksum = 0;  // as stored
};

enum class V08CompressionKind : uint32_t { None, Lz4, Zstd };
struct V08ChunkEntry {
  uint16_t column_index = 0;
  uint32_t encoding = 0;
  V08CompressionKind compression = V08CompressionKind::None;
  uint32_t zstd_level = 0;
  uint64_t encoded_len = 0;
  uint64_t decoded_len = 0;
  uint32_t checksum = 0;
};

struct V08RowGroup {
  uint64_t row_start = 0;
  uint64_t row_count = 0;
  uint64_t encoded_bytes = 0;
  uint64_t decoded_bytes = 0;
  uint64_t arrow_upper_bound = 0;
  std::vector<V08ChunkEntry> chunks;
};

struct V08Directory {
  std::vector<V08RowGroup> row_groups;
  uint32_t checksum = 0;  // as stored
};

enum class V08SegmentLayout : uint8_t { V08 = 0, LegacyV2 = 1, Missing = 2 };

// Which layout a segment is stored in: the V08 header key, else the older key, else neither.
ColumnarResult<V08SegmentLayout> probe_v08_segment_layout(const KvStore& store, uint32_t table_id,
                                                          uint64_t segment_id);
// One record's value through its own read-only transaction; NotFound when absent.
ColumnarResult<Bytes> read_v08_record(const KvStore& store, ByteView key);

// The store-backed source of a segment's records; each read sees the committed state at its
// own start (the four reads are not one snapshot).
class V08RecordSource {
 public:
  explicit V08RecordSource(KvStore store) : store_(std::move(store)) {}
  ColumnarResult<Bytes> read_v08_part0(uint32_t table_id, uint64_t segment_id) const;
  ColumnarResult<Bytes> read_v08_part1(uint32_t table_id, uint64_t segment_id) const;
  ColumnarResult<Bytes> read_v08_part2(uint32_t table_id, uint64_t segment_id) const;
  ColumnarResult<Bytes> read_v08_part3(uint32_t table_id, uint64_t segment_id, uint32_t row_group,
                                       uint16_t column) const;

 private:
  KvStore store_;
};

// InvalidFormat "V08 {record} exceeds metadata limit" when `length` > `limit`.
ColumnarResult<void> check_v08_metadata_limit(std::string_view record, uint64_t length,
                                              uint64_t limit);
// The header rules in order: limit, size, checksum, magic, version, columns, row groups.
ColumnarResult<StreamingSegmentHeaderV08> decode_v08_header(ByteView record, uint64_t limit);
// InvalidFormat "invalid V08 schema: …" for a decoding failure; ChecksumMismatch when the
// stored checksum is not that of the bytes before it.
ColumnarResult<V08Schema> decode_v08_schema(ByteView record);
ColumnarResult<V08Directory> decode_v08_directory(ByteView record);
// The consistency rules between header, schema and directory; the first broken one.
ColumnarResult<void> validate_v08_directory(const StreamingSegmentHeaderV08& header,
                                            uint64_t schema_column_count,
                                            const V08Directory& directory);

ColumnarError v08_compression_unavailable(const FormatError& e);
ColumnarError v08_chunk_decompression_failed(const FormatError& e);

}  // namespace morvel
