// The in-memory form of one column chunk: its logical type, its values and its null bitmap.
// Every column encoding turns these into chunk bytes and back; the segment writer and reader
// move them between batches and segments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "core/columnar/byte_string_values.h"
#include "core/core_error.h"

namespace morvel::columnar {

template <class T>
using ColumnarResult = Result<T, ColumnarError>;

// A columnar column's type. Tags are stored (u16 in memory, a u32 variant index in records).
enum class LogicalTypeTag : uint16_t {
  Int64 = 0,
  Float32 = 1,
  Float64 = 2,
  Bool = 3,
  Binary = 4,
  Fixed = 5,
};
inline constexpr uint32_t kLogicalTypeCount = 6;

struct LogicalType {
  LogicalTypeTag tag = LogicalTypeTag::Int64;
  uint16_t fixed_len = 0;  // only meaningful for Fixed

  static LogicalType int64() { return {LogicalTypeTag::Int64, 0}; }
  static LogicalType float32() { return {LogicalTypeTag::Float32, 0}; }
  static LogicalType float64() { return {LogicalTypeTag::Float64, 0}; }
  static LogicalType boolean() { return {LogicalTypeTag::Bool, 0}; }
  static LogicalType binary() { return {LogicalTypeTag::Binary, 0}; }
  static LogicalType fixed(uint16_t len) { return {LogicalTypeTag::Fixed, len}; }

  friend bool operator==(const LogicalType& a, const LogicalType& b) {
    return a.tag == b.tag && (a.tag != LogicalTypeTag::Fixed || a.fixed_len == b.fixed_len);
  }
};

// Values of the six variants; the alternative's index equals the logical type's tag. Every row
// has a slot, NULL rows included. Bool slots hold 0 or 1. Byte strings are held in Arrow's
// layouts (byte_string_values.h).
using Int64Values = std::vector<int64_t>;
using Float32Values = std::vector<float>;
using Float64Values = std::vector<double>;
using BoolValues = std::vector<uint8_t>;
using ColumnData =
    std::variant<Int64Values, Float32Values, Float64Values, BoolValues, BinaryValues, FixedValues>;

// The logical type a ColumnData variant belongs to.
LogicalType logical_type_of(const ColumnData& data);
// Number of rows (slots) in the column.
size_t column_size(const ColumnData& data);
// An empty column of the logical type.
ColumnData empty_column(LogicalType type);
// Rows [begin, end) of the column as a new column (same variant).
ColumnData slice_column(const ColumnData& data, size_t begin, size_t end);

// Validity of a chunk's rows: bit i (LSB first) set = row i holds a value. Exactly
// ceil(bit_count / 8) bytes; bits beyond bit_count are 0.
struct NullBitmap {
  Bytes bytes;
  uint64_t bit_count = 0;

  bool is_valid(uint64_t row) const {
    // A bitmap shorter than its bit count (from a producer) reads as NULL past its bytes.
    return row < bit_count && (row >> 3) < bytes.size() &&
           ((bytes[row >> 3] >> (row & 7)) & 1) != 0;
  }
  // bit_count minus the set bits.
  uint64_t null_count() const;
  friend bool operator==(const NullBitmap&, const NullBitmap&) = default;
};

// A decoder's result: the values and the bitmap as stored (absent when the chunk has none).
struct DecodedColumn {
  ColumnData data;
  std::optional<NullBitmap> nulls;
};

// The bitmap of `flags` (true = the row holds a value).
NullBitmap null_bitmap_from_bools(std::span<const bool> flags);

// Rows [begin, end) of a bitmap; rows beyond its bit count read as NULL.
NullBitmap slice_null_bitmap(const NullBitmap& bitmap, uint64_t begin, uint64_t end);

// Reads a bitmap block (u32 bit count, then the bitmap bytes) at the start of `in` and
// reports how many bytes it occupied. "bitmap header too short", "bitmap data truncated".
struct BitmapBlock {
  NullBitmap bitmap;
  size_t size = 0;
};
ColumnarResult<BitmapBlock> decode_null_bitmap(ByteView in);

// Appends a bitmap block.
void append_null_bitmap_block(Bytes& out, const NullBitmap& bitmap);

// The failure every encoder and decoder reports: InvalidFormat carrying `message`.
inline ColumnarError columnar_format_error(std::string message) {
  return ColumnarError::InvalidFormat{std::move(message)};
}

}  // namespace morvel::columnar
