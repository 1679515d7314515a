#include "sql/storage/index_storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/endian.h"
#include "core/kv/range_keys.h"
#include "sql/storage/range_changes.h"
#include "sql/storage/table_storage.h"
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

StorageResult<void> append_entry_key(uint32_t index_id, std::span<const uint64_t> positions,
                                     std::span<const SqlValue> values, uint64_t row_id,
                                     Bytes& out) {
  for (uint64_t p : positions) {
    // Too few columns: index_key_values's error.
    if (p >= values.size()) return unexpected(index_key_values(positions, values).error());
  }
  // A key of a few fixed-width values (integers, dates, floats: most indexes) is laid out here
  // and appended at once, which costs less than growing the buffer a part at a time.
  constexpr size_t kFixedColumns = 4;
  if (positions.size() <= kFixedColumns) {
    std::array<uint8_t, 5 + kFixedColumns * kFixedIndexValueMax + 8> key;
    key[0] = kIndexKeyTag;
    store_be<uint32_t>(key.data() + 1, index_id);
    size_t n = 5;
    bool fixed = true;
    for (uint64_t p : positions) {
      const size_t width = write_fixed_index_value(values[p], key.data() + n);
      fixed = width != 0;
      if (!fixed) break;
      n += width;
    }
    if (fixed) {
      store_be<uint64_t>(key.data() + n, row_id);
      out.insert(out.end(), key.data(), key.data() + n + 8);
      return {};
    }
  }
  const size_t at = out.size();
  append_index_key_prefix(index_id, out);
  for (uint64_t p : positions) {
    if (auto done = encode_index_value(values[p], out); !done) {
      out.resize(at);
      return done;
    }
  }
  append_be<uint64_t>(out, row_id);
  return {};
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
StorageResult<std::vector<uint64_t>> IndexStorage::unique_candidates(
    ByteView prefix, const OwnedTransaction::RangeClaim* claim, bool& claimed) {
  std::vector<uint64_t> ids;
  StorageResult<void> noted;
  Bytes& end = thread_write_buffers().probe_end;
  prefix_successor_into(prefix, end);
  MORVEL_TRY_VOID(visit_range_keys_or_claim(*txn_, prefix, end, claim, claimed, [&](ByteView key) {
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
  // One column's value is read where it lies; several are gathered.
  std::vector<SqlValue> gathered;
  std::span<const SqlValue> values;
  if (column_indices_.size() == 1 && column_indices_[0] < row_values.size()) {
    values = row_values.subspan(column_indices_[0], 1);
  } else {
    gathered = MORVEL_TRY(index_key_values(column_indices_, row_values));
    values = gathered;
  }
  Bytes& key = thread_write_buffers().index_key;
  if (values.size() == 1) {
    key.clear();
    MORVEL_TRY_VOID(append_index_key_prefix(index_id_, values[0], key));
    append_be<uint64_t>(key, row_id);
  } else {
    key = MORVEL_TRY(encode_composite_index_key(index_id_, values, row_id));
  }
  // The probe of a unique index reads every entry of the key, this row's included.
  bool known_absent = false;
  if (unique_) {
    // The probe prefix is the entry key without its row id.
    const ByteView prefix = ByteView(key).first(key.size() - 8);
    // A probe that meets no key makes write_entry's writes in the same step.
    auto note = [&]() -> CoreResult<void> {
      if (changes_) return changes_->note_before(key, std::nullopt);
      return {};
    };
    const OwnedTransaction::RangeClaim claim{prefix, key, ByteView(), &note, [](void* fn) {
                                               return (*static_cast<decltype(note)*>(fn))();
                                             }};
    bool claimed = false;
    const std::vector<uint64_t> ids = MORVEL_TRY(unique_candidates(prefix, &claim, claimed));
    if (claimed) return {};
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
  return write_entry(key, known_absent);
}

StorageResult<void> IndexStorage::write_entry(ByteView key, bool known_absent) {
  if (unique_) {
    // Entries of one value differ by row id, so two transactions inserting the value would
    // write different keys and never meet. Both also write a tombstone under the value's probe
    // key (which never holds a value), so the second to commit meets the first.
    const ByteView prefix = ByteView(key).first(key.size() - 8);
    MORVEL_TRY_VOID(txn_->delete_key_view(prefix));
  }
  if (changes_ && known_absent) {
    MORVEL_TRY_VOID(changes_->note_before(key, std::nullopt));
  } else if (changes_) {
    MORVEL_TRY_VOID(changes_->note_write(*txn_, key));
  }
  MORVEL_TRY_VOID(txn_->put_view(key, ByteView()));
  return {};
}

namespace {

// Marks the rows whose probe range [prefix, its successor) meets another row's: one prefix is
// the other's, equal ones included. Sorted, the prefixes that start another lie just before
// it, as a chain of which only the nearest needs comparing.
void mark_overlapping_probes(std::span<const ByteView> prefixes, std::vector<uint8_t>& overlaps) {
  std::vector<uint32_t> order(prefixes.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto less = [&](uint32_t a, uint32_t b) {
    return compare_bytes(prefixes[a], prefixes[b]) < 0;
  };
  if (!std::is_sorted(order.begin(), order.end(), less)) {
    std::sort(order.begin(), order.end(), less);
  }
  overlaps.assign(prefixes.size(), 0);
  std::vector<uint32_t> chain;
  for (uint32_t i : order) {
    const ByteView p = prefixes[i];
    while (!chain.empty()) {
      const ByteView top = prefixes[chain.back()];
      if (top.size() <= p.size() && bytes_equal(top, p.first(top.size()))) break;
      chain.pop_back();
    }
    if (!chain.empty()) overlaps[i] = overlaps[chain.back()] = 1;
    chain.push_back(i);
  }
}

}  // namespace

StorageResult<void> IndexStorage::insert_rows(std::span<const IndexedRow> rows) {
  if (!unique_ || rows.size() < 2) {
    for (const IndexedRow& row : rows) MORVEL_TRY_VOID(insert(row.values, row.row_id));
    return {};
  }
  // Every key, up to the first that cannot be made (insert meets that error at its turn).
  Bytes keys, ends;
  std::vector<size_t> key_at, end_at;
  key_at.reserve(rows.size() + 1);
  end_at.reserve(rows.size() + 1);
  key_at.push_back(0);
  end_at.push_back(0);
  size_t made = 0;
  for (; made < rows.size(); ++made) {
    if (!append_entry_key(index_id_, column_indices_, rows[made].values, rows[made].row_id, keys)) {
      break;
    }
    key_at.push_back(keys.size());
    // The probe's end: the prefix (the key less its row id) with its last byte below 0xFF
    // raised and the bytes after it dropped; an index prefix starts with its tag, so one is.
    const size_t prefix_size = keys.size() - key_at[made] - 8;
    ends.insert(ends.end(), keys.begin() + key_at[made], keys.begin() + key_at[made] + prefix_size);
    while (ends.back() == 0xFF) ends.pop_back();
    ++ends.back();
    end_at.push_back(ends.size());
  }
  const auto key_of = [&](size_t i) {
    return ByteView(keys.data() + key_at[i], key_at[i + 1] - key_at[i]);
  };
  std::vector<ByteView> prefixes(made);
  std::vector<KeyRange> probes(made);
  for (size_t i = 0; i < made; ++i) {
    prefixes[i] = key_of(i).first(key_of(i).size() - 8);
    probes[i] = KeyRange{prefixes[i], ByteView(ends.data() + end_at[i], end_at[i + 1] - end_at[i])};
  }
  std::vector<uint8_t> own_path;
  mark_overlapping_probes(prefixes, own_path);
  for (size_t i = 0; i < rows.size();) {
    if (i >= made || own_path[i]) {
      MORVEL_TRY_VOID(insert(rows[i].values, rows[i].row_id));
      ++i;
      continue;
    }
    size_t run = i;
    while (run < made && !own_path[run]) ++run;
    // The probes of a run meet no other row's entry, so they may all come before its writes.
    const size_t found =
        i + MORVEL_TRY(txn_->first_range_with_key(std::span(probes).subspan(i, run - i)));
    for (; i < found; ++i) {
      const ByteView key = key_of(i);
      MORVEL_TRY_VOID(write_entry(key, true));
    }
    if (i < run) {
      MORVEL_TRY_VOID(insert(rows[i].values, rows[i].row_id));
      ++i;
    }
  }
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
