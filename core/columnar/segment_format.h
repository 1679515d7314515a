// The records of a columnar segment (format version 2, magic "MVCS"): the fixed header, the
// schema fields, the footer's row-group, chunk and column entries, and their Binary-records
// codecs. The segment writer produces them and the segment reader checks and reads them; the
// byte layout of the whole segment is described in segment_writer.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/binary_records.h"
#include "core/columnar/column_data.h"
#include "core/encoding_kind.h"

namespace morvel::columnar {

inline constexpr std::array<uint8_t, 4> kSegmentMagic = {'M', 'V', 'C', 'S'};
inline constexpr uint16_t kSegmentVersion = 2;
inline constexpr size_t kSegmentHeaderSize = 24;

// 0 and 1: only the footer is checksummed; 2: also every chunk.
enum class ChecksumScope : uint8_t { Footer0 = 0, Footer = 1, Chunks = 2 };

// Block compression of a column's chunks: None, Lz4 (never accepted here) or Zstd{level}.
struct ColumnCompression {
  enum class Kind : uint8_t { None = 0, Lz4 = 1, Zstd = 2 };
  Kind kind = Kind::None;
  int32_t level = 0;  // Zstd only

  static ColumnCompression none() { return {Kind::None, 0}; }
  static ColumnCompression zstd(int32_t level) { return {Kind::Zstd, level}; }
  friend bool operator==(const ColumnCompression&, const ColumnCompression&) = default;
};

struct SegmentHeader {
  std::array<uint8_t, 4> magic = kSegmentMagic;
  uint16_t version = kSegmentVersion;
  uint16_t column_count = 0;
  uint64_t row_count = 0;
  uint32_t row_group_size = 0;
  ChecksumScope checksum_scope = ChecksumScope::Footer;
  ColumnCompression compression;
  std::array<uint8_t, 2> reserved{};
  friend bool operator==(const SegmentHeader&, const SegmentHeader&) = default;
};

// One column of a schema (also the columns of a ColumnarBatch).
struct SegmentField {
  std::string name;
  LogicalType logical_type;
  bool nullable = false;
  std::optional<uint32_t> fixed_len;  // carried for the producer, never interpreted
  friend bool operator==(const SegmentField&, const SegmentField&) = default;
};

struct ChunkEntry {
  uint16_t column = 0;
  uint64_t offset = 0;  // relative to the row group's data_offset
  uint64_t stored_length = 0;
  uint64_t encoded_length = 0;
  std::optional<uint32_t> checksum;
  friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
};

struct RowGroupEntry {
  uint64_t first_row = 0;
  uint64_t row_count = 0;
  uint64_t data_offset = 0;
  uint64_t data_length = 0;
  std::vector<ChunkEntry> chunks;
  std::optional<uint32_t> checksum;
  friend bool operator==(const RowGroupEntry&, const RowGroupEntry&) = default;
};

struct ColumnEntry {
  uint16_t column = 0;
  LogicalType logical_type;
  EncodingKind encoding = EncodingKind::Plain;
  ColumnCompression compression;
  bool nullable = false;
  std::optional<uint32_t> fixed_len;
  std::optional<uint64_t> dictionary_offset;
  uint64_t first_chunk_offset = 0;
  uint64_t stored_bytes = 0;
  friend bool operator==(const ColumnEntry&, const ColumnEntry&) = default;
};

struct SegmentFooter {
  std::vector<RowGroupEntry> row_groups;
  std::vector<ColumnEntry> columns;
};

// The values of some columns of one row group, or a writer's input batch.
struct ColumnarBatch {
  std::vector<SegmentField> schema;
  std::vector<ColumnData> columns;
  std::vector<std::optional<NullBitmap>> null_bitmaps;  // at most one per column
};

// The 24 fixed header bytes.
void append_segment_header(Bytes& out, const SegmentHeader& h);

// Binary-records codecs. Readers never reserve from a stored count beyond what the bytes left
// can hold.
void write_logical_type(BinaryWriter& w, LogicalType t);
BinaryResult<LogicalType> read_logical_type(BinaryReader& r);
void write_compression(BinaryWriter& w, ColumnCompression c);
BinaryResult<ColumnCompression> read_compression(BinaryReader& r);
void write_segment_fields(BinaryWriter& w, const std::vector<SegmentField>& fields);
BinaryResult<std::vector<SegmentField>> read_segment_fields(BinaryReader& r);
Bytes encode_segment_footer(const SegmentFooter& footer);
BinaryResult<SegmentFooter> decode_segment_footer(ByteView bytes);

}  // namespace morvel::columnar
