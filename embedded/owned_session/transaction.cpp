#include "embedded/owned_session/transaction.h"

#include "embedded/database_state.h"
#include "embedded/owned_session/hnsw_session.h"
#include "sql/catalog/catalog_persistence.h"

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

// Index id → table id over the committed catalog, for the journal's index entries.
std::map<uint32_t, uint32_t> index_tables_of(const sql::SqlCatalog& catalog) {
  std::map<uint32_t, uint32_t> out;
  for (const auto& [name, index] : catalog.indexes()) {
    if (const sql::TableMetadata* table = catalog.find_table(index.table)) {
      out.emplace(index.index_id, table->table_id);
    }
  }
  return out;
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
    : data_snapshot_(std::move(changes)),
      database_(std::move(db)),
      session_(std::move(session)),
      hnsw_staging_(&database_->state().hnsw_cache, committed_hnsw_loader(*database_)),
      mode_(data_snapshot_ ? TxnMode::ReadWrite : TxnMode::ReadOnly) {}

EmbeddedResult<std::unique_ptr<EmbeddedTransaction>> EmbeddedDatabase::begin(bool read_write) {
  const TxnMode mode = read_write ? TxnMode::ReadWrite : TxnMode::ReadOnly;
  std::unique_ptr<OwnedTransaction> owned = MORVEL_TRY(state_->store.begin_owned_transaction(mode));
  std::shared_ptr<OwnedTransactionSession> session =
      OwnedTransactionSession::create(std::move(owned));
  std::optional<sql::SqlDataSnapshot> changes;
  if (read_write) {
    // Only the pre-images of the keys the transaction writes are kept (by the tracker), so
    // beginning costs nothing that grows with the database.
    auto guard = MORVEL_TRY(read_catalog(*this));
    changes.emplace(to_bytes("local-default"), 1, index_tables_of(*guard));
    changes->charge_to(state_->store.memory());
  }
  return std::make_unique<EmbeddedTransaction>(shared_from_this(), std::move(session),
                                               std::move(changes));
}

EmbeddedResult<void> EmbeddedTransaction::commit() {
  if (failed) return unexpected(EmbeddedError::TransactionFailed{});
  EmbeddedDatabase& db = *database_;
  // Filled inside the session operation and held through the key-value commit and the merge.
  std::optional<sql::SharedSqlCatalog::WriteGuard> catalog;
  std::optional<EmbeddedError> failure;
  auto staged = in_session(session_, [&](OwnedTransaction& owned) -> CoreResult<void> {
    KvTransaction txn = KvTransaction::borrow_owned(owned);
    if (auto flushed = hnsw_staging_.flush(txn, /*dirty_only=*/false); !flushed) {
      failure = EmbeddedError(std::move(flushed).error());
      return {};
    }
    auto guard = write_catalog(db);
    if (!guard) {
      failure = std::move(guard).error();
      return {};
    }
    catalog.emplace(std::move(*guard));
    if (!overlay_.empty()) {
      if (auto persisted = sql::persist_catalog_changes(txn, **catalog, overlay_); !persisted) {
        failure = sql::SqlError::from_catalog_persistence_error(std::move(persisted).error());
        return {};
      }
    }
    if (data_snapshot_) {
      // The tracker is only read: it stays with the transaction until the key-value commit
      // succeeded, so a retry after a failure here or below writes the same journal.
      if (auto journal = sql::write_range_changes(*data_snapshot_, txn); !journal) {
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
    if (!hnsw_staging_.empty() || sql_changed_data_) publish.lock();
    if (auto finished = session_->finish(true); !finished) {
      return unexpected(EmbeddedError(std::move(finished).error()));
    }
    data_snapshot_.reset();
    db.apply_overlay(**catalog, std::exchange(overlay_, sql::CatalogOverlay{}));
    catalog.reset();
    if (schema_changed) db.invalidate_table_info_cache();
    if (vectors_changed) db.state().vector_cache.write_or_throw()->reset();
    // Indexes written past the map (DDL): whatever the cache holds of them is older than this
    // commit. The map's own states are what the commit stored.
    if (sql_bypassed_hnsw_) db.state().hnsw_cache.clear();
    hnsw_staging_.publish();
  }
  return {};
}

EmbeddedResult<void> EmbeddedTransaction::rollback() {
  MORVEL_TRY(session_->finish(false));
  hnsw_staging_.rollback(/*dirty_only=*/false);
  // Indexes whose changes were flushed cannot be undone in memory: give_back releases them.
  hnsw_staging_.give_back();
  overlay_ = sql::CatalogOverlay{};
  return {};
}

EmbeddedResult<void> EmbeddedTransaction::savepoint(std::string_view name) {
  SavepointId id =
      MORVEL_TRY(in_session(session_, [](OwnedTransaction& owned) -> CoreResult<SavepointId> {
        return owned.savepoint();
      }));
  savepoints_.push_back(
      TransactionSavepoint{std::string(name), overlay_, id, schema_changed, vectors_changed});
  return {};
}

EmbeddedResult<void> EmbeddedTransaction::rollback_to_savepoint(std::string_view name) {
  const size_t p = MORVEL_TRY(find_savepoint(savepoints_, name));
  const SavepointId id = savepoints_[p].kv_savepoint;
  MORVEL_TRY_VOID(in_session(session_, [&](OwnedTransaction& owned) -> CoreResult<void> {
    MORVEL_TRY_VOID(owned.rollback_to_savepoint(id));
    // Index states whose flushed changes the rollback undid are read again on next use.
    KvTransaction txn = KvTransaction::borrow_owned(owned);
    return hnsw_staging_.drop_undone(txn);
  }));
  overlay_ = savepoints_[p].overlay;
  schema_changed = savepoints_[p].schema_changed;
  vectors_changed = savepoints_[p].vectors_changed;
  failed = false;
  savepoints_.resize(p + 1);
  return {};
}

EmbeddedResult<void> EmbeddedTransaction::release_savepoint(std::string_view name) {
  const size_t p = MORVEL_TRY(find_savepoint(savepoints_, name));
  const SavepointId id = savepoints_[p].kv_savepoint;
  MORVEL_TRY_VOID(in_session(session_, [&](OwnedTransaction& owned) -> CoreResult<void> {
    return owned.release_savepoint(id);
  }));
  savepoints_.resize(p);
  return {};
}

}  // namespace morvel::embedded
