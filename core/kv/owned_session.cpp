/*
 * Moves one owned transaction through a small state machine, keeping state and transaction
 * together in a mutex-guarded record. A transaction session alternates between begin_operation,
 * which issues a lease, and end_operation, which takes it back; finish then moves the transaction
 * out of the record and commits or rolls it back. Read session handles share one record, so a
 * close through one handle is seen by the others. Both record destructors roll back a transaction
 * still held.
 */
#include "core/kv/owned_session.h"

namespace morvel {

SessionLease::~SessionLease() {
  // A moved-from lease counts as ended, so only the lease it was moved into can report
  // abandonment.
  if (!ended_ && session_) session_->abandon_lease();
}

std::shared_ptr<OwnedTransactionSession> OwnedTransactionSession::create(
    std::unique_ptr<OwnedTransaction> txn) {
  // begin_operation calls shared_from_this, which throws unless a shared_ptr owns the session.
  return std::make_shared<OwnedTransactionSession>(std::move(txn));
}

OwnedTransactionSession::OwnedTransactionSession(std::unique_ptr<OwnedTransaction> txn)
    : record_(LockMessage{"owned transaction session mutex poisoned"}, Record{std::move(txn), 0}) {}

OwnedTransactionSession::~OwnedTransactionSession() {
  // An operation that threw leaves the lock poisoned while its transaction still needs a rollback.
  // The guard dies with this statement, so the rollback runs unlocked.
  std::unique_ptr<OwnedTransaction> txn = std::move(record_.lock_ignoring_poison()->txn);
  if (txn) (void)txn->rollback();
}

CoreResult<SessionLease> OwnedTransactionSession::begin_operation() {
  auto rec = record_.lock_or_throw();
  if ((rec->state != kOpen && rec->state != kIdle) || !rec->txn) {
    return unexpected(CoreError::TxnClosed{});
  }
  rec->state = kInOperation;
  return SessionLease(shared_from_this());
}

CoreResult<uint8_t> OwnedTransactionSession::end_operation(SessionLease lease, bool failed) {
  // Set before any return: otherwise the dying lease would call abandon_lease, which could fail an
  // operation another thread has begun since.
  lease.ended_ = true;
  if (lease.session_.get() != this) return unexpected(CoreError::TxnClosed{});
  auto rec = record_.lock_or_throw();
  if (rec->state != kInOperation) return unexpected(CoreError::TxnClosed{});
  rec->state = failed ? kFailed : kIdle;
  return rec->state;
}

void OwnedTransactionSession::abandon_lease() {
  auto rec = record_.lock_ignoring_poison();
  if (rec->state == kInOperation) rec->state = kFailed;
}

CoreResult<uint8_t> OwnedTransactionSession::finish(bool commit) {
  std::unique_ptr<OwnedTransaction> txn;
  {
    auto rec = record_.lock_or_throw();
    const uint8_t s = rec->state;
    // A commit asked for in state 3 is refused with state and transaction untouched, so
    // finish(false) can still follow.
    const bool allowed = s == kOpen || s == kIdle || (!commit && s == kFailed);
    if (!allowed) return unexpected(CoreError::TxnClosed{});
    rec->state = kFinishing;
    txn = std::move(rec->txn);
    if (!txn) return unexpected(CoreError::TxnClosed{});
  }
  // Without the session lock, so that the store's commit locks never nest inside it.
  CoreResult<void> r = commit ? txn->commit() : txn->rollback();
  txn.reset();
  auto rec = record_.lock_or_throw();
  if (!r) return unexpected(std::move(r).error());
  rec->state = commit ? kCommitted : kRolledBack;
  return rec->state;
}

uint8_t OwnedTransactionSession::state() { return record_.lock_or_throw()->state; }

OwnedReadSessionRecord::OwnedReadSessionRecord(std::unique_ptr<OwnedTransaction> txn)
    : record_(LockMessage{"owned read session mutex poisoned"}, Record{std::move(txn), 0}) {}

OwnedReadSessionRecord::~OwnedReadSessionRecord() {
  std::unique_ptr<OwnedTransaction> txn = std::move(record_.lock_ignoring_poison()->txn);
  if (txn) (void)txn->rollback();
}

CoreResult<void> OwnedReadSessionRecord::start() {
  auto rec = record_.lock_or_throw();
  if (rec->state != 0 || !rec->txn) return unexpected(CoreError::TxnClosed{});
  rec->state = 1;
  return {};
}

CoreResult<uint8_t> OwnedReadSessionRecord::close(uint8_t reason) {
  std::unique_ptr<OwnedTransaction> txn;
  uint8_t new_state;
  {
    auto rec = record_.lock_or_throw();
    // The first close wins: after reason 1 gives state 3, a close with reason 0 still returns 3,
    // possibly while the first rollback is running.
    if (rec->state >= 2) return rec->state;
    txn = std::move(rec->txn);
    // Reason codes are 0..3; anything larger is taken as the last one.
    new_state = static_cast<uint8_t>(2 + (reason > 3 ? 3 : reason));
    rec->state = new_state;
  }
  if (txn) {
    auto r = txn->rollback();
    txn.reset();
    if (!r) {
      record_.lock_or_throw()->state = 5;
      return unexpected(CoreError::TxnClosed{});
    }
  }
  return new_state;
}

uint8_t OwnedReadSessionRecord::state() { return record_.lock_or_throw()->state; }

CoreResult<OwnedReadSession> OwnedReadSession::create(std::unique_ptr<OwnedTransaction> txn) {
  if (txn->mode() != TxnMode::ReadOnly) {
    txn.reset();
    return unexpected(
        CoreError::InvalidParameter{"owned_read_session", "requires a read-only transaction"});
  }
  return OwnedReadSession(std::make_shared<OwnedReadSessionRecord>(std::move(txn)));
}

OwnedReadSession::~OwnedReadSession() {
  // Dropping one unclosed handle ends the session for its sharers too; an earlier close keeps its
  // reason.
  if (!closed_ && record_) (void)record_->close(1);
}

CoreResult<uint8_t> OwnedReadSession::close(uint8_t reason) {
  // Set first, so that if the record's close throws, the destructor does not call it again.
  closed_ = true;
  return record_->close(reason);
}

}  // namespace morvel
