// The database under the operator tests that plan and run queries directly: a store (in memory
// unless given), a catalog the test fills, and one open transaction with its statement context.
#pragma once

#include <utility>

#include "sql/executor/query/query_plan.h"
#include "sql/planner/planner.h"

namespace morvel::sql::exec_testing {

struct QueryTestDb {
  explicit QueryTestDb(KvStore kv = KvStore::in_memory()) : store(std::move(kv)) {}

  KvStore store;
  SqlCatalog catalog;
  KvTransaction txn = store.begin(TxnMode::ReadWrite);
  CatalogOverlay overlay;
  HnswStateMap hnsw;
  TransactionContext context{txn, overlay, hnsw, true};
};

}  // namespace morvel::sql::exec_testing
