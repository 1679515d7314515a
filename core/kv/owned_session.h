// Sessions: shared holders of one owned transaction. OwnedTransactionSession leases the
// transaction to one operation at a time and alone ends it (commit or rollback) in a defined
// final state; OwnedReadSession holds a read-only transaction for one streaming read and is
// closed with a reason code. Any holder may call them from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "common/poison_lock.h"
#include "core/core_error.h"
#include "core/kv/owned_transaction.h"

namespace morvel {

class OwnedTransactionSession;

// Exclusive use of a session's transaction, handed out by begin_operation. Ending it is
// end_operation's job; a lease dropped without it marks the session failed (state 3).
class SessionLease {
 public:
  SessionLease(SessionLease&& o) noexcept
      : session_(std::move(o.session_)), ended_(std::exchange(o.ended_, true)) {}
  SessionLease& operator=(SessionLease&&) = delete;
  ~SessionLease();
  bool ended() const { return ended_; }

 private:
  friend class OwnedTransactionSession;
  explicit SessionLease(std::shared_ptr<OwnedTransactionSession> s) : session_(std::move(s)) {}
  std::shared_ptr<OwnedTransactionSession> session_;
  bool ended_ = false;
};

// States: 0 open (nothing run yet), 1 operation in progress, 2 open (last operation ended
// normally), 3 failed (only rollback allowed), 4 committed, 5 rolled back, 6 finishing or
// final commit/rollback failed. 4, 5 and 6 are final. Lock order: session lock, then the
// transaction's own lock. A poisoned session lock is fatal
// ("owned transaction session mutex poisoned").
class OwnedTransactionSession : public std::enable_shared_from_this<OwnedTransactionSession> {
 public:
  static constexpr uint8_t kOpen = 0, kInOperation = 1, kIdle = 2, kFailed = 3, kCommitted = 4,
                           kRolledBack = 5, kFinishing = 6;

  // A session in state 0 holding `txn`.
  static std::shared_ptr<OwnedTransactionSession> create(std::unique_ptr<OwnedTransaction> txn);
  explicit OwnedTransactionSession(std::unique_ptr<OwnedTransaction> txn);
  // The last reference rolls back a transaction still held (errors discarded).
  ~OwnedTransactionSession();

  // State 0 or 2 with a transaction → state 1 and a lease; otherwise TxnClosed.
  CoreResult<SessionLease> begin_operation();
  // Runs `op(OwnedTransaction&)` under the session lock; TxnClosed unless the state is 1 and a
  // transaction is held. `op` returns a CoreResult, passed back unchanged. Never call commit
  // or rollback of the transaction from `op`.
  template <class Op>
  auto run(const SessionLease& lease, Op&& op) -> std::invoke_result_t<Op, OwnedTransaction&>;
  // State 1 → 3 when `failed`, else 2; returns the new state. Otherwise TxnClosed, unchanged.
  // The lease is ended either way.
  CoreResult<uint8_t> end_operation(SessionLease lease, bool failed);
  // begin_operation, run and end_operation(not failed) in one hold of the session lock, without
  // a lease: state 0 or 2 with a transaction → `op` runs in state 1, then state 2 whatever it
  // returned; when it throws, the session lock is poisoned (the last reference still rolls the
  // transaction back). Otherwise TxnClosed, `op` not run.
  template <class Op>
  auto run_operation(Op&& op) -> std::invoke_result_t<Op, OwnedTransaction&>;
  // Commits (`commit` true) or rolls back the transaction; see the states above. Returns the
  // final state, or TxnClosed / the transaction's own error (state then stays 6).
  CoreResult<uint8_t> finish(bool commit);
  uint8_t state();

 private:
  friend class SessionLease;
  void abandon_lease();
  struct Record {
    std::unique_ptr<OwnedTransaction> txn;
    uint8_t state = 0;
  };
  Mutex<Record> record_{LockMessage{"owned transaction session mutex poisoned"}};
};

template <class Op>
auto OwnedTransactionSession::run(const SessionLease& lease, Op&& op)
    -> std::invoke_result_t<Op, OwnedTransaction&> {
  auto rec = record_.lock_or_throw();
  if (lease.ended() || lease.session_.get() != this || rec->state != kInOperation || !rec->txn) {
    return unexpected(CoreError::TxnClosed{});
  }
  return std::forward<Op>(op)(*rec->txn);
}

template <class Op>
auto OwnedTransactionSession::run_operation(Op&& op)
    -> std::invoke_result_t<Op, OwnedTransaction&> {
  auto rec = record_.lock_or_throw();
  if ((rec->state != kOpen && rec->state != kIdle) || !rec->txn) {
    return unexpected(CoreError::TxnClosed{});
  }
  rec->state = kInOperation;
  // A throwing `op` poisons the session lock as it unwinds through the guard: every later call
  // throws, so the state it leaves is never read.
  auto result = std::forward<Op>(op)(*rec->txn);
  rec->state = kIdle;
  return result;
}

// The shared record of a read session. States: 0 open, 1 in use, 2 + reason closed (reason
// 0..3); 5 also marks a close whose rollback failed. A poisoned lock is fatal
// ("owned read session mutex poisoned").
class OwnedReadSessionRecord {
 public:
  explicit OwnedReadSessionRecord(std::unique_ptr<OwnedTransaction> txn);
  ~OwnedReadSessionRecord();

  // State 0 with a transaction → 1; otherwise TxnClosed.
  CoreResult<void> start();
  // Runs `op(OwnedTransaction&)` under the session lock; TxnClosed unless the state is 1.
  template <class Op>
  auto run(Op&& op) -> std::invoke_result_t<Op, OwnedTransaction&> {
    auto rec = record_.lock_or_throw();
    if (rec->state != 1 || !rec->txn) return unexpected(CoreError::TxnClosed{});
    return std::forward<Op>(op)(*rec->txn);
  }
  // Rolls the transaction back and records state reason + 2. A second close returns the
  // current state unchanged. TxnClosed (state 5) when the rollback fails.
  CoreResult<uint8_t> close(uint8_t reason);
  uint8_t state();

 private:
  struct Record {
    std::unique_ptr<OwnedTransaction> txn;
    uint8_t state = 0;
  };
  Mutex<Record> record_{LockMessage{"owned read session mutex poisoned"}};
};

// A handle to a read session: a shared reference plus a closed flag of its own. Releasing a
// handle that has not closed the session closes it with reason 1.
class OwnedReadSession {
 public:
  // Fails with InvalidParameter("owned_read_session", "requires a read-only transaction") for
  // a read-write transaction, which is then released.
  static CoreResult<OwnedReadSession> create(std::unique_ptr<OwnedTransaction> txn);

  OwnedReadSession(OwnedReadSession&& o) noexcept
      : record_(std::move(o.record_)), closed_(std::exchange(o.closed_, true)) {}
  OwnedReadSession& operator=(OwnedReadSession&&) = delete;
  ~OwnedReadSession();
  // Another handle to the same session, with its own closed flag.
  OwnedReadSession share() const { return OwnedReadSession(record_); }

  CoreResult<void> start() { return record_->start(); }
  template <class Op>
  auto run(Op&& op) {
    return record_->run(std::forward<Op>(op));
  }
  CoreResult<uint8_t> close(uint8_t reason);
  uint8_t state() { return record_->state(); }

 private:
  explicit OwnedReadSession(std::shared_ptr<OwnedReadSessionRecord> r) : record_(std::move(r)) {}
  std::shared_ptr<OwnedReadSessionRecord> record_;
  bool closed_ = false;
};

}  // namespace morvel
