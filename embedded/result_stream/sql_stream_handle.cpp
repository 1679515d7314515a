// The SQL row producer and the endings of an SQL stream handle.
#include "embedded/result_stream/sql_stream_handle.h"

#include <tuple>
#include <utility>

#include "sql/executor/query/value_size.h"

namespace morvel::embedded {

namespace {

CodedFailure stream_handle_poisoned() {
  return {"stream_failure", "SQL stream state lock poisoned"};
}

CodedFailure stream_sql_failure(const sql::SqlError& e) {
  return {std::string(e.code()), e.to_string()};
}

bool stream_deadline_reached(const SqlStreamHandle& h) {
  return h.deadline && StreamClock::now() >= *h.deadline;
}

// Finishes the shared record with `outcome`, then records `kind`; the first error of the two
// replaces `result`.
SqlStreamStep end_sql_stream_with(SqlStreamHandle& h, SqlStreamOutcome outcome, uint8_t kind,
                                  SqlStreamStep result, std::optional<std::string> message = {},
                                  std::optional<std::string> code = {}) {
  if (auto finished = finish_sql_stream(*h.shared, outcome); !finished) return finished.error();
  if (auto recorded = record_handle_terminal(h, kind, std::move(message), std::move(code));
      !recorded) {
    return recorded.error();
  }
  return result;
}

SqlStreamStep stream_exhausted(SqlStreamHandle& h) {
  return end_sql_stream_with(h, SqlStreamOutcome::Exhausted, kTerminalExhausted, SqlStreamEnd{});
}

SqlStreamStep stream_timed_out(SqlStreamHandle& h) {
  return end_sql_stream_with(h, SqlStreamOutcome::Aborted, kTerminalTimedOut,
                             CodedFailure{"stream_timeout", "stream timed out"});
}

SqlStreamStep stream_failed(SqlStreamHandle& h, CodedFailure f) {
  std::optional<std::string> message = f.message;
  std::optional<std::string> code = f.code;
  return end_sql_stream_with(h, SqlStreamOutcome::Failed, kTerminalFailed, std::move(f),
                             std::move(message), std::move(code));
}

// The step a terminal handle repeats: the end for kind 1, its error for 2 to 6.
std::optional<SqlStreamStep> handle_terminal_step(SqlStreamHandle& h) {
  auto counters = h.counters.lock();
  if (!counters) return SqlStreamStep(stream_handle_poisoned());
  const StreamTerminal& t = (*counters)->terminal;
  if (t.kind == kTerminalOpen) return std::nullopt;
  if (t.kind == kTerminalExhausted) return SqlStreamStep(SqlStreamEnd{});
  return SqlStreamStep(*terminal_error(t));
}

Result<void, CodedFailure> end_stream_by_caller(SqlStreamHandle& h, SqlStreamOutcome outcome,
                                                uint8_t kind) {
  auto outcome_now = read_shared_outcome(*h.shared);
  if (!outcome_now) return unexpected(outcome_now.error());
  if (*outcome_now != SqlStreamOutcome::Open) {
    MORVEL_TRY_VOID(record_handle_terminal(h, terminal_kind_of(*outcome_now)));
  }
  {
    auto counters = h.counters.lock();
    if (!counters) return unexpected(stream_handle_poisoned());
    if ((*counters)->terminal.kind != kTerminalOpen) return {};
  }
  MORVEL_TRY_VOID(finish_sql_stream(*h.shared, outcome));
  return record_handle_terminal(h, kind);
}

// No entry was taken: the shared record ended (here at the end of the rows, or elsewhere).
// Records the kind its outcome stands for and returns that ending.
SqlStreamStep ended_by_outcome(SqlStreamHandle& h) {
  auto outcome = read_shared_outcome(*h.shared);
  if (!outcome) return outcome.error();
  uint8_t kind = kTerminalFailed;
  SqlStreamStep step = CodedFailure{"stream_failure", "stream ended unexpectedly"};
  switch (*outcome) {
    case SqlStreamOutcome::Exhausted:
      kind = kTerminalExhausted;
      step = SqlStreamEnd{};
      break;
    case SqlStreamOutcome::Closed:
      kind = kTerminalClosed;
      step = CodedFailure{"stream_closed", "stream is closed"};
      break;
    case SqlStreamOutcome::Aborted:
      kind = kTerminalCancelled;
      step = CodedFailure{"stream_cancelled", "stream was cancelled"};
      break;
    default:
      break;
  }
  if (auto r = record_handle_terminal(h, kind); !r) return r.error();
  return step;
}

}  // namespace

// Why the source gave no entry: the end of the rows, or a stop the request ends with.
enum class PullStop : uint8_t { None, AtEnd, EndedElsewhere, ControlRefused, Failed, TimedOut };

// The shared record's cursor as the entry source of the handle's rows: the database control
// check before the first entry of each row request (a request runs on one thread, and
// Database.close ends the shared record before the control refuses, which the record's lock
// shows at every entry), then each entry under the record's lock, then the deadline. The end of
// the cursor is remembered (the cursor is not read again) and finished by the request that
// reports it. A stop is recorded, for the request to end with.
class SharedCursorSource final : public StreamEntrySource {
 public:
  explicit SharedCursorSource(SqlStreamHandle& h) : h_(h) {}

  // Called before each row request's first entry.
  void start_request() {
    control_checked_ = false;
    entries_read_ = 0;
  }
  // Entries read since start_request.
  uint64_t entries_read() const { return entries_read_; }

  std::optional<KvPair> next_entry() override {
    if (!control_checked_) {
      if (auto refused = stream_control_error(*h_.shared->control)) {
        return stop(PullStop::ControlRefused, std::move(*refused));
      }
      control_checked_ = true;
    }
    std::optional<KvPair> entry;
    {
      auto state = h_.shared->state.lock();
      if (!state) return stop(PullStop::Failed, {"stream_failure", "stream state lock poisoned"});
      SqlStreamState& st = **state;
      if (st.outcome != SqlStreamOutcome::Open) return stop(PullStop::EndedElsewhere);
      if (!at_end_) {
        if (!st.cursor) return stop(PullStop::Failed, {"stream_closed", "stream cursor is closed"});
        auto next = st.cursor->next();
        if (!next) return stop(PullStop::Failed, {"stream_failure", next.error().message()});
        if (*next) {
          entry = std::move(**next);
        } else {
          at_end_ = true;
        }
      }
    }
    ++entries_read_;
    if (!entry) found_end_ = true;
    if (stream_deadline_reached(h_)) return stop(PullStop::TimedOut);
    if (!entry) return stop(PullStop::AtEnd);
    return entry;
  }

  // The stop of the last pull, and whether it met the cursor's end (which the request finishes
  // as exhausted before anything else), both cleared for the next.
  std::pair<PullStop, CodedFailure> take_stop(bool& found_end) {
    found_end = std::exchange(found_end_, false);
    return {std::exchange(stop_, PullStop::None), std::move(failure_)};
  }

 private:
  std::optional<KvPair> stop(PullStop why, CodedFailure failure = {}) {
    stop_ = why;
    failure_ = std::move(failure);
    return std::nullopt;
  }

  SqlStreamHandle& h_;
  bool control_checked_ = false;
  bool at_end_ = false;     // the cursor gave its end
  bool found_end_ = false;  // this pull met it
  uint64_t entries_read_ = 0;
  PullStop stop_ = PullStop::None;
  CodedFailure failure_;
};

// What one pull of the handle's rows gave, before anything of it is recorded: a row, or the
// reason the request ends.
struct PulledStep {
  enum class Kind : uint8_t { Row, AtLimit, TimedOut, SqlFailed, Stopped, TooLarge };
  Kind kind = Kind::Row;
  std::vector<sql::SqlValue> row;      // Row
  std::optional<sql::SqlError> error;  // SqlFailed
  PullStop stop = PullStop::None;      // Stopped (None: no row, the LIMIT reached meanwhile)
  CodedFailure failure;                // Stopped
  bool found_end = false;              // the pull met the cursor's end
};

struct SqlStreamPull {
  explicit SqlStreamPull(SqlStreamHandle& h) : source(h), rows(h.plan(), source) {}
  SharedCursorSource source;
  SqlStreamRows rows;  // borrows the handle's plan and `source`
  // The ending a request that pulled rows ahead met after them: the next request's, which
  // reports it once nothing has ended the stream meanwhile.
  std::optional<PulledStep> pending;
};

SqlStreamHandle::SqlStreamHandle(std::unique_ptr<SqlStreamPlan> plan, const StreamOptions& options,
                                 std::shared_ptr<OwnedTransactionSession> session,
                                 std::shared_ptr<SqlStreamShared> shared_record)
    : plan_(std::move(plan)),
      pull(LockMessage{"SQL stream state lock poisoned"}),
      resource_limit_bytes(options.resource_limit_bytes),
      transaction_session(std::move(session)),
      shared(std::move(shared_record)),
      deadline(options.deadline) {
  auto names = std::make_shared<std::vector<std::string>>();
  for (const auto& c : plan_->columns) names->push_back(c.name);
  names_ = std::move(names);
  *pull.lock_or_throw() = std::make_unique<SqlStreamPull>(*this);  // new: cannot be poisoned
}

SqlStreamHandle::~SqlStreamHandle() = default;

Result<void, CodedFailure> record_handle_terminal(SqlStreamHandle& handle, uint8_t kind,
                                                  std::optional<std::string> message,
                                                  std::optional<std::string> code) {
  auto counters = handle.counters.lock();
  if (!counters) return unexpected(stream_handle_poisoned());
  StreamTerminal& t = (*counters)->terminal;
  if (t.kind == kTerminalOpen) {
    t = StreamTerminal{kind, std::move(message), std::move(code)};
    if (kind != kTerminalOpen) handle.ended.store(true, std::memory_order_release);
  }
  return {};
}

Result<void, CodedFailure> sync_handle_terminal(SqlStreamHandle& handle) {
  SqlStreamOutcome outcome = MORVEL_TRY(read_shared_outcome(*handle.shared));
  if (outcome == SqlStreamOutcome::Open) return {};
  return record_handle_terminal(handle, terminal_kind_of(outcome));
}

Result<void, CodedFailure> close_sql_stream_core(SqlStreamHandle& handle) {
  return end_stream_by_caller(handle, SqlStreamOutcome::Closed, kTerminalClosed);
}

Result<void, CodedFailure> cancel_sql_stream_core(SqlStreamHandle& handle) {
  return end_stream_by_caller(handle, SqlStreamOutcome::Aborted, kTerminalCancelled);
}

namespace {

// Rows pulled ahead stop at this many entries read in one request, so that a request over a
// selective filter does not read much further than its own row.
constexpr uint64_t kAheadEntryBudget = 4096;

// One pull under the pull lock: the LIMIT, the deadline, a pending ending (re-checked against
// the control and the shared record, as the source checks them before an entry), then the
// operators' next row with its byte-limit and deadline checks. Records nothing.
PulledStep pull_step(SqlStreamHandle& h, SqlStreamPull& p) {
  using Kind = PulledStep::Kind;
  PulledStep out;
  if (p.rows.limit_reached()) {
    out.kind = Kind::AtLimit;
    return out;
  }
  if (stream_deadline_reached(h)) {
    out.kind = Kind::TimedOut;
    return out;
  }
  if (p.pending) {
    PulledStep pending = std::move(*p.pending);
    p.pending.reset();
    out.kind = Kind::Stopped;
    if (auto refused = stream_control_error(*h.shared->control)) {
      out.stop = PullStop::ControlRefused;
      out.failure = std::move(*refused);
      return out;
    }
    auto outcome = read_shared_outcome(*h.shared);
    if (!outcome) {
      out.stop = PullStop::Failed;
      out.failure = std::move(outcome).error();
      return out;
    }
    if (*outcome != SqlStreamOutcome::Open) {
      out.stop = PullStop::EndedElsewhere;
      return out;
    }
    return pending;
  }
  auto next = p.rows.next();
  std::tie(out.stop, out.failure) = p.source.take_stop(out.found_end);
  if (!next) {
    out.kind = Kind::SqlFailed;
    out.error = std::move(next).error();
    return out;
  }
  if (out.stop != PullStop::None || !*next) {
    out.kind = Kind::Stopped;
    return out;
  }
  out.row = std::move(**next);
  uint64_t bytes = 0;
  for (const sql::SqlValue& v : out.row) bytes += estimate_stream_value_bytes(v);
  if (bytes > h.resource_limit_bytes) {
    out.kind = Kind::TooLarge;
  } else if (stream_deadline_reached(h)) {
    out.kind = Kind::TimedOut;
  }
  return out;
}

// The ending of the handle once it took the shared record's (another holder's ending), if any.
std::optional<SqlStreamStep> ending_recorded_meanwhile(SqlStreamHandle& h) {
  if (auto synced = sync_handle_terminal(h); !synced) return SqlStreamStep(synced.error());
  return handle_terminal_step(h);
}

// The step a pull that gave no row ends the request with, recorded as the stream's ending.
SqlStreamStep end_request(SqlStreamHandle& h, PulledStep& pulled) {
  using Kind = PulledStep::Kind;
  if (pulled.found_end) {
    if (auto finished = finish_sql_stream(*h.shared, SqlStreamOutcome::Exhausted); !finished) {
      return stream_failed(h, std::move(finished).error());
    }
  }
  switch (pulled.kind) {
    case Kind::Row:
      break;
    case Kind::AtLimit:
      // A LIMIT reached by the previous row (or LIMIT 0) ends here without reading an entry,
      // unless the shared record ended first.
      if (auto ended = ending_recorded_meanwhile(h)) return std::move(*ended);
      return stream_exhausted(h);
    case Kind::TimedOut:
      return stream_timed_out(h);
    case Kind::SqlFailed:
      return stream_failed(h, stream_sql_failure(*pulled.error));
    case Kind::TooLarge:
      return end_sql_stream_with(
          h, SqlStreamOutcome::Failed, kTerminalResourceLimit,
          CodedFailure{"stream_resource_limit", "stream row exceeds resource_limit_bytes"});
    case Kind::Stopped:
      switch (pulled.stop) {
        case PullStop::None:
          // No stop and no row: the LIMIT was reached by a request of another thread meanwhile.
          return stream_exhausted(h);
        case PullStop::ControlRefused:
          // Database.close ends the shared record before the control refuses: that ending wins.
          if (auto ended = ending_recorded_meanwhile(h)) return std::move(*ended);
          return stream_failed(h, std::move(pulled.failure));
        case PullStop::Failed:
          return stream_failed(h, std::move(pulled.failure));
        case PullStop::EndedElsewhere:
          // Ended by another holder (Database.close, cancel from another thread, a native
          // worker): the handle takes the kind its outcome stands for and repeats it.
          if (auto ended = ending_recorded_meanwhile(h)) return std::move(*ended);
          return ended_by_outcome(h);
        case PullStop::TimedOut:
          return stream_timed_out(h);
        case PullStop::AtEnd:
          return ended_by_outcome(h);
      }
  }
  return CodedFailure{"stream_failure", "stream ended unexpectedly"};
}

}  // namespace

SqlStreamStep sql_stream_next(SqlStreamHandle& h) {
  std::vector<SqlStreamRow> none;
  return sql_stream_next_rows(h, 0, none);
}

SqlStreamStep sql_stream_next_rows(SqlStreamHandle& h, size_t ahead,
                                   std::vector<SqlStreamRow>& rows_ahead) {
  // The handle's own record first; an ending recorded by another holder of the shared record
  // is found under its lock when the source reads, before any entry is taken.
  bool open = false;
  {
    auto counters = h.counters.lock();
    if (!counters) return stream_handle_poisoned();
    open = (*counters)->terminal.kind == kTerminalOpen;
  }
  if (!open) {
    if (auto ended = handle_terminal_step(h)) return std::move(*ended);
  }
  PulledStep first;
  {
    auto pull = h.pull.lock();
    if (!pull) return stream_handle_poisoned();
    SqlStreamPull& p = ***pull;
    p.source.start_request();
    first = pull_step(h, p);
    // Rows ahead only after a row; an ending met after them is kept for the next request.
    while (first.kind == PulledStep::Kind::Row && rows_ahead.size() < ahead &&
           p.source.entries_read() < kAheadEntryBudget && !p.rows.limit_reached()) {
      PulledStep more = pull_step(h, p);
      if (more.kind != PulledStep::Kind::Row) {
        if (more.kind != PulledStep::Kind::AtLimit) p.pending = std::move(more);
        break;
      }
      rows_ahead.push_back(SqlStreamRow{h.column_names(), std::move(more.row)});
    }
  }
  if (first.kind != PulledStep::Kind::Row) return end_request(h, first);
  {
    auto counters = h.counters.lock();
    if (!counters) return stream_handle_poisoned();
    ++(*counters)->rows_delivered;
  }
  return SqlStreamRow{h.column_names(), std::move(first.row)};
}

bool sql_stream_may_hand_out(SqlStreamHandle& h) {
  if (h.ended.load(std::memory_order_acquire)) return false;
  // Database.close ends every registered stream's record before the database counts as closed,
  // so of the control only the thread check is left to make here.
  if (shared_stream_ended(*h.shared) || !h.shared->control->check_thread_mode()) return false;
  return !stream_deadline_reached(h);
}

Result<void, CodedFailure> note_row_handed_out(SqlStreamHandle& h) {
  auto counters = h.counters.lock();
  if (!counters) return unexpected(stream_handle_poisoned());
  ++(*counters)->rows_delivered;
  return {};
}

uint64_t estimate_stream_value_bytes(const sql::SqlValue& value) {
  return sql::estimate_value_bytes(value, sql::kStreamScalarWidths);
}

}  // namespace morvel::embedded
