// TransactionState: what an EmbeddedTransaction holds besides its database and session: the
// catalog changes of its statements, its savepoints, the HNSW working set, the change tracker
// of a read-write transaction and the flags its commit reads. Only embedded/ reads or changes it,
// through the transaction's state(); the Python layer sees the transaction's methods.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embedded/owned_session/transaction.h"
#include "sql/catalog/catalog_overlay.h"
#include "sql/storage/index_upkeep.h"
#include "sql/storage/range_changes.h"

namespace morvel::embedded {

// One entry of a transaction's savepoint list (newest last): the key-value savepoint and a copy
// of the catalog changes and flags when it was taken.
struct TransactionSavepoint {
  std::string name;
  sql::CatalogOverlay overlay;
  SavepointId kv_savepoint = 0;
  bool schema_changed = false;
  bool vectors_changed = false;
};

// The position of the newest savepoint whose name matches `name` (ASCII letters compared
// without case, every other byte exactly), or SavepointNotFound carrying `name`.
EmbeddedResult<size_t> find_savepoint(const std::vector<TransactionSavepoint>& savepoints,
                                      std::string_view name);

struct TransactionState {
  TransactionState(std::optional<sql::SqlDataSnapshot> changes, HnswCache* hnsw_cache,
                   sql::HnswStateMap::CommittedLoader loader)
      : data_snapshot(std::move(changes)), hnsw_staging(hnsw_cache, std::move(loader)) {}

  // The change tracker of a read-write transaction (null for a read-only one).
  sql::SqlDataSnapshot* changes() { return data_snapshot ? &*data_snapshot : nullptr; }

  std::vector<TransactionSavepoint> savepoints;  // newest last
  std::optional<sql::SqlDataSnapshot> data_snapshot;
  sql::CatalogOverlay overlay;
  // The commit ledger's stamp taken before the snapshot, held until the transaction ends.
  sql::CommitLedger::Hold commit_stamp;
  sql::HnswStateMap hnsw_staging;
  bool schema_changed = false;
  bool vectors_changed = false;
  bool failed = false;
  // Set by a write statement of execute_sql: HNSW indexes it changed went through per-call
  // states, so the commit drops the cache's older copies.
  bool sql_changed_data = false;
  // A statement of this transaction wrote HNSW entries past the index map (keeps_hnsw_cache):
  // the commit empties the database's HNSW cache.
  bool sql_bypassed_hnsw = false;
};

}  // namespace morvel::embedded
