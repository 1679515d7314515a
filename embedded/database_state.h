// DatabaseState: what an EmbeddedDatabase holds: the opened key-value store, the committed SQL
// catalog behind its lock and its records, the per-database caches (table information, HNSW
// indexes, vector state), the cluster state and the settings given at open. Only embedded/
// reads or changes it, through the handle's state(); the Python layer sees the handle's methods.
//
// Lock order: an owned transaction's session lock, then `catalog`, then `cluster_state`;
// `hnsw_cache` before `vector_cache`; `table_info_cache` alone, after `catalog_generation` moved.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/poison_lock.h"
#include "common/random.h"
#include "core/kv/kv_store.h"
#include "core/vector/hnsw_cache.h"
#include "embedded/database.h"
#include "embedded/statement_cache.h"
#include "sql/catalog/catalog_records.h"
#include "sql/catalog/commit_ledger.h"
#include "sql/catalog/sql_catalog.h"
#include "sql/executor/mod/transaction_context.h"
#include "sql/executor/query/sorted_rows.h"
#include "sql/planner/routing/cluster_state.h"

namespace morvel::embedded {

// The in-memory columnar mode of a database created in memory.
struct InMemoryColumnarState {
  explicit InMemoryColumnarState(std::optional<uint64_t> limit) : memory_limit_bytes(limit) {}
  std::optional<uint64_t> memory_limit_bytes;
  RwLock<SeededTextMap<Bytes>> tables{LockName{"columnar tables"}};
  uint64_t counter = 0;
};

// Catalog and namespace records of the committed catalog. Read and written only while
// `DatabaseState::catalog` is held (for writing when changed).
struct CatalogRecords {
  std::map<std::string, sql::PersistedCatalogMeta> catalogs;
  std::map<sql::NamespaceName, sql::PersistedNamespaceMeta> namespaces;
};

// The handle's maps hash under seeds of their own from the system random source.
using TableInfoCache = SeededTextMap<std::shared_ptr<const sql::TableMetadata>>;
using VectorCache = std::optional<SeededTextMap<Bytes>>;

struct DatabaseState {
  explicit DatabaseState(KvStore s) : store(s), secondary_store(std::move(s)) {}

  KvStore store;
  // The in-memory engine of `store` (null on disk), looked up once: point reads use it per
  // statement.
  MemoryKv* const memory_kv = store.memory().get();
  // The committed catalog; its lock's poisoned text is "catalog lock poisoned".
  sql::SharedSqlCatalog catalog = sql::make_shared_sql_catalog();
  // Which commits changed each table's rows or catalog entry; commits are checked against it
  // and number themselves in it while they hold `catalog` for writing.
  sql::CommitLedger commits;
  CatalogRecords catalog_records;
  HnswCache hnsw_cache;
  // Held from an HNSW-changing commit to its cache update, and across a search miss's load and
  // insert, so that the cache never ends up with an older state than the newest commit's.
  std::mutex hnsw_publish;
  RwLock<VectorCache> vector_cache{LockName{"vector cache"}};
  RwLock<TableInfoCache> table_info_cache{LockName{"table info cache"}};
  std::atomic<uint64_t> catalog_generation{0};
  // Plans kept per SQL template; emptied by every catalog change.
  StatementCache statement_cache;
  // The journal's index id → table id map of the committed catalog as of the statement
  // cache's epoch `index_tables_epoch` (which every catalog change moves on).
  std::mutex index_tables_mutex;
  uint64_t index_tables_epoch = 0;
  std::shared_ptr<const std::map<uint32_t, uint32_t>> index_tables;
  // Node "local" as a gateway; statement routing replaces its latest routing record.
  sql::ClusterStateCell cluster_state;
  std::unique_ptr<InMemoryColumnarState> columnar;
  bool in_memory = false;
  OpenSettings open_settings;
  // Every statement's ORDER BY and DISTINCT ON sorts: the memory limit given at open (else the
  // default) and, on disk, `spill/` inside the database's directory for what exceeds it.
  sql::SortOptions sort_options;
  KvStore secondary_store;
  uint64_t secondary_count = 10;
  // Set by the first flush_on_close that checkpoints; cleared again when it fails.
  std::atomic<bool> close_flushed{false};
  // The paths COPY statements may use: the directories of MORVEL_COPY_ALLOWED_DIRS
  // (':'-separated) when it is set at open, else every directory; links always refused.
  sql::CopyPathPolicy copy_policy;
};

}  // namespace morvel::embedded
