// Row storage of one table inside one key-value transaction: row ids from a per-table counter,
// the row check, writes under the row key, and scans in row-id order. Keys and bytes are those
// of relational_keys.h and row_codec.h. Objects borrow the transaction and live no longer.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/result.h"
#include "core/kv/kv_store.h"
#include "core/kv/row_key.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"
#include "sql/errors/storage_error.h"
#include "sql/values/row_codec.h"
#include "sql/values/row_decode_plan.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

class SqlDataSnapshot;

// The calling thread's buffers for a row's bytes and an index entry's key encoded just before
// they go to a write (KvTransaction::put_view, which copies them): reused from write to write,
// so a row write allocates nothing for them. Never held across another write's encoding.
struct WriteBuffers {
  Bytes row;
  Bytes index_key;
  // A key probe's prefix and the end of its range.
  Bytes probe;
  Bytes probe_end;
};
WriteBuffers& thread_write_buffers();

// One stored row: its id and its values in column order.
using StoredRow = std::pair<uint64_t, std::vector<SqlValue>>;

// The stored bytes of a batch's rows, side by side in one buffer rather than one allocation a
// row: row(i) is the i-th row's, valid while this lives.
struct KeptRowBytes {
  Bytes bytes;
  std::vector<size_t> ends;  // where each row's bytes end
  bool empty() const { return ends.empty(); }
  void clear() {
    bytes.clear();
    ends.clear();
  }
  void append(ByteView row) {
    bytes.insert(bytes.end(), row.begin(), row.end());
    ends.push_back(bytes.size());
  }
  ByteView row(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends[i - 1];
    return ByteView(bytes.data() + begin, ends[i] - begin);
  }
};

// Null when the row fits `columns`: TypeMismatch ("N columns", "M columns") on a count
// difference, else NullConstraintViolation for the first NOT NULL or PRIMARY KEY column holding
// NULL. Value types are not compared with column types here.
StorageResult<void> validate_row(std::span<const ColumnMetadata> columns,
                                 std::span<const SqlValue> values);

// Pull iterator over one table's rows in ascending row-id order. Holds the transaction's scan:
// drop it before committing the transaction.
class TableScanIterator {
 public:
  TableScanIterator(KvScanIterator scan, uint32_t table_id)
      : scan_(std::move(scan)), table_id_(table_id) {}

  // The next row, nothing at the end, or an error for a key outside the table
  // (InvalidKeyFormat), row bytes that do not decode, or a store read that failed midway
  // (a streamed scan). Keeps no error state.
  StorageResult<std::optional<StoredRow>> next();
  // As next, the values decoded into `values` (its storage reused): the row id, or none at the
  // end. `values` is unspecified after an error.
  StorageResult<std::optional<uint64_t>> next_into(std::vector<SqlValue>& values) {
    ByteView row_bytes;
    // An empty mask decodes every column, as decode_row does.
    return next_into(values, wanted_, row_bytes);
  }
  // As next_into with `modes` (decode_row_columns_into) in place of the decode_only mask; the
  // row's bytes are left in `row_bytes`, valid until the next call, to be read again.
  // Inline, with the store's pairs taken a run at a time: every row of a scan passes here.
  StorageResult<std::optional<uint64_t>> next_into(std::vector<SqlValue>& values,
                                                   std::span<const uint8_t> modes,
                                                   ByteView& row_bytes) {
    const std::pair<ByteView, ByteView>* pair = next_pair();
    if (pair == nullptr) return end_of_scan();
    const auto key = ::morvel::decode_row_key(pair->first);
    if (!key || key->table_id != table_id_) return unexpected(StorageError::InvalidKeyFormat{});
    MORVEL_TRY_VOID(decode_row_columns_into(pair->second, modes, values));
    row_bytes = pair->second;
    return std::optional<uint64_t>(key->row_id);
  }

  // As next_into with `modes`, the row read through `plan` (planned for those modes).
  StorageResult<std::optional<uint64_t>> next_into(std::vector<SqlValue>& values,
                                                   const RowDecodePlan& plan, ByteView& row_bytes) {
    const std::pair<ByteView, ByteView>* pair = next_pair();
    if (pair == nullptr) return end_of_scan();
    const auto key = ::morvel::decode_row_key(pair->first);
    if (!key || key->table_id != table_id_) return unexpected(StorageError::InvalidKeyFormat{});
    MORVEL_TRY_VOID(plan.decode_into(pair->second, values));
    row_bytes = pair->second;
    return std::optional<uint64_t>(key->row_id);
  }

  // As next_into with `plan`, passing over the rows for which `stops(values)` is false without
  // returning: the store's run is walked in one loop, so a row the caller would drop costs no
  // call. The rows returned, their order and the errors are those of repeated next_into calls
  // that skip the rows `stops` refuses; a row whose key or bytes fail is returned as the error
  // before `stops` sees it.
  template <class Stops>
  [[gnu::always_inline]] StorageResult<std::optional<uint64_t>> next_stop_into(
      std::vector<SqlValue>& values, const RowDecodePlan& plan, ByteView& row_bytes,
      Stops&& stops) {
    while (true) {
      if (run_pos_ == run_.size()) {
        run_ = scan_.next_views();
        run_pos_ = 0;
        if (run_.empty()) return end_of_scan();
      }
      const std::pair<ByteView, ByteView>* const first = run_.data();
      const size_t n = run_.size();
      for (size_t i = run_pos_; i < n; ++i) {
        if (i + 8 < n) __builtin_prefetch(first[i + 8].second.data());
        const std::pair<ByteView, ByteView>& pair = first[i];
        const ByteView key = pair.first;
        if (key.size() != RowKey::kSize || key[0] != RowKey::kSpace ||
            load_be<uint32_t>(key.data() + 1) != table_id_) [[unlikely]] {
          run_pos_ = i + 1;
          return unexpected(StorageError::InvalidKeyFormat{});
        }
        if (!plan.read_usual(pair.second, values)) [[unlikely]] {
          auto decoded = plan.decode_slow(pair.second, values);
          if (!decoded) {
            run_pos_ = i + 1;
            return unexpected(std::move(decoded).error());
          }
        }
        if (stops(values)) {
          run_pos_ = i + 1;
          row_bytes = pair.second;
          return std::optional<uint64_t>(load_be<uint64_t>(key.data() + 5));
        }
      }
      run_pos_ = n;
    }
  }

  // The next row's id with its bytes in `row_bytes` (valid until the next call), undecoded;
  // none at the end. The key's error is next_into's.
  [[gnu::always_inline]] StorageResult<std::optional<uint64_t>> next_bytes(ByteView& row_bytes) {
    const std::pair<ByteView, ByteView>* pair = next_pair();
    if (pair == nullptr) return end_of_scan();
    const ByteView key = pair->first;
    if (key.size() != RowKey::kSize || key[0] != RowKey::kSpace ||
        load_be<uint32_t>(key.data() + 1) != table_id_) [[unlikely]] {
      return unexpected(StorageError::InvalidKeyFormat{});
    }
    row_bytes = pair->second;
    return std::optional<uint64_t>(load_be<uint64_t>(key.data() + 5));
  }

  // As up to `max` next_bytes calls that each return a row, their ids and bytes in `ids` and
  // `rows`: the count taken, stopping before the end and before a key next_bytes would refuse
  // (0 when one of those is next: next_bytes then tells which).
  [[gnu::always_inline]] size_t next_rows(uint64_t* ids, ByteView* rows, size_t max) {
    if (run_pos_ == run_.size()) {
      run_ = scan_.next_views();
      run_pos_ = 0;
      if (run_.empty()) return 0;
    }
    const size_t n = std::min(max, run_.size() - run_pos_);
    const std::pair<ByteView, ByteView>* const first = run_.data() + run_pos_;
    size_t i = 0;
    for (; i < n; ++i) {
      const ByteView key = first[i].first;
      if (key.size() != RowKey::kSize || key[0] != RowKey::kSpace ||
          load_be<uint32_t>(key.data() + 1) != table_id_) [[unlikely]] {
        break;
      }
      ids[i] = load_be<uint64_t>(key.data() + 5);
      rows[i] = first[i].second;
    }
    run_pos_ += i;
    return i;
  }

  // Later rows decode only the columns whose entry is non-zero (decode_row_columns); the others
  // are NULL. Empty: every column.
  void decode_only(std::vector<uint8_t> wanted) { wanted_ = std::move(wanted); }

 private:
  // The store's next pair, from the run in hand or a new one; null at the end. The pair stays
  // valid until the next call.
  const std::pair<ByteView, ByteView>* next_pair() {
    if (run_pos_ == run_.size()) {
      run_ = scan_.next_views();
      run_pos_ = 0;
      if (run_.empty()) return nullptr;
    }
    if (run_pos_ + 8 < run_.size()) __builtin_prefetch(run_[run_pos_ + 8].second.data());
    return &run_[run_pos_++];
  }
  // Nothing, or the read failure that ended a streamed scan.
  StorageResult<std::optional<uint64_t>> end_of_scan() const;

  KvScanIterator scan_;
  uint32_t table_id_;
  std::vector<uint8_t> wanted_;
  std::span<const std::pair<ByteView, ByteView>> run_;  // views the scan handed out together
  size_t run_pos_ = 0;
};

class TableStorage {
 public:
  // The table's metadata is the caller's, which must outlive the storage (a temporary is
  // refused): a statement's catalog entry is not copied for each use.
  TableStorage(KvTransaction& txn, const TableMetadata& table)
      : table_(&table), txn_(&txn), table_id_(table.table_id) {}
  TableStorage(KvTransaction& txn, TableMetadata&& table) = delete;

  // Advances the table's row-id counter and returns the new id: 1 for a new table, then the
  // last id + 1; the largest id stays the largest. A stored counter that is not 8 bytes is
  // CorruptedData. Writes once, as its last step.
  static StorageResult<uint64_t> next_row_id(KvTransaction& txn, uint32_t table_id);
  // The ids `count` calls of next_row_id would hand out, with one read and one write of the
  // counter: the first is returned, the i-th is row_id_at(first, i). Leaves the counter as
  // those calls would. count 0 reads and writes nothing.
  static StorageResult<uint64_t> reserve_row_ids(KvTransaction& txn, uint32_t table_id,
                                                 uint64_t count);
  // The largest row id the table's counter has handed out as the transaction sees it (its own
  // write, else the newest committed value or the process's highest reservation), an upper
  // bound on its rows that the planner sizes joins by; none when unknown or unreadable (also
  // before the table's first row is numbered). Records no read and writes nothing.
  static std::optional<uint64_t> row_id_high_water(KvTransaction& txn, uint32_t table_id);
  static uint64_t row_id_at(uint64_t first, uint64_t i) {
    return i > std::numeric_limits<uint64_t>::max() - first ? std::numeric_limits<uint64_t>::max()
                                                            : first + i;
  }

  // Checks the row (validate_row) and writes it under (table id, row id). PrimaryKeyViolation
  // when that row key already holds a row; a row that could not be read back is refused with the
  // reader's error. Nothing is written on failure.
  StorageResult<void> insert(uint64_t row_id, std::span<const SqlValue> values);
  // The smallest id in [first, last] whose row key holds a row (one a commit deleted after the
  // snapshot does not: see KvTransaction::deleted_after_snapshot), or none: one search over the
  // range where insert reads each key, with the reads and conflicts of those reads up to the
  // row found (a streamed scan's).
  StorageResult<std::optional<uint64_t>> first_taken_row_id(uint64_t first, uint64_t last);
  // As insert, for a row the caller has checked (validate_row) under an id it has just seen
  // free (first_taken_row_id): neither is done again.
  StorageResult<void> insert_free(uint64_t row_id, std::span<const SqlValue> values);
  // insert_free of a row already in the stored layout (row_codec.h), as its encoding gave it.
  StorageResult<void> insert_encoded_free(uint64_t row_id, ByteView row);

  // Rows with first_row_id <= id <= last_row_id (inclusive; none = to the end of the table).
  StorageResult<TableScanIterator> scan_rows(uint64_t first_row_id,
                                             std::optional<uint64_t> last_row_id);

  // All rows of `table` in row-id order; the first error ends the scan as ExecutorError::Storage.
  static Result<std::vector<StoredRow>, ExecutorError> read_all_rows(KvTransaction& txn,
                                                                     const TableMetadata& table);

  const TableMetadata& table() const { return *table_; }
  uint32_t table_id() const { return table_id_; }

  // Every later write first tells `changes` its key, for the transaction's range-change
  // record; null stops it.
  void track_changes(SqlDataSnapshot* changes) { changes_ = changes; }

 private:
  SqlDataSnapshot* changes_ = nullptr;
  const TableMetadata* table_;
  KvTransaction* txn_;
  uint32_t table_id_;
};

}  // namespace morvel::sql
