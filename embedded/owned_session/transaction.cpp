#include "embedded/owned_session/transaction.h"

#include "embedded/database_state.h"
#include "embedded/owned_session/hnsw_session.h"
#include "embedded/owned_session/transaction_state.h"
#include "sql/catalog/catalog_persistence.h"
#include "sql/storage/catalog_index_state.h"

namespace morvel::embedded {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

EmbeddedResult<size_t> find_savepoint(const std::vector<TransactionSavepoint>& savepoints,
                                      std::string_view name) {
  for (size_t i = savepoints.size(); i-- > 0;) {
    if (ascii_iequal(savepoints[i].name, name)) return i;
  }
  return unexpected(EmbeddedError::SavepointNotFound{std::string(name)});
}

EmbeddedTransaction::EmbeddedTransaction(std::shared_ptr<EmbeddedDatabase> db,
                                         std::shared_ptr<OwnedTransactionSession> session,
                                         std::optional<sql::SqlDataSnapshot> changes)
    : database_(std::move(db)),
      session_(std::move(session)),
      mode_(changes ? TxnMode::ReadWrite : TxnMode::ReadOnly),
      state_(std::make_unique<TransactionState>(std::move(changes), &database_->state().hnsw_cache,
                                                committed_hnsw_loader(*database_))) {}

EmbeddedTransaction::~EmbeddedTransaction() = default;

bool EmbeddedTransaction::failed() const { return state_->failed; }

EmbeddedResult<std::unique_ptr<EmbeddedTransaction>> EmbeddedDatabase::begin(bool read_write) {
  const TxnMode mode = read_write ? TxnMode::ReadWrite : TxnMode::ReadOnly;
  std::optional<sql::SharedSqlCatalog::ReadGuard> guard;
  // A writer stamps under the catalog, so that no commit that changes or checks the catalog
  // (those hold it for writing) is between its key-value commit and its number: a stamp older
  // than the snapshot would refuse this transaction's commit for nothing. A CSV copy holds the
  // catalog for reading through its commit and numbers it after the key-value commit, so it can
  // be between them: a writer that changes that table's entry is then refused once without need
  // (and may run again). A reader's older stamp only hides an index from it.
  if (read_write) {
    auto held = MORVEL_TRY(read_catalog(*this));
    guard.emplace(std::move(held));
  }
  sql::CommitLedger::Hold stamp = state_->commits.hold();
  std::unique_ptr<OwnedTransaction> owned = MORVEL_TRY(state_->store.begin_owned_transaction(mode));
  std::shared_ptr<OwnedTransactionSession> session =
      OwnedTransactionSession::create(std::move(owned));
  std::optional<sql::SqlDataSnapshot> changes;
  if (read_write) {
    // Only the pre-images of the keys the transaction writes are kept (by the tracker), so
    // beginning costs nothing that grows with the database.
    changes.emplace(
        sql::SqlDataSnapshot::sharing(to_bytes("local-default"), 1, journal_index_tables(**guard)));
    changes->charge_to(state_->store.memory());
  }
  guard.reset();
  auto txn = std::make_unique<EmbeddedTransaction>(shared_from_this(), std::move(session),
                                                   std::move(changes));
  txn->state().overlay.see_as_of(state_->commits, stamp.stamp());
  txn->state().commit_stamp = std::move(stamp);
  return txn;
}

EmbeddedResult<void> EmbeddedTransaction::commit() {
  if (state_->failed) return unexpected(EmbeddedError::TransactionFailed{});
  EmbeddedDatabase& db = *database_;
  // Filled inside the session operation and held through the key-value commit and the merge.
  std::optional<sql::SharedSqlCatalog::WriteGuard> catalog;
  std::optional<EmbeddedError> failure;
  sql::CommitMarks marks;
  auto staged = in_session(session_, [&](OwnedTransaction& owned) -> CoreResult<void> {
    KvTransaction txn = KvTransaction::borrow_owned(owned);
    if (auto flushed = state_->hnsw_staging.flush(txn, /*dirty_only=*/false); !flushed) {
      failure = EmbeddedError(std::move(flushed).error());
      return {};
    }
    auto guard = write_catalog(db);
    if (!guard) {
      failure = std::move(guard).error();
      return {};
    }
    catalog.emplace(std::move(*guard));
    marks = sql::CommitMarks::of(state_->data_snapshot ? &*state_->data_snapshot : nullptr,
                                 **catalog, state_->overlay);
    if (marks.meets_later_commit(db.state().commits, state_->commit_stamp.stamp())) {
      failure = EmbeddedError(CoreError::TxnConflict{});
      return {};
    }
    if (!state_->overlay.empty()) {
      if (auto persisted = sql::persist_catalog_changes(txn, **catalog, state_->overlay);
          !persisted) {
        failure = sql::SqlError::from_catalog_persistence_error(std::move(persisted).error());
        return {};
      }
    }
    if (state_->data_snapshot) {
      // The tracker is only read: it stays with the transaction until the key-value commit
      // succeeded, so a retry after a failure here or below writes the same journal.
      if (auto journal = sql::write_range_changes(*state_->data_snapshot, txn); !journal) {
        failure = EmbeddedError(std::move(journal).error());
      }
    }
    return {};
  });
  if (!staged) return unexpected(EmbeddedError(std::move(staged).error()));
  if (failure) return unexpected(std::move(*failure));

  {
    // Commits that changed HNSW indexes publish in commit order.
    std::unique_lock publish(db.state().hnsw_publish, std::defer_lock);
    if (!state_->hnsw_staging.empty() || state_->sql_changed_data) publish.lock();
    if (auto finished = session_->finish(true); !finished) {
      return unexpected(EmbeddedError(std::move(finished).error()));
    }
    state_->data_snapshot.reset();
    db.apply_overlay(**catalog, std::exchange(state_->overlay, sql::CatalogOverlay{}));
    marks.record(db.state().commits);
    catalog.reset();
    state_->commit_stamp.release();
    if (state_->schema_changed) db.invalidate_table_info_cache();
    if (state_->vectors_changed) db.state().vector_cache.write_or_throw()->reset();
    // Indexes written past the map (DDL): whatever the cache holds of them is older than this
    // commit. The map's own states are what the commit stored.
    if (state_->sql_bypassed_hnsw) db.state().hnsw_cache.clear();
    state_->hnsw_staging.publish();
  }
  return {};
}

std::optional<CodedFailure> EmbeddedTransaction::commit_refusal() const {
  switch (session_->state()) {
    case OwnedTransactionSession::kInOperation:
      return CodedFailure{"stream_active",
                          "commit is not allowed while a transaction stream is active"};
    case OwnedTransactionSession::kFailed:
      return CodedFailure{"stream_abort_required",
                          "transaction stream requires rollback before commit"};
    default:
      return std::nullopt;
  }
}

std::optional<CodedFailure> EmbeddedTransaction::rollback_refusal() const {
  if (session_->state() != OwnedTransactionSession::kInOperation) return std::nullopt;
  return CodedFailure{"stream_active",
                      "rollback is not allowed while a transaction stream is active"};
}

EmbeddedResult<void> EmbeddedTransaction::rollback() {
  MORVEL_TRY(session_->finish(false));
  state_->hnsw_staging.rollback(/*dirty_only=*/false);
  // Indexes whose changes were flushed cannot be undone in memory: give_back releases them.
  state_->hnsw_staging.give_back();
  state_->overlay = sql::CatalogOverlay{};
  state_->commit_stamp.release();
  return {};
}

EmbeddedResult<void> EmbeddedTransaction::savepoint(std::string_view name) {
  SavepointId id =
      MORVEL_TRY(in_session(session_, [](OwnedTransaction& owned) -> CoreResult<SavepointId> {
        return owned.savepoint();
      }));
  state_->savepoints.push_back(TransactionSavepoint{
      std::string(name), state_->overlay, id, state_->schema_changed, state_->vectors_changed});
  return {};
}

EmbeddedResult<void> EmbeddedTransaction::rollback_to_savepoint(std::string_view name) {
  const size_t p = MORVEL_TRY(find_savepoint(state_->savepoints, name));
  const SavepointId id = state_->savepoints[p].kv_savepoint;
  MORVEL_TRY_VOID(in_session(session_, [&](OwnedTransaction& owned) -> CoreResult<void> {
    MORVEL_TRY_VOID(owned.rollback_to_savepoint(id));
    // Index states whose flushed changes the rollback undid are read again on next use.
    KvTransaction txn = KvTransaction::borrow_owned(owned);
    return state_->hnsw_staging.drop_undone(txn);
  }));
  state_->overlay = state_->savepoints[p].overlay;
  state_->schema_changed = state_->savepoints[p].schema_changed;
  state_->vectors_changed = state_->savepoints[p].vectors_changed;
  state_->failed = false;
  state_->savepoints.resize(p + 1);
  return {};
}

EmbeddedResult<void> EmbeddedTransaction::release_savepoint(std::string_view name) {
  const size_t p = MORVEL_TRY(find_savepoint(state_->savepoints, name));
  const SavepointId id = state_->savepoints[p].kv_savepoint;
  MORVEL_TRY_VOID(in_session(session_, [&](OwnedTransaction& owned) -> CoreResult<void> {
    return owned.release_savepoint(id);
  }));
  state_->savepoints.resize(p);
  return {};
}

}  // namespace morvel::embedded
