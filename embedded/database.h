// EmbeddedDatabase: the engine-side database handle the Python layer drives, as a set of
// services (SQL in autocommit and in transactions, result streams, prepare, sequences, CSV
// copies, HNSW indexes, checkpoints) over a private DatabaseState (embedded/database_state.h:
// the store, the committed catalog, the caches and the cluster state). Transactions, sessions
// and streams hold shares of it, so it lives until the last of them is released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kv/kv_store.h"
#include "core/vector/hnsw_config.h"
#include "core/vector/hnsw_index.h"
#include "embedded/embedded_error.h"
#include "embedded/param_value.h"
#include "sql/catalog/catalog_overlay.h"
#include "sql/catalog/sql_catalog.h"
#include "sql/executor/ddl/sequences.h"
#include "sql/executor/mod/execution_result.h"
#include "sql/executor/mod/transaction_context.h"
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

// One stored sequence: its name (the key after "__sequence__/") and its decoded state.
struct ListedSequence {
  std::string name;
  sql::SequenceState state;
};

struct DatabaseState;
struct InMemoryColumnarState;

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
  // execute_sql of `spliced`, the text `sql_template` with `literals` spliced in at their
  // placeholders (splice_placeholder_literals_at). A lone statement whose plan holds the
  // literals only as values is kept in the statement cache under the template and the shapes
  // of the literals, and later texts of the same key run a copy of that plan with their own
  // literals, unparsed and unplanned; results and errors are those of execute_sql. Thread-safe.
  EmbeddedResult<sql::ExecutionResult> execute_spliced_sql(std::string_view sql_template,
                                                           std::string_view spliced,
                                                           std::span<const size_t> literal_at,
                                                           std::span<const std::string> literals);
  // The same through a plan the statement cache keeps for the template and the literals'
  // shapes, the text spliced only when it must be parsed; none when no plan is kept (the
  // caller splices and calls execute_spliced_sql). `vectors` (empty, or one per literal) gives
  // the parameters bound as numbers (sql_api/placeholders.h), whose literals may be unwritten.
  // `params` are the parameters as bound (a value, or its literal), one per placeholder.
  std::optional<EmbeddedResult<sql::ExecutionResult>> execute_kept_sql(
      std::string_view sql_template, std::span<const ParamValue> params,
      std::span<const std::vector<double>> vectors = {});
  // The same with literal texts.
  std::optional<EmbeddedResult<sql::ExecutionResult>> execute_kept_sql(
      std::string_view sql_template, std::span<const std::string> literals,
      std::span<const std::vector<double>> vectors = {});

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
  // Index id → table id over `committed` (the committed catalog, which the caller holds), for
  // the change journal's index entries: made once per catalog change and shared, so beginning
  // a writing transaction costs nothing that grows with the catalog.
  std::shared_ptr<const std::map<uint32_t, uint32_t>> journal_index_tables(
      const sql::SqlCatalog& committed);
  // Empties the HNSW cache and sets the vector cache absent.
  void reset_vector_caches();

  // ---- HNSW indexes (owned_session/hnsw_session.cpp) ---------------------------------
  // The database's one cache of committed indexes serves these, the SQL statements and the
  // transactions' working copies alike. All are thread-safe.
  // Creates (or replaces) the stored index `name` as an empty graph of `config`, committed in
  // one key-value transaction, and only then caches it. Core for a bad configuration, a
  // storage or a commit failure; nothing is stored or cached then.
  EmbeddedResult<void> create_hnsw_index(std::string_view name, const HnswConfig& config);
  // The committed index of `name`: the cached one, else read through a new read-only
  // transaction and cached. The load holds the publish lock, so that no commit falls between
  // its read and its insert (the cache never gets an older state than the newest commit's).
  // Sets `*loaded` to whether it was read. IndexNotFound or the reader's errors; nothing is
  // cached then.
  CoreResult<std::shared_ptr<HnswIndex>> load_hnsw_index(const std::string& name,
                                                         bool* loaded = nullptr);
  // Searches the committed index (load_hnsw_index); `*metric` (when given) is the index's
  // metric. With MORVEL_PROFILE_HNSW set (to anything), writes one timing line to standard
  // error per successful search. The errors are Core.
  EmbeddedResult<HnswSearchOutput> search_hnsw(const std::string& name,
                                               std::span<const float> query, uint64_t k,
                                               std::optional<uint64_t> ef_search,
                                               Metric* metric = nullptr);
  // The statistics of the committed index (load_hnsw_index). The errors are Core.
  EmbeddedResult<HnswStats> hnsw_stats(const std::string& name);
  // Deletes every stored entry of the index in one committed transaction, then its cache
  // entry; IndexNotFound (Core) when it has no metadata. Holds the publish lock throughout.
  EmbeddedResult<void> drop_hnsw_index(const std::string& name);

  // ---- services of the Python layer (python_services.cpp) ----------------------------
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
  const KvStore& kv_store() const;
  bool is_in_memory() const;

  // NotInMemoryColumnarMode for a database opened from disk.
  EmbeddedResult<InMemoryColumnarState*> columnar_state();

  // A handle over `store`, as create makes it; callers use create or open.
  explicit EmbeddedDatabase(KvStore store);
  ~EmbeddedDatabase();
  EmbeddedDatabase(const EmbeddedDatabase&) = delete;
  EmbeddedDatabase& operator=(const EmbeddedDatabase&) = delete;

  // The engine's state (embedded/database_state.h): complete only inside embedded/, whose
  // services are the only code that reads or changes it.
  DatabaseState& state() { return *state_; }
  const DatabaseState& state() const { return *state_; }

 private:
  const std::unique_ptr<DatabaseState> state_;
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
