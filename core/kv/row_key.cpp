/*
 * Builds row keys as owned byte strings, words the range errors, and checks a range's bounds by
 * decoding both ends.
 */
#include "core/kv/row_key.h"

#include "common/endian.h"

namespace morvel {

Bytes RowKey::encode(uint32_t table_id, uint64_t row_id) {
  Bytes key(kSize);
  encode_into(table_id, row_id, std::span<uint8_t, kSize>(key.data(), kSize));
  return key;
}

std::string message(RowKeyRangeError e) {
  switch (e) {
    case RowKeyRangeError::InvalidEncoding:
      return "invalid canonical primary row-key encoding";
    case RowKeyRangeError::EmptyRange:
      return "row-key range bounds are not a non-empty half-open interval";
    case RowKeyRangeError::MixedTables:
      return "row-key range bounds refer to different tables";
  }
  // Reached only when `e` holds a value outside the enumerators, since the switch has no default.
  return "invalid canonical primary row-key encoding";
}

Result<void, RowKeyRangeError> check_row_key_range(ByteView start, ByteView end) {
  auto s = decode_row_key(start);
  if (!s) return unexpected(s.error());
  auto e = decode_row_key(end);
  if (!e) return unexpected(e.error());
  // Tables are compared before rows: (table 1, row 9) to (table 2, row 3) is MixedTables, although
  // its bytes ascend.
  if (s->table_id != e->table_id) return unexpected(RowKeyRangeError::MixedTables);
  if (s->row_id >= e->row_id) return unexpected(RowKeyRangeError::EmptyRange);
  return {};
}

}  // namespace morvel
