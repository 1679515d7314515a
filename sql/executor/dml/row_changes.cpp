#include "sql/executor/dml/row_changes.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/kv/row_key.h"
#include "sql/executor/fts_bridge/fts_bridge.h"
#include "sql/storage/index_storage.h"
#include "sql/storage/index_upkeep.h"
#include "sql/storage/range_changes.h"
#include "sql/values/relational_keys.h"

namespace morvel::sql {

Result<void, ExecutorError> PendingIndexRemovals::add(const IndexMetadata& index,
                                                      std::span<const Row> rows) {
  auto held =
      std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.index == &index; });
  if (held == held_.end()) held = held_.insert(held_.end(), Held{&index, {}});
  for (const Row& row : rows) {
    // Unique indexes never held an entry for a key with a NULL.
    if (index.unique && index_key_has_null(index, row.values)) continue;
    const size_t at = arena_.size();
    auto made =
        append_entry_key(index.index_id, index.column_indices, row.values, row.row_id, arena_);
    if (!made) return unexpected(map_unique_violation(index, std::move(made).error()));
    // Most comparisons of the sort are of the words past the key's tag and index id.
    const ByteView key(arena_.data() + at, arena_.size() - at);
    held->entries.push_back(Entry{at, static_cast<uint32_t>(key.size()), index_key_word(key, 5),
                                  index_key_word(key, 13)});
  }
  if (charge_.bound()) {
    uint64_t bytes = arena_.capacity();
    for (const Held& h : held_) bytes += h.entries.capacity() * sizeof(Entry);
    charge_.settle_to(bytes);
  }
  return {};
}

Result<void, ExecutorError> PendingIndexRemovals::flush(DmlContext& dml) {
  const auto view = [&](const Entry& e) { return ByteView(arena_.data() + e.offset, e.size); };
  const auto before = [&](const Entry& a, const Entry& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    return compare_bytes(view(a), view(b)) < 0;
  };
  // Keys of two indexes differ in their first five bytes, the tag and the index id: the
  // indexes go in id order, each one's entries sorted unless they came in order.
  std::sort(held_.begin(), held_.end(),
            [](const Held& a, const Held& b) { return a.index->index_id < b.index->index_id; });
  for (Held& held : held_) {
    if (!std::is_sorted(held.entries.begin(), held.entries.end(), before)) {
      std::sort(held.entries.begin(), held.entries.end(), before);
    }
    const IndexMetadata& index = *held.index;
    if (dml.changes && !held.entries.empty()) {
      // The entries are distinct and in key order: noted in one merge among the index's notes,
      // which an earlier flush's entries interleave.
      std::vector<ByteView> keys;
      keys.reserve(held.entries.size());
      for (const Entry& e : held.entries) keys.push_back(view(e));
      if (auto noted = dml.changes->note_sorted_before(keys, ByteView{}); !noted) {
        return unexpected(map_unique_violation(index, StorageError(std::move(noted).error())));
      }
    }
    for (const Entry& e : held.entries) {
      if (auto deleted = dml.txn.delete_key_view(view(e)); !deleted) {
        return unexpected(map_unique_violation(index, StorageError(std::move(deleted).error())));
      }
    }
  }
  held_.clear();
  arena_.clear();
  return {};
}

Result<void, ExecutorError> delete_row_and_indexes(DmlContext& dml, const PlannerCatalog& catalog,
                                                   const TableMetadata& table,
                                                   std::span<const Row> rows,
                                                   std::span<const ByteView> stored,
                                                   PendingIndexRemovals* pending) {
  const bool noted = dml.changes && !stored.empty();
  if (noted) {
    // A write of one of these rows since it was read (a foreign-key action) noted its value
    // first, and the note kept then stays.
    RowKey::Buffer key;
    for (size_t i = 0; i < rows.size(); ++i) {
      RowKey::encode_into(table.table_id, rows[i].row_id, key);
      auto done = dml.changes->note_before(key, stored[i]);
      if (!done) {
        return unexpected(map_not_null_violation(table, StorageError(std::move(done).error())));
      }
    }
  }
  auto [btree, fts, hnsw] = table_indexes_by_method(catalog, table);
  for (const IndexMetadata& index : btree) {
    if (pending) {
      MORVEL_TRY_VOID(pending->add(index, rows));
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
  RowKey::Buffer key;
  for (const Row& row : rows) {
    RowKey::encode_into(table.table_id, row.row_id, key);
    if (dml.changes && !noted) {
      if (auto noted = dml.changes->note_write(dml.txn, key); !noted) {
        return unexpected(map_not_null_violation(table, StorageError(std::move(noted).error())));
      }
    }
    if (auto deleted = dml.txn.delete_key_view(key); !deleted) {
      return unexpected(map_not_null_violation(table, StorageError(std::move(deleted).error())));
    }
  }
  return {};
}

}  // namespace morvel::sql
