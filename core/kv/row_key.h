// The canonical primary row key under which a table's rows are stored, and the error of
// row-key range checks. Big-endian integers make key order equal (table id, row id) order,
// so one table's rows form one contiguous key range.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/bytes.h"
#include "common/endian.h"
#include "common/result.h"

namespace morvel {

// Stored layout (13 bytes):
//   offset 0, 1 byte:  0x01, the row key space
//   offset 1, 4 bytes: table id, u32 big-endian
//   offset 5, 8 bytes: row id, u64 big-endian
struct RowKey {
  static constexpr uint8_t kSpace = 0x01;
  static constexpr size_t kSize = 13;
  // The space tag and the table id: the opening every row key of one table shares.
  static constexpr size_t kTablePrefixSize = 5;

  uint32_t table_id = 0;
  uint64_t row_id = 0;

  // A row key held without an allocation, for paths that build one per row.
  using Buffer = std::array<uint8_t, kSize>;

  // Writes the key into `out`. Inline: the point paths build one per statement.
  static void encode_into(uint32_t table_id, uint64_t row_id, std::span<uint8_t, kSize> out) {
    out[0] = kSpace;
    store_be<uint32_t>(out.data() + 1, table_id);
    store_be<uint64_t>(out.data() + 5, row_id);
  }
  static Bytes encode(uint32_t table_id, uint64_t row_id);
};

enum class RowKeyRangeError : uint8_t { InvalidEncoding = 0, EmptyRange = 1, MixedTables = 2 };

// The display text of a RowKeyRangeError.
std::string message(RowKeyRangeError e);

// Decodes a canonical row key; InvalidEncoding unless it is 0x01 followed by 12 bytes. Inline:
// every key of a row scan passes through it.
inline Result<RowKey, RowKeyRangeError> decode_row_key(ByteView key) {
  if (key.size() != RowKey::kSize || key[0] != RowKey::kSpace) {
    return unexpected(RowKeyRangeError::InvalidEncoding);
  }
  return RowKey{load_be<uint32_t>(key.data() + 1), load_be<uint64_t>(key.data() + 5)};
}

// The table id of a row key's table opening (its first kTablePrefixSize bytes); none for
// bytes of another length or space.
inline std::optional<uint32_t> decode_row_key_table(ByteView prefix) {
  if (prefix.size() != RowKey::kTablePrefixSize || prefix[0] != RowKey::kSpace) {
    return std::nullopt;
  }
  return load_be<uint32_t>(prefix.data() + 1);
}

// Checks row-key bounds [start, end): both canonical (InvalidEncoding), of one table
// (MixedTables) and start < end (EmptyRange).
Result<void, RowKeyRangeError> check_row_key_range(ByteView start, ByteView end);

}  // namespace morvel
