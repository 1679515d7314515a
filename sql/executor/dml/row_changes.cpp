#include "sql/executor/dml/row_changes.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "sql/executor/fts_bridge/fts_bridge.h"
#include "sql/storage/index_storage.h"
#include "sql/storage/index_upkeep.h"
#include "sql/storage/range_changes.h"
#include "sql/values/relational_keys.h"

namespace morvel::sql {

Result<void, ExecutorError> PendingIndexRemovals::add(DmlContext& dml, const IndexMetadata& index,
                                                      uint32_t table_id,
                                                      std::span<const Row> rows) {
  if (indexes_.empty() || indexes_.back() != &index) indexes_.push_back(&index);
  const auto at = static_cast<uint32_t>(indexes_.size() - 1);
  const IndexStorage storage(dml.txn, index, table_id);  // makes keys; reads nothing
  for (const Row& row : rows) {
    // Unique indexes never held an entry for a key with a NULL.
    if (index.unique && index_key_has_null(index, row.values)) continue;
    auto key = storage.entry_key(row.values, row.row_id);
    if (!key) return unexpected(map_unique_violation(index, std::move(key).error()));
    entries_.push_back(Entry{arena_.size(), static_cast<uint32_t>(key->size()), at, 0, 0});
    arena_.insert(arena_.end(), key->begin(), key->end());
  }
  return {};
}

Result<void, ExecutorError> PendingIndexRemovals::flush(DmlContext& dml) {
  const auto view = [&](const Entry& e) { return ByteView(arena_.data() + e.offset, e.size); };
  // Most comparisons are of the keys' words past their tag and index id, loaded once.
  for (Entry& e : entries_) {
    const ByteView key = view(e);
    e.high = index_key_word(key, 5);
    e.low = index_key_word(key, 13);
  }
  std::sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
    const ByteView x = view(a), y = view(b);
    // Keys of two indexes differ in their first five bytes.
    if (const int c = std::memcmp(x.data(), y.data(), 5); c != 0) return c < 0;
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return compare_bytes(x, y) < 0;
  });
  for (const Entry& e : entries_) {
    const IndexMetadata& index = *indexes_[e.index];
    const ByteView key = view(e);
    if (dml.changes) {
      if (auto noted = dml.changes->note_before(key, ByteView{}); !noted) {
        return unexpected(map_unique_violation(index, StorageError(std::move(noted).error())));
      }
    }
    if (auto deleted = dml.txn.delete_key(Bytes(key.begin(), key.end())); !deleted) {
      return unexpected(map_unique_violation(index, StorageError(std::move(deleted).error())));
    }
  }
  entries_.clear();
  arena_.clear();
  indexes_.clear();
  return {};
}

Result<void, ExecutorError> delete_row_and_indexes(DmlContext& dml, const PlannerCatalog& catalog,
                                                   const TableMetadata& table,
                                                   std::span<const Row> rows,
                                                   std::span<Bytes> stored,
                                                   PendingIndexRemovals* pending) {
  const bool noted = dml.changes && !stored.empty();
  if (noted) {
    // A write of one of these rows since it was read (a foreign-key action) noted its value
    // first, and the note kept then stays.
    for (size_t i = 0; i < rows.size(); ++i) {
      auto done = dml.changes->note_before(encode_row_key(table.table_id, rows[i].row_id),
                                           std::move(stored[i]));
      if (!done) {
        return unexpected(map_not_null_violation(table, StorageError(std::move(done).error())));
      }
    }
  }
  auto [btree, fts, hnsw] = table_indexes_by_method(catalog, table);
  for (const IndexMetadata& index : btree) {
    if (pending) {
      MORVEL_TRY_VOID(pending->add(dml, index, table.table_id, rows));
      continue;
    }
    IndexStorage entries(dml.txn, index, table.table_id);
    entries.track_changes(dml.changes);
    for (const Row& row : rows) {
      // Unique indexes never held an entry for a key with a NULL.
      if (index.unique && index_key_has_null(index, row.values)) continue;
      // The rows were read by this transaction just before: their entries are there.
      if (auto removed = entries.remove_entry_of_read_row(row.values, row.row_id); !removed) {
        return unexpected(map_unique_violation(index, std::move(removed).error()));
      }
    }
  }
  for (const IndexMetadata& index : fts) {
    for (const Row& row : rows) {
      MORVEL_TRY_VOID(
          fts_postings_on_delete(dml.txn, index, table.table_id, row.row_id, row.values));
    }
  }
  IndexUpkeepContext upkeep = dml.upkeep();
  for (const IndexMetadata& index : hnsw) {
    for (const Row& row : rows) MORVEL_TRY_VOID(hnsw_on_row_delete(upkeep, index, row.row_id));
  }
  for (const Row& row : rows) {
    Bytes key = encode_row_key(table.table_id, row.row_id);
    if (dml.changes && !noted) {
      if (auto noted = dml.changes->note_write(dml.txn, key); !noted) {
        return unexpected(map_not_null_violation(table, StorageError(std::move(noted).error())));
      }
    }
    if (auto deleted = dml.txn.delete_key(std::move(key)); !deleted) {
      return unexpected(map_not_null_violation(table, StorageError(std::move(deleted).error())));
    }
  }
  return {};
}

}  // namespace morvel::sql
