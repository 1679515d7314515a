// What every result stream shares: the storage side of one SQL row stream (SqlStreamShared: its
// session, its row cursor and its outcome), the per-database registry Database.close walks to
// close the streams still open, the terminal record of a stream handle with its status texts
// and errors, and the database control check run before each row.
//
// Locks: a stream handle's lock, SqlStreamShared::state and the registry lock are never held
// together; the cursor and the session are closed after `state` is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/poison_lock.h"
#include "common/result.h"
#include "core/kv/owned_session.h"
#include "core/kv/owned_transaction.h"
#include "embedded/coded_failure.h"
#include "embedded/database_control.h"

namespace morvel::embedded {

// The outcome of an SQL row stream as its storage side saw it. Open goes to exactly one other.
enum class SqlStreamOutcome : uint8_t {
  Open = 0,
  Exhausted = 1,
  Closed = 2,
  Aborted = 3,
  Failed = 4
};

// A transaction stream's hold on its Transaction's session: one operation, ended by the first
// finish (successful only after exhaustion).
struct TransactionLease {
  std::shared_ptr<OwnedTransactionSession> session;
  SessionLease lease;
};

// none; the stream's own read session; or a lease of a Transaction's session.
using StreamSession = std::variant<std::monostate, OwnedReadSession, TransactionLease>;

struct SqlStreamState {
  std::unique_ptr<StreamSession> session;  // null once finished
  std::unique_ptr<OwnedScanCursor> cursor;
  SqlStreamOutcome outcome = SqlStreamOutcome::Open;
};

// One per SQL row stream, held by its handle (and a native worker through the handle); the
// registry keeps only a weak reference. Thread-safe.
struct SqlStreamShared {
  SqlStreamShared(std::shared_ptr<DatabaseControl> c, StreamSession s,
                  std::unique_ptr<OwnedScanCursor> cursor)
      : control(std::move(c)),
        state(LockMessage{"stream state lock poisoned"},
              SqlStreamState{std::make_unique<StreamSession>(std::move(s)), std::move(cursor),
                             SqlStreamOutcome::Open}) {}
  const std::shared_ptr<DatabaseControl> control;
  Mutex<SqlStreamState> state;
  // Set with the outcome's first change away from Open, for checks that must not wait for
  // `state` (it is held while the cursor reads).
  std::atomic<bool> ended{false};
};

// Whether the record's outcome has left Open; never waits.
inline bool shared_stream_ended(const SqlStreamShared& shared) {
  return shared.ended.load(std::memory_order_acquire);
}

// One per Database, shared with its transactions: weak references in registration order.
struct StreamRegistry {
  Mutex<std::vector<std::weak_ptr<SqlStreamShared>>> entries{LockName{"stream registry"}};
};

// Creates the record (outcome Open) and registers it, dropping entries without a strong holder
// first. "stream registry lock poisoned" (MORVEL-PY999) when the registry lock is poisoned;
// the session and cursor are then closed by their release.
Result<std::shared_ptr<SqlStreamShared>, CodedFailure> register_sql_stream(
    StreamRegistry& registry, std::shared_ptr<DatabaseControl> control, StreamSession session,
    std::unique_ptr<OwnedScanCursor> cursor);

// The outcome; stream_failure "stream state lock poisoned" when poisoned.
Result<SqlStreamOutcome, CodedFailure> read_shared_outcome(SqlStreamShared& shared);

// Ends the record with `outcome` (not Open): the first finish wins, later ones do nothing. The
// cursor is closed, then the session: a read session rolled back with the outcome as its reason,
// a lease ended as successful only for Exhausted. A cursor or session failure is stream_failure
// with the core error's text; the record stays ended with `outcome`.
Result<void, CodedFailure> finish_sql_stream(SqlStreamShared& shared, SqlStreamOutcome outcome);

// finish_sql_stream with Closed.
inline Result<void, CodedFailure> close_sql_stream(SqlStreamShared& shared) {
  return finish_sql_stream(shared, SqlStreamOutcome::Closed);
}

// Database.close's step: takes strong references to every live record under the registry lock,
// prunes the dead entries, releases the lock, then closes each record (each ends even when its
// cursor or session fails to close). Fails only for a poisoned registry lock.
Result<void, CodedFailure> close_registered_streams(StreamRegistry& registry);

// The stream thread check on a database's control: thread_mode_violation off the creating
// thread of a "single" database, stream_failure for a poisoned control lock, stream_closed
// while the database closes or is closed; nothing otherwise. Holds no lock afterwards.
std::optional<std::string_view> check_stream_thread(DatabaseControl& control);

// check_stream_thread mapped to the error raised before a row: stream_closed "stream is closed",
// thread_mode_violation "database is restricted to its creating thread", or the answer's code
// with "database stream control is unavailable".
std::optional<CodedFailure> stream_control_error(DatabaseControl& control);

// The terminal record of a stream handle; kind 0 while open, then one of 1 to 6 for good.
struct StreamTerminal {
  uint8_t kind = 0;
  std::optional<std::string> message;  // kind 6 only
  std::optional<std::string> code;     // kind 6 only
};

inline constexpr uint8_t kTerminalOpen = 0, kTerminalExhausted = 1, kTerminalClosed = 2,
                         kTerminalCancelled = 3, kTerminalTimedOut = 4, kTerminalResourceLimit = 5,
                         kTerminalFailed = 6;

// "open", "exhausted", "closed", "cancelled", "timed_out", "resource_limit", "failed".
const char* terminal_status_text(uint8_t kind);

// The error the next row request of a terminal `t` raises (kinds 2 to 6); nothing for 0 and 1
// (open proceeds, exhausted ends the iteration). Kind 6 uses the recorded code and message, else
// stream_failure "stream failed".
std::optional<CodedFailure> terminal_error(const StreamTerminal& t);

// The handle kind an ended shared outcome stands for: Exhausted 1, Closed 2, Aborted 3, Failed 6;
// 0 for Open.
uint8_t terminal_kind_of(SqlStreamOutcome outcome);

// "none" without a session (every Database stream); otherwise by the session's state: 0 and 2
// "committable", 1 "active", 3 "must_abort", 4 to 6 "closed".
const char* transaction_effect_text(OwnedTransactionSession* session);

}  // namespace morvel::embedded
