// The statement transaction of the autocommit dispatcher: one read-write key-value transaction
// and the HNSW indexes the statement loaded, ended by exactly one of commit (the staged HNSW
// changes written into the transaction first, so they commit with the rows) or rollback (the
// graphs put back).
#pragma once

#include "core/kv/kv_store.h"
#include "sql/errors/storage_error.h"
#include "sql/storage/index_upkeep.h"

namespace morvel::sql {

// Owned by the dispatcher's frame for one statement, on one thread. Dropping it without commit
// or rollback discards the transaction and the loaded graphs.
struct AutoCommitContext {
  KvTransaction txn;
  HnswStateMap pending_hnsw;
  bool writable = true;
};

// A new read-write transaction on `store` with an empty HNSW map. Never fails.
AutoCommitContext begin_auto_commit(const KvStore& store);
// Writes every dirty HNSW index into the transaction (name order), empties the map, then
// commits. A failed HNSW write discards the transaction; either failure is a StorageError
// (TxnConflict as "transaction conflict" and so on).
StorageResult<void> commit_auto_commit(AutoCommitContext context);
// Puts back the dirty indexes' graphs, empties the map and rolls the transaction back.
StorageResult<void> rollback_auto_commit(AutoCommitContext context);

}  // namespace morvel::sql
