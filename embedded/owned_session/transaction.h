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
#include "embedded/coded_failure.h"
#include "embedded/database.h"
#include "embedded/embedded_error.h"
#include "embedded/statement_cache.h"
#include "sql/catalog/catalog_overlay.h"
#include "sql/executor/mod/execution_result.h"
#include "sql/storage/index_upkeep.h"
#include "sql/storage/range_changes.h"

namespace morvel::embedded {

struct TransactionSavepoint;
struct TransactionState;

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
  // The same through a plan the statement cache keeps for the template and the literals'
  // shapes, the text spliced only when it must be parsed; none when no plan is kept or the
  // transaction has changed definitions (the caller splices and calls execute_spliced_sql).
  // `params` are the parameters as bound (a value, or its literal), one per placeholder.
  std::optional<EmbeddedResult<sql::ExecutionResult>> execute_kept_sql(
      std::string_view sql_template, std::span<const ParamValue> params);
  // The same with literal texts.
  std::optional<EmbeddedResult<sql::ExecutionResult>> execute_kept_sql(
      std::string_view sql_template, std::span<const std::string> literals);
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
  // Why commit (or rollback) may not run now because of a stream of this transaction: its
  // session is leased by a stream ("stream_active", "commit is not allowed while a transaction
  // stream is active" / "rollback is not allowed ..."), or, for commit only, a stream's
  // operation failed ("stream_abort_required", "transaction stream requires rollback before
  // commit"). Nothing when it may. Reads the session's state only.
  std::optional<CodedFailure> commit_refusal() const;
  std::optional<CodedFailure> rollback_refusal() const;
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

  // ---- key-value entries ----------------------------------------------------------------
  // Transaction.get / put / delete: each one operation on the session (refused while another
  // runs), ended as successful whatever the call returned, so a failed call leaves the session
  // usable; an error ending the operation wins over the call's own.
  CoreResult<std::optional<Bytes>> get(const Bytes& key);
  CoreResult<void> put(Bytes key, Bytes value);
  CoreResult<void> delete_key(Bytes key);

  // ---- HNSW indexes (hnsw_session.cpp) ---------------------------------------------------
  // Each is one session operation at most over the transaction's working copy of `name`,
  // taken on first use from the database's HNSW cache when the cache holds the index as this
  // transaction sees it, else loaded through the session (a failed load changes nothing). The
  // commit writes the changed entries and publishes the copy into the cache. TxnReadOnly for a
  // read-only transaction, IndexNotFound without the index, or the index's own refusal.
  CoreResult<void> upsert_to_hnsw(const std::string& name, ByteView key,
                                  std::span<const float> vector, ByteView metadata);
  // Whether `key` was live in the index (and is now deleted).
  CoreResult<bool> delete_from_hnsw(const std::string& name, ByteView key);

  // ReadWrite or ReadOnly, as begun.
  TxnMode mode() const { return mode_; }
  bool read_write() const { return mode_ == TxnMode::ReadWrite; }
  // Whether a statement failed since the begin or the last rollback to a savepoint: commit
  // refuses then.
  bool failed() const;

  const std::shared_ptr<EmbeddedDatabase>& database() const { return database_; }
  // The owned key-value session the transaction's operations and streams lease.
  const std::shared_ptr<OwnedTransactionSession>& session() const { return session_; }

  ~EmbeddedTransaction();

  // The transaction's state (embedded/owned_session/transaction_state.h): complete only inside
  // embedded/, whose services are the only code that reads or changes it.
  TransactionState& state() { return *state_; }
  const TransactionState& state() const { return *state_; }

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
  // Runs a hit of the statement cache; `text()` gives the spliced text, parsed only when a
  // point read hands the statement back.
  template <class Text>
  EmbeddedResult<sql::ExecutionResult> run_hit(StatementCache::Hit& hit, const Text& text);
  // A kept point read through this transaction, under the catalog read lock with the entry's
  // epoch checked; none when the general path must run the text. A failure marks the
  // transaction failed, as a failed statement does.
  std::optional<EmbeddedResult<sql::ExecutionResult>> run_kept_point_read(
      const StatementCache::Hit& hit);
  // The working copy of `name` (see upsert_to_hnsw).
  CoreResult<sql::HnswIndexState*> working_hnsw_index(const std::string& name);

  std::shared_ptr<EmbeddedDatabase> database_;
  std::shared_ptr<OwnedTransactionSession> session_;
  TxnMode mode_;
  const std::unique_ptr<TransactionState> state_;
};

// One session operation: begins it, runs `op(OwnedTransaction&)` under the session lock and ends
// it as successful whatever `op` returned (so the session is usable afterwards). The error is
// the refusal, the closed-transaction error, or `op`'s own.
template <class Op>
auto in_session(const std::shared_ptr<OwnedTransactionSession>& session, Op&& op)
    -> std::invoke_result_t<Op, OwnedTransaction&> {
  return session->run_operation(std::forward<Op>(op));
}

}  // namespace morvel::embedded
