// The row codec: the one byte form of a list of SqlValue, stored under row keys and carried by
// spill files, result streams and columnar nested values. The layout is described in
// row_codec.cpp. The reader checks every length against the bytes that remain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/endian.h"
#include "sql/errors/storage_error.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// Limits the reader enforces; the writer refuses what the reader would refuse, so every row
// that is written can be read back.
inline constexpr uint32_t kRowMaxBytesLength = 16777216;    // Text, Blob, Json bytes
inline constexpr uint32_t kRowMaxVectorLength = 4194304;    // Vector elements
inline constexpr uint32_t kRowMaxCollectionCount = 100000;  // Array, Map, Struct entries
inline constexpr uint32_t kRowMaxDepth = 16;                // nesting depth of a column value

// The row bytes of `values`. StorageError::CorruptedData with the reader's reason when the row
// could not be read back: more than 65535 values ("row column count exceeds u16::MAX (design
// limit)"), a value beyond a reader limit, or Text / field names that are not UTF-8.
StorageResult<Bytes> encode_row(std::span<const SqlValue> values);
// encode_row into `out`, replacing what it held (its storage is reused); unspecified after an
// error.
StorageResult<void> encode_row_into(std::span<const SqlValue> values, Bytes& out);
// One non-NULL value's tag and payload as encode_row_into lays them out, appended to `out`,
// for a caller that writes the count, the NULL bitmap and the other values itself; the errors
// encode_row_into gives for that value.
StorageResult<void> append_row_value(const SqlValue& value, Bytes& out);
// append_row_value of a fixed-width value held unboxed: the tag `kind`, then `v` as its payload
// (int32_t for Integer and Date, int64_t for BigInt, Timestamp and Time, float, double, uint8_t
// 0 or 1 for Boolean).
template <FixedWidth T>
inline void append_row_fixed(SqlValueKind kind, T v, Bytes& out) {
  const size_t at = out.size();
  out.resize(at + 1 + sizeof(T));
  out[at] = static_cast<uint8_t>(kind);
  store_le<T>(out.data() + at + 1, v);
}
// append_row_value of a Text or Blob (`kind`) whose bytes are `payload`, for a writer that has
// them without a value; the caller has checked them as the codec would (length, UTF-8).
void append_row_bytes(SqlValueKind kind, ByteView payload, Bytes& out);

// Appends the payload of one non-NULL value (the caller appended the tag). Checks as
// encode_row; `depth` is the value's nesting depth (0 for a column value).
StorageResult<void> encode_value(const SqlValue& value, Bytes& out, uint32_t depth = 0);
// Appends one value (NULL allowed) as a nested value: u32 length, tag, payload.
StorageResult<void> encode_nested_value(const SqlValue& value, Bytes& out, uint32_t depth = 1);

// The values of exactly one row; StorageError::CorruptedData with a fixed reason otherwise.
StorageResult<std::vector<SqlValue>> decode_row(ByteView data);
// decode_row decoding only the columns whose `wanted` entry is non-zero (positions past its end
// are decoded too); the others are NULL. The others' bytes are walked, not checked: a row whose
// layout cannot be walked, a cut row or trailing bytes fail exactly as decode_row fails.
StorageResult<std::vector<SqlValue>> decode_row_columns(ByteView data,
                                                        std::span<const uint8_t> wanted);
// decode_row_columns into `values`, whose storage is reused from row to row; unspecified after
// an error. `modes` may also hold kColumnCheck (the column's bytes checked exactly as decoding
// would, its value left unspecified) and kColumnKeep (its bytes walked, its value left as it
// was), so a row can be read in two passes: the columns a filter reads first, checking the
// rest, and the rest only for the rows it keeps.
inline constexpr uint8_t kColumnSkip = 0;
inline constexpr uint8_t kColumnDecode = 1;
inline constexpr uint8_t kColumnCheck = 2;
inline constexpr uint8_t kColumnKeep = 3;
StorageResult<void> decode_row_columns_into(ByteView data, std::span<const uint8_t> modes,
                                            std::vector<SqlValue>& values);
// One value of tag `tag` from data[pos...]; advances `pos` past what it read.
StorageResult<SqlValue> decode_value(uint8_t tag, ByteView data, size_t& pos, uint32_t depth);
// One nested element (tag and payload, exactly) at `depth`.
StorageResult<SqlValue> decode_nested_value(ByteView element, uint32_t depth);

}  // namespace morvel::sql
