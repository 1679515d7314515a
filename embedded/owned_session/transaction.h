// EmbeddedTransaction: one owned key-value transaction of the embedded API (held in an
// OwnedTransactionSession) with the catalog changes of its statements, its savepoints, the HNSW
// indexes it changed and the change tracker its commit writes the change journal from. It is
// begun by EmbeddedDatabase::begin, runs SQL through execute_sql (sql_api) and ends with commit
// or rollback; released unfinished, its session rolls the key-value transaction back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kv/owned_session.h"
#include "core/vector/flat_vectors.h"
#include "embedded/database.h"
#include "embedded/embedded_error.h"
#include "embedded/statement_cache.h"
#include "sql/catalog/catalog_overlay.h"
#include "sql/executor/mod/execution_result.h"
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

// Used by one thread at a time (the Python layer and the SQL session serialise their calls);
// its session refuses a second concurrent operation.
class EmbeddedTransaction {
 public:
  EmbeddedTransaction(std::shared_ptr<EmbeddedDatabase> db,
                      std::shared_ptr<OwnedTransactionSession> session,
                      std::optional<sql::SqlDataSnapshot> changes);
  EmbeddedTransaction(const EmbeddedTransaction&) = delete;
  EmbeddedTransaction& operator=(const EmbeddedTransaction&) = delete;

  // Runs every statement of `sql` inside this transaction (defined in sql_api). A failure
  // marks the transaction failed; the statements before it keep their effects. Commits nothing.
  EmbeddedResult<sql::ExecutionResult> execute_sql(std::string_view sql);
  // execute_sql of `spliced`, `sql_template` with `literals` spliced in at `literal_at`, with
  // the database's statement cache (EmbeddedDatabase::execute_spliced_sql) while the
  // transaction has changed no definitions, as its plans are then those of the committed
  // catalog alone.
  EmbeddedResult<sql::ExecutionResult> execute_spliced_sql(std::string_view sql_template,
                                                           std::string_view spliced,
                                                           std::span<const size_t> literal_at,
                                                           std::span<const std::string> literals);
  // EmbeddedDatabase::open_sql_stream against this transaction's view (its overlay before the
  // committed catalog), defined in owned_sql. Begins no operation on the session: the stream
  // leases it when it opens its cursor.
  EmbeddedResult<SqlStreamPlan> open_sql_stream(std::string_view sql);

  // Refuses a failed transaction (TransactionFailed, nothing changes). Otherwise writes the
  // staged HNSW state, the catalog records (under the catalog write lock, held through the
  // key-value commit and the merge so no other commit's names slip in between) and the change
  // journal, commits, then publishes the catalog changes and the HNSW indexes. A failure before
  // the key-value commit leaves the transaction open and unchanged, change tracker included, so
  // a retry writes the same journal; a failed key-value commit stores nothing.
  EmbeddedResult<void> commit();
  // Rolls back the key-value transaction (allowed after a failed operation too), then restores
  // the staged HNSW graphs and drops the catalog changes. A failed rollback changes nothing else.
  EmbeddedResult<void> rollback();

  EmbeddedResult<void> savepoint(std::string_view name);
  // Restores the key-value writes, catalog changes and flags of the newest matching savepoint,
  // clears `failed` and forgets the newer savepoints; the savepoint itself stays.
  EmbeddedResult<void> rollback_to_savepoint(std::string_view name);
  // Forgets the newest matching savepoint and every newer one; the changes stay.
  EmbeddedResult<void> release_savepoint(std::string_view name);

  // ---- flat vectors (transaction_vectors.cpp) -------------------------------------------
  // Each is one operation on the session (refused while another runs) over the vector entries
  // of this transaction's view; the errors are the session's refusal or the store's.
  // The stored vector of `key`, nothing when the key holds none; UnsupportedMetric when it was
  // stored under another metric.
  CoreResult<std::optional<std::vector<float>>> get_vector(ByteView key, Metric metric);
  // get_vector of each key, in order, read in one operation; the first failure ends it.
  CoreResult<std::vector<std::optional<std::vector<float>>>> get_vectors(
      const std::vector<Bytes>& keys, Metric metric);
  // Stores `components` and `metadata` under `key` for `metric`, replacing what was there;
  // InvalidFormat for an empty vector, before anything is touched.
  CoreResult<void> upsert_vector(ByteView key, ByteView metadata, std::span<const float> components,
                                 Metric metric);
  // At most `k` stored vectors nearest `query` by `metric`, best first (score, then key bytes),
  // by an exhaustive scan; with `filter_keys`, exactly those keys in that order.
  CoreResult<std::vector<FlatSearchHit>> search_similar(
      std::span<const float> query, Metric metric, uint64_t k,
      const std::optional<std::vector<Bytes>>& filter_keys);

  // ReadWrite or ReadOnly, as begun.
  TxnMode mode() const { return mode_; }
  bool read_write() const { return mode_ == TxnMode::ReadWrite; }

  const std::shared_ptr<EmbeddedDatabase>& database() const { return database_; }
  const std::shared_ptr<OwnedTransactionSession>& session() const { return session_; }
  sql::HnswStateMap& hnsw_working_set() { return hnsw_staging_; }
  sql::CatalogOverlay& overlay() { return overlay_; }
  const std::vector<TransactionSavepoint>& savepoints() const { return savepoints_; }
  // The change tracker of a read-write transaction (null for a read-only one).
  sql::SqlDataSnapshot* data_snapshot() { return data_snapshot_ ? &*data_snapshot_ : nullptr; }

  bool schema_changed = false;
  bool vectors_changed = false;
  bool failed = false;

 private:
  // Where the first statement's plan comes from: a kept plan (`hit`), or planning, after which
  // a qualifying plan is kept (`fill`, `kept` holding the statements).
  struct CacheUse {
    StatementCache::Hit* hit = nullptr;
    const std::string* key = nullptr;
    std::string_view text;
    std::span<const size_t> literal_at;
    std::span<const std::string> literals;
    std::shared_ptr<StatementCache::Kept> kept;
  };
  EmbeddedResult<sql::ExecutionResult> run_statements(
      const std::vector<sql::ast::Statement>& statements, CacheUse* cache);

  std::vector<TransactionSavepoint> savepoints_;
  std::optional<sql::SqlDataSnapshot> data_snapshot_;
  std::shared_ptr<EmbeddedDatabase> database_;
  std::shared_ptr<OwnedTransactionSession> session_;
  sql::CatalogOverlay overlay_;
  sql::HnswStateMap hnsw_staging_;
  TxnMode mode_;
  // Set by a write statement of execute_sql: HNSW indexes it changed went through per-call
  // states, so the commit drops the cache's older copies.
  bool sql_changed_data_ = false;
  // A statement of this transaction wrote HNSW entries past the index map (keeps_hnsw_cache):
  // the commit empties the database's HNSW cache.
  bool sql_bypassed_hnsw_ = false;
};

// One session operation: begins it, runs `op(OwnedTransaction&)` under the session lock and ends
// it as successful whatever `op` returned (so the session is usable afterwards). The error is
// the refusal, the closed-transaction error, or `op`'s own.
template <class Op>
auto in_session(const std::shared_ptr<OwnedTransactionSession>& session, Op&& op)
    -> std::invoke_result_t<Op, OwnedTransaction&> {
  SessionLease lease = MORVEL_TRY(session->begin_operation());
  auto result = session->run(lease, std::forward<Op>(op));
  auto ended = session->end_operation(std::move(lease), false);
  if (result && !ended) return unexpected(std::move(ended).error());
  return result;
}

}  // namespace morvel::embedded
