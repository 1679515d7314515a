// EmbeddedDatabase: the engine-side database handle the Python layer drives. It owns the opened
// key-value store, the committed SQL catalog behind its lock, and the per-database caches
// (table information, HNSW indexes, vector state) and cluster state that SQL execution reads
// and updates. Transactions, sessions and streams hold shares of it, so it lives until the
// last of them is released.
//
// Lock order: an owned transaction's session lock, then `catalog`, then `cluster_state`;
// `hnsw_cache` before `vector_cache`; `table_info_cache` alone, after `catalog_generation` moved.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/poison_lock.h"
#include "common/random.h"
#include "core/kv/kv_store.h"
#include "core/vector/hnsw_cache.h"
#include "core/vector/hnsw_config.h"
#include "embedded/embedded_error.h"
#include "sql/catalog/catalog_overlay.h"
#include "sql/catalog/catalog_records.h"
#include "sql/catalog/sql_catalog.h"
#include "sql/executor/ddl/sequences.h"
#include "sql/executor/mod/execution_result.h"
#include "sql/executor/mod/transaction_context.h"
#include "sql/executor/query/sorted_rows.h"
#include "sql/planner/routing/cluster_state.h"

namespace morvel::sql {
class CsvByteReader;
class CsvByteWriter;
}  // namespace morvel::sql

namespace morvel::embedded {

class EmbeddedTransaction;
class SqlSession;
struct SqlStreamPlan;
struct SharedExecutionRequest;
struct SharedExecutionReport;

// Settings handed over by the opener; nothing here reads them yet.
struct OpenSettings {
  std::optional<uint32_t> worker_threads;
  uint64_t row_budget = 100000;
  uint64_t byte_budget = 16777216;
  bool enabled = true;
};

// The in-memory columnar mode of a database created in memory.
struct InMemoryColumnarState {
  explicit InMemoryColumnarState(std::optional<uint64_t> limit) : memory_limit_bytes(limit) {}
  std::optional<uint64_t> memory_limit_bytes;
  RwLock<SeededTextMap<Bytes>> tables{LockName{"columnar tables"}};
  uint64_t counter = 0;
};

// Catalog and namespace records of the committed catalog. Read and written only while
// `EmbeddedDatabase::catalog` is held (for writing when changed).
struct CatalogRecords {
  std::map<std::string, sql::PersistedCatalogMeta> catalogs;
  std::map<sql::NamespaceName, sql::PersistedNamespaceMeta> namespaces;
};

// One stored sequence: its name (the key after "__sequence__/") and its decoded state.
struct ListedSequence {
  std::string name;
  sql::SequenceState state;
};

// The handle's maps hash under seeds of their own from the system random source.
using TableInfoCache = SeededTextMap<std::shared_ptr<const sql::TableMetadata>>;
using VectorCache = std::optional<SeededTextMap<Bytes>>;

class EmbeddedDatabase : public std::enable_shared_from_this<EmbeddedDatabase> {
 public:
  // A handle over `store` with an empty catalog and empty caches; the columnar state exists
  // when `in_memory`. Never fails.
  static std::shared_ptr<EmbeddedDatabase> create(KvStore store, bool in_memory,
                                                  std::optional<uint64_t> memory_limit_bytes = {},
                                                  OpenSettings settings = {});
  // The constructors of the Python Database: the store on disk at `path` with its catalog
  // loaded; a new in-memory store with its catalog loaded; an in-memory store with a memory
  // limit and no catalog load (as `Database.new` without the limit). A failed store open is
  // Core, a failed load the Sql error of the catalog.
  static EmbeddedResult<std::shared_ptr<EmbeddedDatabase>> open(const std::filesystem::path& path);
  static EmbeddedResult<std::shared_ptr<EmbeddedDatabase>> open_in_memory();
  static std::shared_ptr<EmbeddedDatabase> open_with_config(std::optional<uint64_t> memory_limit);

  // Rebuilds the committed catalog from the store (migrating a legacy layout first). On
  // failure the catalog stays as it was and the error is Sql (MORVEL-C999 for a record or
  // header that cannot be read) or CatalogLockPoisoned.
  EmbeddedResult<void> load_catalog();

  // ---- SQL in autocommit (sql_api) ----------------------------------------------------
  // Runs every statement of `sql` in one key-value transaction and one catalog overlay,
  // committed once after the last; the first failure undoes the whole text. A text of exactly
  // one PRAGMA, diagnostic call or sequence call runs through the autocommit dispatcher. One
  // result per statement; an empty list for a text without statements. A commit that meets
  // another transaction's runs the whole text again, up to kAutocommitAttempts times in all,
  // before the conflict is returned. Thread-safe.
  EmbeddedResult<std::vector<sql::ExecutionResult>> execute_sql_batch(std::string_view sql);
  static constexpr int kAutocommitAttempts = 8;
  // The last statement's result of execute_sql_batch, or Success for an empty text.
  EmbeddedResult<sql::ExecutionResult> execute_sql(std::string_view sql);

  // ---- SQL result streams (owned_sql) --------------------------------------------------
  // Plans `sql` as a row stream over the committed catalog: exactly one SELECT of one table (or
  // without FROM) with a row-local WHERE, projection, LIMIT and OFFSET only. Refusals are Sql
  // errors with the code "unsupported_streaming_sql"; a missing table is TableNotFound. Opens
  // no session or cursor; leaves the database unchanged. Thread-safe.
  EmbeddedResult<SqlStreamPlan> open_sql_stream(std::string_view sql);

  // ---- prepare (sql_api) ---------------------------------------------------------------
  // The number of `?` placeholders of `sql` once it parses as exactly one statement: its parse
  // error as Sql, PreparedRequiresOneStatement for none or several. Reads nothing of the
  // database. Thread-safe.
  EmbeddedResult<size_t> prepare(std::string_view sql) const;

  // ---- sequences (python_services.cpp) --------------------------------------------------
  // Every stored sequence with its state, sorted by name, read from one read-only snapshot. A
  // failed scan is the Sql error of the key-value failure, a bad name or state that of
  // decode_sequences. Thread-safe.
  EmbeddedResult<std::vector<ListedSequence>> list_sequences();

  // ---- CSV copies (sql_api/csv_copy.h) ---------------------------------------------------
  // The rows of `source` appended to `table`, the first line skipped as a header when
  // `header`; or every row of `table` written to `destination`, a header line first when
  // `header`. One copy transaction each, with the committed catalog read-locked throughout:
  // everything or nothing is stored. The number of rows copied; failures are Sql errors (the
  // reader's or writer's own failures as BulkLoad). Thread-safe.
  EmbeddedResult<uint64_t> copy_from_csv(std::string_view table,
                                         std::unique_ptr<sql::CsvByteReader> source, bool header);
  EmbeddedResult<uint64_t> copy_to_csv(std::string_view table, sql::CsvByteWriter& destination,
                                       bool header);

  // ---- transactions (owned_session) ---------------------------------------------------
  // A new transaction with its own owned key-value transaction: read-write with a change
  // tracker for the journal, or read-only. Core when the store refuses.
  EmbeddedResult<std::unique_ptr<EmbeddedTransaction>> begin(bool read_write);

  // ---- shared execution (sql_session) -------------------------------------------------
  // Runs the request's steps through `session` (Idle when handed in) and reports each; never
  // fails as a whole. The caller releases the session afterwards, which rolls back a
  // transaction left open.
  SharedExecutionReport execute_shared(SqlSession& session, const SharedExecutionRequest& request);

  // ---- cache upkeep -------------------------------------------------------------------
  // Merges a committed overlay into the committed catalog; the caller holds `catalog` for
  // writing and passes its guard's catalog. Cannot fail.
  void apply_overlay(sql::SqlCatalog& committed, sql::CatalogOverlay overlay);
  // Moves `catalog_generation` on by one, then empties the table-info cache.
  void invalidate_table_info_cache();
  // Empties the HNSW cache and sets the vector cache absent.
  void reset_vector_caches();

  // ---- services of the Python layer (python_services.cpp) ----------------------------
  // Creates (or replaces) the stored index `name` as an empty graph of `config`, committed in
  // one key-value transaction, and only then caches it. Core for a bad configuration, a
  // storage or a commit failure; nothing is stored or cached then.
  EmbeddedResult<void> create_hnsw_index(std::string_view name, const HnswConfig& config);
  // The checkpoint of Database.close: nothing for an in-memory store; on disk the first call
  // checkpoints and later calls return at once. A failed checkpoint is Core and re-arms it.
  EmbeddedResult<void> flush_on_close();
  // Database.flush: on disk every memtable written to table files and the log they cover
  // released; nothing for an in-memory store. A failed checkpoint is Core. Thread-safe.
  EmbeddedResult<void> checkpoint();
  // A copy of the cluster state, or ClusterStateLockPoisoned. Thread-safe.
  EmbeddedResult<sql::ClusterState> cluster_state_snapshot() const;

  // Database.memory_usage: the bytes the in-memory store holds for its entries and its deletion
  // trace; 0 on disk. Atomic loads: never waits for a writer. Thread-safe.
  uint64_t memory_used_bytes() const;
  // The store, and whether it is in memory, for the DataFrame engine's columnar segment scan
  // (which lives above this layer). The handle stays valid while the database lives.
  const KvStore& kv_store() const { return store; }
  bool is_in_memory() const { return in_memory; }

  // NotInMemoryColumnarMode for a database opened from disk.
  EmbeddedResult<InMemoryColumnarState*> columnar_state();

  KvStore store;
  // The committed catalog; its lock's poisoned text is "catalog lock poisoned".
  sql::SharedSqlCatalog catalog = sql::make_shared_sql_catalog();
  CatalogRecords catalog_records;
  HnswCache hnsw_cache;
  // Held from an HNSW-changing commit to its cache update, and across a search miss's load and
  // insert, so that the cache never ends up with an older state than the newest commit's.
  std::mutex hnsw_publish;
  RwLock<VectorCache> vector_cache{LockName{"vector cache"}};
  RwLock<TableInfoCache> table_info_cache{LockName{"table info cache"}};
  std::atomic<uint64_t> catalog_generation{0};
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

  explicit EmbeddedDatabase(KvStore s) : store(s), secondary_store(std::move(s)) {}
};

// The sequences of `entries` (key-value pairs under "__sequence__/", in key order). A name that
// is not UTF-8 is InvalidOperation("sequence introspection", the UTF-8 error); a state that
// does not decode is its own error. Nothing partial is returned.
Result<std::vector<ListedSequence>, sql::ExecutorError> decode_sequences(
    const std::vector<std::pair<Bytes, Bytes>>& entries);

// The committed catalog's write guard, or CatalogLockPoisoned.
EmbeddedResult<sql::SharedSqlCatalog::WriteGuard> write_catalog(EmbeddedDatabase& db);
EmbeddedResult<sql::SharedSqlCatalog::ReadGuard> read_catalog(EmbeddedDatabase& db);

}  // namespace morvel::embedded
