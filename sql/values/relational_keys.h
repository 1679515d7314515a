// Keys of relational data: rows (0x01), secondary-index entries (0x02) and row-id counters
// (0x04), and the order-preserving encoding of SQL values inside index keys. Pure byte builders;
// the byte layouts are described in relational_keys.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "common/bytes.h"
#include "common/endian.h"
#include "sql/errors/storage_error.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// Row keys are core's canonical RowKey (core/kv/row_key.h, space 0x01, 13 bytes).
inline constexpr uint8_t kIndexKeyTag = 0x02;
inline constexpr uint8_t kRowIdCounterTag = 0x04;

// 0x01, table id (u32 BE), row id (u64 BE): the 13-byte canonical row key (RowKey).
Bytes encode_row_key(uint32_t table_id, uint64_t row_id);
// 0x01, table id (u32 BE).
Bytes row_key_prefix(uint32_t table_id);
// (table id, row id) by core's decoder; StorageError::InvalidKeyFormat unless 13 bytes starting
// with 0x01.
StorageResult<std::pair<uint32_t, uint64_t>> decode_row_key(ByteView key);
// 0x04, table id (u32 BE).
Bytes row_id_counter_key(uint32_t table_id);
// row_id_counter_key's bytes in an array, for a key built on the stack (one per INSERT).
inline std::array<uint8_t, 5> row_id_counter_key_array(uint32_t table_id) {
  std::array<uint8_t, 5> key;
  key[0] = kRowIdCounterTag;
  store_be<uint32_t>(key.data() + 1, table_id);
  return key;
}
// 0x02, index id (u32 BE).
Bytes index_key_prefix(uint32_t index_id);
// Appends index_key_prefix's bytes to `out`, for a buffer the caller reuses.
void append_index_key_prefix(uint32_t index_id, Bytes& out);

// Appends tag and order-preserving body of one value. StorageError::TypeMismatch
// ("indexable scalar type", variant name) for Vector, Interval, Decimal, Json, Array, Map and
// Struct; nothing is appended then.
StorageResult<void> encode_index_value(const SqlValue& value, Bytes& out);
// The most bytes write_fixed_index_value writes.
inline constexpr size_t kFixedIndexValueMax = 9;
// Writes encode_index_value's bytes of a fixed-width value (every indexable kind but Text and
// Blob) at `at`, which has room for kFixedIndexValueMax bytes, and returns their count; 0, and
// nothing written, for any other kind.
size_t write_fixed_index_value(const SqlValue& value, uint8_t* at);

// 0x02, index id, encoded value, row id (u64 BE).
StorageResult<Bytes> encode_index_key(uint32_t index_id, const SqlValue& value, uint64_t row_id);
// 0x02, index id, encoded value: the probe prefix of an equality lookup.
StorageResult<Bytes> encode_index_key_prefix(uint32_t index_id, const SqlValue& value);
// Appends encode_index_key_prefix's bytes to `out`; on failure `out` is left as it was.
StorageResult<void> append_index_key_prefix(uint32_t index_id, const SqlValue& value, Bytes& out);
// The same over several values in index column order; the first value that cannot be encoded
// fails the whole key.
StorageResult<Bytes> encode_composite_index_key(uint32_t index_id, std::span<const SqlValue> values,
                                                uint64_t row_id);
StorageResult<Bytes> encode_composite_index_key_prefix(uint32_t index_id,
                                                       std::span<const SqlValue> values);

}  // namespace morvel::sql
