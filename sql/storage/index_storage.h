// Secondary-index entries of one index inside one key-value transaction: adding a row's entry,
// with the probe that enforces a UNIQUE index, and exact equality lookups. Entry keys are
// 0x02, index id, encoded values, row id (sql/values/relational_keys.h); their value is empty.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "common/endian.h"
#include "core/kv/kv_store.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/storage_error.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

class SqlDataSnapshot;

// Copies of the values at `positions`, in position order. TypeMismatch ("row with >= M
// columns", "N columns") when the largest position (0 when none) is not below the value count.
StorageResult<std::vector<SqlValue>> index_key_values(std::span<const uint64_t> positions,
                                                      std::span<const SqlValue> values);

// True when two lists of indexed values are equal as a unique index tells them apart (same
// type and payload; floating-point values by bit pattern).
bool same_index_values(std::span<const SqlValue> a, std::span<const SqlValue> b);

// Bytes [at, at + 8) of an index key as a big-endian word, zero past its end: where two keys'
// words at one offset differ, they order the keys as compare_bytes does (sorts of many keys
// compare these first).
inline uint64_t index_key_word(ByteView key, size_t at) {
  if (at + 8 <= key.size()) return load_be<uint64_t>(key.data() + at);
  uint8_t tail[8] = {};
  if (at < key.size()) std::memcpy(tail, key.data() + at, key.size() - at);
  return load_be<uint64_t>(tail);
}

// Appends the entry key of a row (its values, decoded at least at `positions`) to `out`, as
// IndexStorage::entry_key makes it, with its errors; `out` is left as it was on failure.
StorageResult<void> append_entry_key(uint32_t index_id, std::span<const uint64_t> positions,
                                     std::span<const SqlValue> values, uint64_t row_id, Bytes& out);

// One row for IndexStorage::insert_rows.
struct IndexedRow {
  std::span<const SqlValue> values;  // table column order
  uint64_t row_id = 0;
};

class IndexStorage {
 public:
  // `table_id` is the indexed table's: candidate entries are checked against its stored rows,
  // because text values holding a NUL byte make index keys of different values collide.
  IndexStorage(KvTransaction& txn, const IndexMetadata& index, uint32_t table_id)
      : txn_(&txn),
        index_id_(index.index_id),
        unique_(index.unique),
        column_indices_(index.column_indices.begin(), index.column_indices.end()),
        table_id_(table_id) {}

  // Adds the row's entry. For a unique index, first UniqueViolation when another row has equal
  // indexed values (the row's own entry is passed over; NULLs compare equal here, the executor
  // leaves rows with NULLs out of unique indexes). A value that cannot be indexed fails before
  // anything is read. Writes once, as its last step.
  StorageResult<void> insert(std::span<const SqlValue> row_values, uint64_t row_id);

  // As insert of each row in turn, up to the first error (the rows before it keep their
  // entries). A unique index probes runs of rows with one walk of the store
  // (KvTransaction::first_range_with_key): a row the walk finds no entry for is written without
  // a probe of its own; a row whose values have an entry, or whose probe could meet another
  // row's entry in the batch (equal values, or text with NUL bytes), goes through insert.
  StorageResult<void> insert_rows(std::span<const IndexedRow> rows);

  // The key insert() writes for the row, without reading or writing anything.
  StorageResult<Bytes> entry_key(std::span<const SqlValue> row_values, uint64_t row_id) const;

  // Deletes the entry that insert() writes for the same row values and row id (nothing to do
  // when it is absent). A value that cannot be indexed fails before anything is written.
  StorageResult<void> remove(std::span<const SqlValue> row_values, uint64_t row_id);
  // As remove, for a row this transaction has just read as it stands: the index holds the
  // row's entry, so the change record is told its former value (the empty value every entry
  // holds) without a read of the entry. Reading it would record a read of a key the removal
  // writes, which a commit checks as it checks the write.
  StorageResult<void> remove_entry_of_read_row(std::span<const SqlValue> row_values,
                                               uint64_t row_id);

  // Ids, ascending, of the rows whose indexed values equal `values` exactly (one value per
  // index column, in index order).
  StorageResult<std::vector<uint64_t>> find_equal(std::span<const SqlValue> values);

  uint32_t index_id() const { return index_id_; }
  bool unique() const { return unique_; }

  // Every later write first tells `changes` its key, for the transaction's range-change
  // record; null stops it.
  void track_changes(SqlDataSnapshot* changes) { changes_ = changes; }

 private:
  SqlDataSnapshot* changes_ = nullptr;
  StorageResult<void> remove_entry(std::span<const SqlValue> row_values, uint64_t row_id,
                                   bool known_present);
  StorageResult<Bytes> probe_prefix(std::span<const SqlValue> values) const;
  // Row ids of the entries under `prefix` whose encoded values match it exactly; `equal` is
  // then confirmed against the stored row.
  StorageResult<std::vector<uint64_t>> candidates(ByteView prefix);
  // The same ids, the first few found by searches instead of a scan (visit_range_keys); when
  // the prefix's range holds no key, the writes of `claim` (when given) are made in the same
  // step and `claimed` says so.
  StorageResult<std::vector<uint64_t>> unique_candidates(ByteView prefix,
                                                         const OwnedTransaction::RangeClaim* claim,
                                                         bool& claimed);
  // Appends the id of `key`, an entry key read under `prefix`, when it encodes exactly the
  // prefix's values; InvalidKeyFormat for a key that is no entry of this index.
  StorageResult<void> note_candidate(ByteView key, size_t prefix_size, std::vector<uint64_t>& ids);
  StorageResult<bool> row_matches(uint64_t row_id, std::span<const SqlValue> values);
  // insert's writes of the entry `key` once its probe is done.
  StorageResult<void> write_entry(ByteView key, bool known_absent);

  KvTransaction* txn_;
  uint32_t index_id_;
  bool unique_;
  // Held inline for up to four columns: an INSERT makes one IndexStorage a statement per index.
  absl::InlinedVector<uint64_t, 4> column_indices_;
  uint32_t table_id_;
};

}  // namespace morvel::sql
