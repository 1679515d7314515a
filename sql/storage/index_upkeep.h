// Index upkeep when rows are written: HNSW vectors of inserted rows go into the in-memory index
// of the statement's or transaction's state map (written to the store later by the flush), and
// CREATE INDEX fills a new B-tree index from a table's existing rows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/core_error.h"
#include "core/kv/kv_store.h"
#include "core/vector/hnsw_cache.h"
#include "core/vector/hnsw_index.h"
#include "core/vector/hnsw_txn_state.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"
#include "sql/storage/table_storage.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

using ExecutorResult = Result<void, ExecutorError>;

struct RowBatchEntry {
  uint64_t row_id = 0;
  std::vector<SqlValue> values;  // table column order
};

// The in-memory state of one HNSW index within one statement or transaction. The index is
// shared so that a committed transaction can hand it to the database's cache as it stands.
struct HnswIndexState {
  std::shared_ptr<HnswIndex> index;
  HnswTxnState staging;
  bool dirty = false;  // set by a successful upsert; the embedded transaction ignores it
  // Set by a flush that had changes to write: they are now in the transaction only, so the
  // index can no longer be rolled back and must not go back to a cache unless the transaction
  // commits.
  bool flushed = false;
  // The cache's ticket when the index was taken from the database's cache.
  std::optional<HnswCache::Checkout> checkout;
};

// One state per index name (compared as bytes) for the whole statement or transaction: every
// path that changes or reads an index in that context goes through the same map, so there is
// never a second copy whose flush could overwrite the first one's.
class HnswStateMap {
 public:
  // The committed index of a name, from the database's cache or loaded into it (a load that
  // cannot be ordered with the commits is not offered: the map reads through its transaction).
  using CommittedLoader = std::function<CoreResult<std::shared_ptr<HnswIndex>>(const std::string&)>;

  HnswStateMap() = default;
  // States come first from `cache` (the database's cache of committed indexes, outliving the
  // map): an index it holds is taken out and used when its stored metadata equals the entry
  // `txn` sees, so a statement does not read again an index the cache holds (one that does
  // not match is released). The owner ends with publish (after a commit) or give_back (after
  // a rollback).
  explicit HnswStateMap(HnswCache* cache, CommittedLoader loader = {})
      : cache_(cache), loader_(std::move(loader)) {}

  // The state of `name`, taken from the cache or read through `txn` on first use
  // (IndexNotFound when the index has no stored metadata, or the loader's error; the map is
  // then unchanged).
  CoreResult<HnswIndexState*> state(KvTransaction& txn, const std::string& name);
  HnswIndexState* find(const std::string& name);
  // The index a search of `name` reads: the map's state when it has one (with this context's
  // changes), else the committed index shared with the cache (or loaded into it) when its
  // stored metadata is the entry `txn` sees, else one read through `txn` and kept as a state.
  // Searches share a cached index with others and leave it in the cache.
  CoreResult<std::shared_ptr<HnswIndex>> index_for_search(KvTransaction& txn,
                                                          const std::string& name);
  // The states whose stored metadata is no longer the entry `txn` sees (written past the state,
  // or a flush undone by a rollback to a savepoint) are rolled back and dropped, so the next use
  // reads what `txn` holds. One get per state; a read failure is returned, the rest stay.
  CoreResult<void> drop_undone(KvTransaction& txn);
  // Adds a state read elsewhere; an existing state of the name is kept and returned.
  HnswIndexState& adopt(const std::string& name, std::shared_ptr<HnswIndex> index);

  // Flushes every state (only the dirty ones when `dirty_only`) into `txn`, in name order,
  // clearing each flushed state's dirty flag; stops at the first failure.
  CoreResult<void> flush(KvTransaction& txn, bool dirty_only);
  // Puts back the graphs of the states (only the dirty ones when `dirty_only`) and clears the
  // flags.
  void rollback(bool dirty_only);

  // After the transaction committed: every flushed state's index into the cache (the caller
  // orders the publishes of concurrent commits), the others given back as after a rollback;
  // then the map is emptied.
  void publish();
  // After a rollback: the indexes taken from the cache go back to it as they were; flushed
  // ones, whose changes cannot be undone, are released. Then the map is emptied.
  void give_back();

  std::unordered_map<std::string, HnswIndexState>& states() { return states_; }
  size_t size() const { return states_.size(); }
  bool empty() const { return states_.empty(); }
  void clear() { states_.clear(); }

 private:
  // The committed index of `name` when its stored metadata is `stored`, or null.
  std::shared_ptr<HnswIndex> committed_matching(const std::string& name, const Bytes& stored);

  std::unordered_map<std::string, HnswIndexState> states_;
  HnswCache* cache_ = nullptr;
  CommittedLoader loader_;
};

// What the HNSW upkeep borrows from its caller.
struct IndexUpkeepContext {
  KvTransaction* transaction = nullptr;
  HnswStateMap* states = nullptr;
  bool writable = true;
};

// The vector column of an HNSW index and its position in the table.
Result<std::pair<const ColumnMetadata*, size_t>, ExecutorError> hnsw_vector_column(
    std::span<const ColumnMetadata> columns, const IndexMetadata& index);
// The row's value as the index's vector (the column's dimension exactly; NULL is an error).
Result<std::vector<float>, ExecutorError> hnsw_vector_of_row(uint64_t row_id,
                                                             const std::string& table_name,
                                                             const ColumnMetadata& column,
                                                             const SqlValue& value);

// The first failure ends the call; what was upserted before it stays in the in-memory index
// and goes only through the staging record's rollback.
ExecutorResult hnsw_on_row_insert(IndexUpkeepContext& context, const TableMetadata& table,
                                  const IndexMetadata& index, uint64_t row_id,
                                  std::span<const SqlValue> values);
// Marks the row's vector deleted in the index's in-memory state, whatever the row's value
// (nothing to do when the index holds none); a read-only context is refused.
ExecutorResult hnsw_on_row_delete(IndexUpkeepContext& context, const IndexMetadata& index,
                                  uint64_t row_id);
// Every index (outer loop), then every row (inner loop).
ExecutorResult maintain_hnsw_indexes_on_insert(IndexUpkeepContext& context,
                                               const TableMetadata& table,
                                               std::span<const IndexMetadata> indexes,
                                               std::span<const RowBatchEntry> rows);

// Calls `visit` for every stored row of the table in row-id order. Rows are read 2048 at a
// time and each batch is visited after its scan has closed, so `visit` may write through `txn`.
// The first failure (of reading or of `visit`) ends the walk.
ExecutorResult for_each_table_row(KvTransaction& txn, const TableMetadata& table,
                                  const std::function<ExecutorResult(const StoredRow&)>& visit);

// Adds an entry for every existing row of a new index's table: one scan of the rows makes the
// entries, written after it closes in key order. A unique index leaves out rows with NULL in an
// indexed column; equal values fail with ConstraintViolation::Unique naming the index and its
// columns. Failures are those of a fill in row-id order: a row whose key cannot be made fails
// unless an earlier row already repeated a value.
ExecutorResult build_btree_index(KvTransaction& txn, const TableMetadata& table,
                                 const IndexMetadata& index,
                                 std::span<const uint64_t> column_positions);

}  // namespace morvel::sql
