// The copy transaction of the Python layer's CSV copies: one statement transaction around the
// copy body, with the committed catalog read-locked from before it begins until after it ends,
// so the table cannot change under the copy. Rows, index entries and the HNSW records of the
// copy become visible together at its commit, or not at all.
#pragma once

#include <cstdint>
#include <functional>

#include "common/result.h"
#include "core/kv/kv_store.h"
#include "sql/catalog/sql_catalog.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/mod/auto_commit_context.h"
#include "sql/executor/mod/transaction_context.h"

namespace morvel::sql {

// The copy's work: reads and writes through the context's transaction and HNSW map against the
// (read-locked) committed catalog; returns the number of rows copied.
using CopyBody = std::function<Result<uint64_t, ExecutorError>(AutoCommitContext& context,
                                                               const SqlCatalog& catalog)>;

// Runs `body` in a new copy transaction on `store`. Success commits (the changed HNSW indexes
// written first); a failed commit drops the body's result and is Storage ("storage error:
// transaction conflict" …), nothing of the copy stored. A failed body is rolled back and its
// error stands, unless the rollback fails, whose Storage error replaces it. A poisoned catalog
// lock is InvalidOperation("lock", "catalog lock poisoned") before anything begins.
// `committed`, when given, runs after a successful commit while the catalog is still held.
Result<uint64_t, ExecutorError> run_copy_transaction(
    const KvStore& store, SharedSqlCatalog& catalog, const CopyBody& body, AutoCommitHnsw hnsw = {},
    const std::function<void(const SqlCatalog&)>& committed = {});

}  // namespace morvel::sql
