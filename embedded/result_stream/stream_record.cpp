// The shared record of an SQL row stream, the registry, terminal texts and control checks.
#include "embedded/result_stream/stream_record.h"

#include <utility>

namespace morvel::embedded {

namespace {

// Keeps the one record that all holders of a stream share, and decides which ending it gets: the
// first finish sets the outcome under the record's lock and takes the cursor and session away to
// close them. The registry refers to records weakly, so closing the database can end the live
// streams without keeping dropped ones alive. The remaining functions check the database control
// before a read and translate outcomes and terminal kinds into the codes and texts callers see.
CodedFailure shared_state_poisoned() { return {"stream_failure", "stream state lock poisoned"}; }

CodedFailure registry_core_failure(const CoreError& e) { return {"stream_failure", e.message()}; }

// The read session's close reason for an outcome: 0 exhausted, 1 closed, 2 aborted, 3 failed.
uint8_t read_session_reason(SqlStreamOutcome outcome) { return uint8_t(outcome) - 1; }

}  // namespace

// Takes ownership of session and cursor in every case: if the registry lock is poisoned, the new
// record is dropped on return and both go with it.
Result<std::shared_ptr<SqlStreamShared>, CodedFailure> register_sql_stream(
    StreamRegistry& registry, std::shared_ptr<DatabaseControl> control, StreamSession session,
    std::unique_ptr<OwnedScanCursor> cursor) {
  auto shared =
      std::make_shared<SqlStreamShared>(std::move(control), std::move(session), std::move(cursor));
  auto entries = registry.entries.lock();
  if (!entries) return unexpected(CodedFailure{"MORVEL-PY999", entries.error().message});
  // Records whose holders are gone are pruned at each registration, which keeps the list from
  // growing with every stream ever opened.
  std::erase_if(**entries, [](const auto& entry) { return entry.expired(); });
  (*entries)->push_back(shared);
  return shared;
}

// The answer is a snapshot that another thread may outdate at once; finish_sql_stream therefore
// tests the outcome again under the lock.
Result<SqlStreamOutcome, CodedFailure> read_shared_outcome(SqlStreamShared& shared) {
  auto state = shared.state.lock();
  if (!state) return unexpected(shared_state_poisoned());
  return (*state)->outcome;
}

// Callable repeatedly and from competing holders: the first call settles the outcome, and later
// ones succeed without changing it, even if the first one's close failed.
Result<void, CodedFailure> finish_sql_stream(SqlStreamShared& shared, SqlStreamOutcome outcome) {
  // Declared before the cursor so that an early return destroys the cursor first, while its
  // session still exists.
  std::unique_ptr<StreamSession> session;
  std::unique_ptr<OwnedScanCursor> cursor;
  {
    auto state = shared.state.lock();
    if (!state) return unexpected(shared_state_poisoned());
    if ((*state)->outcome != SqlStreamOutcome::Open) return {};
    (*state)->outcome = outcome;
    // Mirrors the outcome for readers that do not take the lock; set while it is held, so the flag
    // and the outcome change together for those that do.
    shared.ended.store(true, std::memory_order_release);
    // Moved out so that the closes below run without the record's lock and no second caller can
    // find them to close again.
    session = std::move((*state)->session);
    cursor = std::move((*state)->cursor);
  }
  if (cursor) {
    if (auto closed = cursor->close(); !closed) {
      // Released without its close: a read session closes itself, a lease marks the
      // Transaction's session failed.
      return unexpected(registry_core_failure(closed.error()));
    }
  }
  if (!session) return {};
  if (auto* read = std::get_if<OwnedReadSession>(session.get())) {
    if (auto closed = read->close(read_session_reason(outcome)); !closed) {
      return unexpected(registry_core_failure(closed.error()));
    }
  } else if (auto* lease = std::get_if<TransactionLease>(session.get())) {
    // Closed and Aborted count as failed too: a transaction stream closed before its last row ends
    // its operation as failed.
    const bool failed = outcome != SqlStreamOutcome::Exhausted;
    if (auto ended = lease->session->end_operation(std::move(lease->lease), failed); !ended) {
      return unexpected(registry_core_failure(ended.error()));
    }
  }
  return {};
}

Result<void, CodedFailure> close_registered_streams(StreamRegistry& registry) {
  // Strong references gathered under the registry lock keep the records alive while they are
  // closed after its release, so a slow close does not block registrations.
  std::vector<std::shared_ptr<SqlStreamShared>> live;
  {
    auto entries = registry.entries.lock();
    if (!entries) return unexpected(CodedFailure{"MORVEL-PY999", entries.error().message});
    std::erase_if(**entries, [&](const auto& entry) {
      std::shared_ptr<SqlStreamShared> held = entry.lock();
      if (!held) return true;
      live.push_back(std::move(held));
      return false;
    });
  }
  // A record whose cursor or session failed to close is ended all the same.
  for (const auto& shared : live) (void)close_sql_stream(*shared);
  return {};
}

// The thread check comes first, so a call from a disallowed thread gets that answer even when the
// database is closed. The views refer to string literals and stay valid.
std::optional<std::string_view> check_stream_thread(DatabaseControl& control) {
  if (!control.check_thread_mode()) return "thread_mode_violation";
  auto lifecycle = control.lifecycle();
  if (!lifecycle) return "stream_failure";
  if (*lifecycle != DatabaseLifecycle::Open) return "stream_closed";
  return std::nullopt;
}

std::optional<CodedFailure> stream_control_error(DatabaseControl& control) {
  std::optional<std::string_view> answer = check_stream_thread(control);
  if (!answer) return std::nullopt;
  if (*answer == "stream_closed") return CodedFailure{"stream_closed", "stream is closed"};
  if (*answer == "thread_mode_violation") {
    return CodedFailure{"thread_mode_violation", "database is restricted to its creating thread"};
  }
  return CodedFailure{std::string(*answer), "database stream control is unavailable"};
}

const char* terminal_status_text(uint8_t kind) {
  static const char* const kTexts[] = {"open",      "exhausted",      "closed", "cancelled",
                                       "timed_out", "resource_limit", "failed"};
  // The kind is the index, so the texts must keep the order of the kind numbers: 4 gives
  // "timed_out", while 7 and above fall back to "failed".
  return kind < 7 ? kTexts[kind] : "failed";
}

// Gives a repeated request the same error as the one that ended the stream. handle_terminal_step
// dereferences the result for kinds other than open and exhausted, so only those two may give
// none.
std::optional<CodedFailure> terminal_error(const StreamTerminal& t) {
  switch (t.kind) {
    case kTerminalOpen:
    case kTerminalExhausted:
      return std::nullopt;
    case kTerminalClosed:
      return CodedFailure{"stream_closed", "stream is closed"};
    case kTerminalCancelled:
      return CodedFailure{"stream_cancelled", "stream was cancelled"};
    case kTerminalTimedOut:
      return CodedFailure{"stream_timeout", "stream timed out"};
    case kTerminalResourceLimit:
      return CodedFailure{"stream_resource_limit", "stream row exceeds resource_limit_bytes"};
    default:
      // A failure taken over from the shared outcome has no code or message recorded, hence the
      // defaults.
      return CodedFailure{t.code.value_or("stream_failure"), t.message.value_or("stream failed")};
  }
}

// Coarser than the handle's own record: a deadline finishes the record as Aborted, which reads
// here as cancelled, and a row over the byte limit reads as failed.
uint8_t terminal_kind_of(SqlStreamOutcome outcome) {
  switch (outcome) {
    case SqlStreamOutcome::Open:
      return kTerminalOpen;
    case SqlStreamOutcome::Exhausted:
      return kTerminalExhausted;
    case SqlStreamOutcome::Closed:
      return kTerminalClosed;
    case SqlStreamOutcome::Aborted:
      return kTerminalCancelled;
    case SqlStreamOutcome::Failed:
      break;
  }
  return kTerminalFailed;
}

const char* transaction_effect_text(OwnedTransactionSession* session) {
  // A database stream has no transaction session and so affects no transaction.
  if (session == nullptr) return "none";
  switch (session->state()) {
    case OwnedTransactionSession::kOpen:
    case OwnedTransactionSession::kIdle:
      return "committable";
    case OwnedTransactionSession::kInOperation:
      return "active";
    case OwnedTransactionSession::kFailed:
      return "must_abort";
    default:
      return "closed";
  }
}

}  // namespace morvel::embedded
