#include "sql/storage/table_storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "common/endian.h"
#include "common/thread_heap.h"
#include "core/kv/counter_allocator.h"
#include "core/kv/row_key.h"
#include "sql/storage/range_changes.h"
#include "sql/values/relational_keys.h"
#include "sql/values/row_codec.h"

namespace morvel::sql {

WriteBuffers& thread_write_buffers() { return thread_heap_object<WriteBuffers>(); }

StorageResult<void> validate_row(std::span<const ColumnMetadata> columns,
                                 std::span<const SqlValue> values) {
  if (values.size() != columns.size()) {
    return unexpected(StorageError::TypeMismatch{fmt::format("{} columns", columns.size()),
                                                 fmt::format("{} columns", values.size())});
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    if ((columns[i].not_null || columns[i].primary_key) && values[i].is_null()) {
      return unexpected(StorageError::NullConstraintViolation{columns[i].name});
    }
  }
  return {};
}

StorageResult<uint64_t> TableStorage::next_row_id(KvTransaction& txn, uint32_t table_id) {
  return reserve_row_ids(txn, table_id, 1);
}

StorageResult<uint64_t> TableStorage::reserve_row_ids(KvTransaction& txn, uint32_t table_id,
                                                      uint64_t count) {
  if (count == 0) return 0;
  // Ids come from the store's counter allocator: concurrent inserts into one table get
  // distinct ids without meeting on the counter.
  const std::array<uint8_t, 5> key = row_id_counter_key_array(table_id);
  const CounterReservation reserved = MORVEL_TRY(reserve_counter(txn, key, count));
  if (reserved.stored_size) {
    return unexpected(StorageError::corrupted(fmt::format(
        "row id counter of table {} holds {} bytes, expected 8", table_id, *reserved.stored_size)));
  }
  return reserved.first;
}

std::optional<uint64_t> TableStorage::row_id_high_water(KvTransaction& txn, uint32_t table_id) {
  const Bytes key = row_id_counter_key(table_id);
  std::optional<Bytes> stored;
  CounterAllocator* counters = txn.counters();
  if (std::optional<std::optional<Bytes>> own = txn.own_write(key)) {
    stored = std::move(*own);
  } else if (counters) {
    CoreResult<std::optional<Bytes>> newest = counters->newest(key);
    if (!newest) return std::nullopt;
    stored = std::move(*newest);
  } else {
    return std::nullopt;
  }
  const std::optional<uint64_t> highest = counters ? counters->highest(key) : std::nullopt;
  if (!stored && !highest) return std::nullopt;  // no row was ever numbered here
  uint64_t last = stored && stored->size() == 8 ? load_be<uint64_t>(stored->data()) : 0;
  return std::max(last, highest.value_or(0));
}

namespace {

// The key just past the row key of `last` (none: past the table's last row).
Bytes row_keys_end(uint32_t table_id, std::optional<uint64_t> last) {
  if (last && *last != std::numeric_limits<uint64_t>::max()) {
    return encode_row_key(table_id, *last + 1);
  }
  // The last row id has no successor within the table: end at the next table's prefix.
  if (table_id != std::numeric_limits<uint32_t>::max()) return row_key_prefix(table_id + 1);
  return Bytes{kIndexKeyTag};
}

}  // namespace

StorageResult<void> TableStorage::insert(uint64_t row_id, std::span<const SqlValue> values) {
  MORVEL_TRY_VOID(validate_row(table_->columns, values));
  RowKey::Buffer key;
  RowKey::encode_into(table_id_, row_id, key);
  const auto taken = [&] {
    return unexpected(StorageError::PrimaryKeyViolation{table_id_, row_id});
  };
  // Encoded into the thread's buffer: the write copies what it keeps.
  Bytes& row = thread_write_buffers().row;
  if (auto encoded = encode_row_into(values, row); !encoded) {
    // The existence read comes before the encoding, with its read and its error.
    const std::optional<Bytes> existing = MORVEL_TRY(txn_->get(key));
    if (existing) return taken();
    return encoded;
  }
  // Just read as absent: the journal needs no second read.
  const bool placed = MORVEL_TRY(txn_->put_if_absent(key, row, [&]() -> CoreResult<void> {
    if (changes_) return changes_->note_before(key, std::nullopt);
    return {};
  }));
  if (!placed) return taken();
  return {};
}

StorageResult<std::optional<uint64_t>> TableStorage::first_taken_row_id(uint64_t first,
                                                                        uint64_t last) {
  if (first > last) return std::optional<uint64_t>();
  Bytes start = encode_row_key(table_id_, first);
  const Bytes end = row_keys_end(table_id_, last);
  while (true) {
    const std::optional<Bytes> key = MORVEL_TRY(txn_->first_key(start, end));
    if (!key) return std::optional<uint64_t>();
    const auto decoded = MORVEL_TRY(decode_row_key(*key));
    // A row a later TRUNCATE deleted is no one's: its id is free (the commit meets the delete).
    const bool gone = MORVEL_TRY(txn_->deleted_after_snapshot(*key));
    if (!gone) return std::optional<uint64_t>(decoded.second);
    if (decoded.second == last) return std::optional<uint64_t>();
    start = encode_row_key(table_id_, decoded.second + 1);
  }
}

StorageResult<void> TableStorage::insert_free(uint64_t row_id, std::span<const SqlValue> values) {
  // Encoded into the thread's buffer: the write copies what it keeps.
  Bytes& row = thread_write_buffers().row;
  MORVEL_TRY_VOID(encode_row_into(values, row));
  return insert_encoded_free(row_id, row);
}

StorageResult<void> TableStorage::insert_encoded_free(uint64_t row_id, ByteView row) {
  RowKey::Buffer key;
  RowKey::encode_into(table_id_, row_id, key);
  if (changes_) MORVEL_TRY_VOID(changes_->note_before(key, std::nullopt));
  MORVEL_TRY_VOID(txn_->put_view(key, row));
  return {};
}

StorageResult<TableScanIterator> TableStorage::scan_rows(uint64_t first_row_id,
                                                         std::optional<uint64_t> last_row_id) {
  const Bytes start = encode_row_key(table_id_, first_row_id);
  const Bytes end = row_keys_end(table_id_, last_row_id);
  KvScanIterator scan = MORVEL_TRY(txn_->scan_range_streaming(start, end));
  return TableScanIterator(std::move(scan), table_id_);
}

StorageResult<std::optional<StoredRow>> TableScanIterator::next() {
  // Decoded straight from the store's bytes: the pair is never copied.
  const std::pair<ByteView, ByteView>* pair = next_pair();
  if (pair == nullptr) {
    MORVEL_TRY_VOID(scan_.status());  // a streamed scan that stopped on a read failure
    return std::optional<StoredRow>();
  }
  const auto [table_id, row_id] = MORVEL_TRY(decode_row_key(pair->first));
  if (table_id != table_id_) return unexpected(StorageError::InvalidKeyFormat{});
  StorageResult<std::vector<SqlValue>> decoded =
      wanted_.empty() ? decode_row(pair->second) : decode_row_columns(pair->second, wanted_);
  if (!decoded) return unexpected(std::move(decoded).error());
  std::vector<SqlValue> values = std::move(*decoded);
  return std::optional<StoredRow>(StoredRow{row_id, std::move(values)});
}

StorageResult<std::optional<uint64_t>> TableScanIterator::end_of_scan() const {
  MORVEL_TRY_VOID(scan_.status());  // a streamed scan that stopped on a read failure
  return std::optional<uint64_t>();
}

Result<std::vector<StoredRow>, ExecutorError> TableStorage::read_all_rows(
    KvTransaction& txn, const TableMetadata& table) {
  TableStorage storage(txn, table);
  TableScanIterator scan = MORVEL_TRY(storage.scan_rows(0, std::nullopt));
  std::vector<StoredRow> rows;
  while (true) {
    std::optional<StoredRow> row = MORVEL_TRY(scan.next());
    if (!row) break;
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace morvel::sql
