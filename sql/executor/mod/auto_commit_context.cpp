#include "sql/executor/mod/auto_commit_context.h"

namespace morvel::sql {

AutoCommitContext begin_auto_commit(const KvStore& store) {
  return AutoCommitContext{store.begin(TxnMode::ReadWrite), HnswStateMap{}, true};
}

StorageResult<void> commit_auto_commit(AutoCommitContext context) {
  if (auto flushed = context.pending_hnsw.flush(context.txn, /*dirty_only=*/true); !flushed) {
    return unexpected(StorageError(std::move(flushed).error()));
  }
  context.pending_hnsw.clear();
  MORVEL_TRY_VOID(context.txn.commit());
  return {};
}

StorageResult<void> rollback_auto_commit(AutoCommitContext context) {
  context.pending_hnsw.rollback(/*dirty_only=*/true);
  context.pending_hnsw.clear();
  MORVEL_TRY_VOID(context.txn.rollback());
  return {};
}

}  // namespace morvel::sql
