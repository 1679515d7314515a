#include "sql/storage/index_storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "core/kv/range_keys.h"
#include "sql/storage/range_changes.h"
#include "sql/values/relational_keys.h"
#include "sql/values/row_codec.h"

namespace morvel::sql {
namespace {

using K = SqlValueKind;

// Equality of two indexable values as the index tells them apart: same variant and same payload,
// floating-point values by bit pattern (the keys keep -0.0, +0.0 and every NaN apart).
bool same_index_value(const SqlValue& a, const SqlValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Null:
      return true;
    case K::Integer:
      return a.get<K::Integer>() == b.get<K::Integer>();
    case K::Date:
      return a.get<K::Date>() == b.get<K::Date>();
    case K::BigInt:
      return a.get<K::BigInt>() == b.get<K::BigInt>();
    case K::Timestamp:
      return a.get<K::Timestamp>() == b.get<K::Timestamp>();
    case K::Time:
      return a.get<K::Time>() == b.get<K::Time>();
    case K::Float: {
      const float x = a.get<K::Float>(), y = b.get<K::Float>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case K::Double: {
      const double x = a.get<K::Double>(), y = b.get<K::Double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case K::Text:
      return a.get<K::Text>() == b.get<K::Text>();
    case K::Blob:
      return a.get<K::Blob>() == b.get<K::Blob>();
    case K::Boolean:
      return a.get<K::Boolean>() == b.get<K::Boolean>();
    default:
      return false;  // not indexable; encoding refused it already
  }
}

}  // namespace

bool same_index_values(std::span<const SqlValue> a, std::span<const SqlValue> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!same_index_value(a[i], b[i])) return false;
  }
  return true;
}

StorageResult<std::vector<SqlValue>> index_key_values(std::span<const uint64_t> positions,
                                                      std::span<const SqlValue> values) {
  uint64_t largest = 0;
  for (uint64_t p : positions) largest = std::max(largest, p);
  if (largest >= values.size()) {
    return unexpected(StorageError::TypeMismatch{fmt::format("row with >= {} columns", largest + 1),
                                                 fmt::format("{} columns", values.size())});
  }
  std::vector<SqlValue> out;
  out.reserve(positions.size());
  for (uint64_t p : positions) out.push_back(values[p]);
  return out;
}

StorageResult<Bytes> IndexStorage::probe_prefix(std::span<const SqlValue> values) const {
  if (values.size() == 1) return encode_index_key_prefix(index_id_, values[0]);
  return encode_composite_index_key_prefix(index_id_, values);
}

StorageResult<void> IndexStorage::note_candidate(ByteView key, size_t prefix_size,
                                                 std::vector<uint64_t>& ids) {
  if (key.size() < 13 || key[0] != kIndexKeyTag || load_be<uint32_t>(key.data() + 1) != index_id_) {
    return unexpected(StorageError::InvalidKeyFormat{});
  }
  // Keys of another length encode other values that merely share leading bytes with the
  // probe (the key of 'a' lies under the probe of 'a\0', the key of 'a\0' under that of
  // 'a'); equal values always give the same encoding.
  if (key.size() == prefix_size + 8) ids.push_back(load_be<uint64_t>(key.data() + key.size() - 8));
  return {};
}

StorageResult<std::vector<uint64_t>> IndexStorage::candidates(ByteView prefix) {
  std::vector<uint64_t> ids;
  // Read as the store streams it; an index prefix starts with its tag, so the range has an end.
  const Bytes end = prefix_successor(prefix);
  KvScanIterator scan = MORVEL_TRY(txn_->scan_range_streaming(prefix, end));
  while (const auto pair = scan.next_view()) {
    MORVEL_TRY_VOID(note_candidate(pair->first, prefix.size(), ids));
  }
  MORVEL_TRY_VOID(scan.status());  // a streamed scan that stopped on a read failure
  return ids;
}

// A unique index holds at most one entry of a value (two while a row is rewritten under a new
// id), so the probe usually finds one key or none under its prefix.
StorageResult<std::vector<uint64_t>> IndexStorage::unique_candidates(ByteView prefix) {
  std::vector<uint64_t> ids;
  StorageResult<void> noted;
  MORVEL_TRY_VOID(visit_range_keys(*txn_, prefix, prefix_successor(prefix), [&](ByteView key) {
    noted = note_candidate(key, prefix.size(), ids);
    return noted.has_value();
  }));
  MORVEL_TRY_VOID(std::move(noted));
  return ids;
}

StorageResult<bool> IndexStorage::row_matches(uint64_t row_id, std::span<const SqlValue> values) {
  const std::optional<Bytes> row = MORVEL_TRY(txn_->get(encode_row_key(table_id_, row_id)));
  // An entry without its row cannot be told apart by value; it counts as a match, as the
  // entry alone would.
  if (!row) return true;
  const std::vector<SqlValue> stored = MORVEL_TRY(decode_row(*row));
  const std::vector<SqlValue> indexed = MORVEL_TRY(index_key_values(column_indices_, stored));
  return same_index_values(indexed, values);
}

StorageResult<void> IndexStorage::insert(std::span<const SqlValue> row_values, uint64_t row_id) {
  const std::vector<SqlValue> values = MORVEL_TRY(index_key_values(column_indices_, row_values));
  Bytes key = values.size() == 1
                  ? MORVEL_TRY(encode_index_key(index_id_, values[0], row_id))
                  : MORVEL_TRY(encode_composite_index_key(index_id_, values, row_id));
  // The probe of a unique index reads every entry of the key, this row's included.
  bool known_absent = false;
  if (unique_) {
    // The probe prefix is the entry key without its row id.
    const ByteView prefix = ByteView(key).first(key.size() - 8);
    const std::vector<uint64_t> ids = MORVEL_TRY(unique_candidates(prefix));
    known_absent = true;
    for (uint64_t other : ids) {
      if (other == row_id) {
        known_absent = false;
        continue;
      }
      if (MORVEL_TRY(row_matches(other, values))) {
        return unexpected(StorageError::UniqueViolation{index_id_});
      }
    }
  }
  if (unique_) {
    // Entries of one value differ by row id, so two transactions inserting the value would
    // write different keys and never meet. Both also write a tombstone under the value's probe
    // key (which never holds a value), so the second to commit meets the first.
    const ByteView prefix = ByteView(key).first(key.size() - 8);
    MORVEL_TRY_VOID(txn_->delete_key(Bytes(prefix.begin(), prefix.end())));
  }
  if (changes_ && known_absent) {
    MORVEL_TRY_VOID(changes_->note_before(key, std::nullopt));
  } else if (changes_) {
    MORVEL_TRY_VOID(changes_->note_write(*txn_, key));
  }
  MORVEL_TRY_VOID(txn_->put(std::move(key), Bytes{}));
  return {};
}

StorageResult<Bytes> IndexStorage::entry_key(std::span<const SqlValue> row_values,
                                             uint64_t row_id) const {
  const std::vector<SqlValue> values = MORVEL_TRY(index_key_values(column_indices_, row_values));
  if (values.size() == 1) return encode_index_key(index_id_, values[0], row_id);
  return encode_composite_index_key(index_id_, values, row_id);
}

StorageResult<void> IndexStorage::remove(std::span<const SqlValue> row_values, uint64_t row_id) {
  return remove_entry(row_values, row_id, false);
}

StorageResult<void> IndexStorage::remove_entry_of_read_row(std::span<const SqlValue> row_values,
                                                           uint64_t row_id) {
  return remove_entry(row_values, row_id, true);
}

StorageResult<void> IndexStorage::remove_entry(std::span<const SqlValue> row_values,
                                               uint64_t row_id, bool known_present) {
  const std::vector<SqlValue> values = MORVEL_TRY(index_key_values(column_indices_, row_values));
  StorageResult<Bytes> key = values.size() == 1
                                 ? encode_index_key(index_id_, values[0], row_id)
                                 : encode_composite_index_key(index_id_, values, row_id);
  if (!key) return unexpected(std::move(key.error()));
  if (changes_ && known_present) {
    MORVEL_TRY_VOID(changes_->note_before(*key, Bytes{}));
  } else if (changes_) {
    MORVEL_TRY_VOID(changes_->note_write(*txn_, *key));
  }
  MORVEL_TRY_VOID(txn_->delete_key(std::move(*key)));
  return {};
}

StorageResult<std::vector<uint64_t>> IndexStorage::find_equal(std::span<const SqlValue> values) {
  const Bytes prefix = MORVEL_TRY(probe_prefix(values));
  std::vector<uint64_t> ids = MORVEL_TRY(candidates(prefix));
  std::vector<uint64_t> out;
  out.reserve(ids.size());
  for (uint64_t id : ids) {
    if (MORVEL_TRY(row_matches(id, values))) out.push_back(id);
  }
  return out;
}

}  // namespace morvel::sql
