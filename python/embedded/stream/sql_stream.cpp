// The SQL row producer and the endings of an SQL stream handle.
#include "python/embedded/stream/sql_stream.h"

#include <utility>

#include "common/calendar.h"

namespace morvel::py {

namespace {

// Pulls rows from a stream's cursor and keeps two records of how the stream ended. The outcome in
// the shared record is open to other holders, while the terminal in the handle's counters is what
// later calls repeat. sql_stream_next looks at the handle's terminal, the LIMIT, the deadline and
// the control, takes an entry under the shared state lock, then filters and projects it under the
// handle lock. An ending goes to the shared record first and to the handle second, and the first
// terminal stored in a handle stays.
CodedFailure stream_handle_poisoned() {
  return {"stream_failure", "SQL stream state lock poisoned"};
}

CodedFailure stream_sql_failure(const sql::SqlError& e) {
  return {std::string(e.code()), e.to_string()};
}

// A stream without a deadline does not time out; with one, the exact instant of the deadline
// already counts as reached.
bool stream_deadline_reached(const SqlStreamHandle& h) {
  return h.deadline && StreamClock::now() >= *h.deadline;
}

// Finishes the shared record with `outcome`, then records `kind`; the first error of the two
// replaces `result`.
SqlStreamStep end_sql_stream_with(SqlStreamHandle& h, SqlStreamOutcome outcome, uint8_t kind,
                                  SqlStreamStep result, std::optional<std::string> message = {},
                                  std::optional<std::string> code = {}) {
  // A failure here returns before the handle's terminal is written, so the handle stays open and
  // the caller gets this error instead of `result`.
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
  // A timeout and a cancel both finish the shared record as Aborted; the kind stored in the handle
  // is what tells the two apart.
  return end_sql_stream_with(h, SqlStreamOutcome::Aborted, kTerminalTimedOut,
                             CodedFailure{"stream_timeout", "stream timed out"});
}

SqlStreamStep stream_failed(SqlStreamHandle& h, CodedFailure f) {
  // Copied before `f` is moved into the step below. The arguments of one call have no fixed order
  // of evaluation, so reading f.message there could meet an emptied string.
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
  // An empty optional tells the caller that the handle is still open and that work may go on.
  if (t.kind == kTerminalOpen) return std::nullopt;
  if (t.kind == kTerminalExhausted) return SqlStreamStep(SqlStreamEnd{});
  return SqlStreamStep(*terminal_error(t));
}

// True when the LIMIT allows no more rows. Handle lock held by the caller.
bool stream_limit_reached(const SqlStreamCounters& c) {
  // rows_allowed counts down: LIMIT 2 goes 2, 1, 0, and LIMIT 0 is reached before the first row.
  // An empty value means the statement has no LIMIT.
  return c.rows_allowed && *c.rows_allowed == 0;
}

// The common path of close and cancel. An ending made elsewhere is copied into the handle first,
// and a handle that has ended returns success untouched, so a second close, or a cancel after the
// last row, keeps the first kind.
Result<void, CodedFailure> end_stream_by_caller(SqlStreamHandle& h, SqlStreamOutcome outcome,
                                                uint8_t kind) {
  auto outcome_now = read_shared_outcome(*h.shared);
  if (!outcome_now) return unexpected(outcome_now.error());
  if (*outcome_now != SqlStreamOutcome::Open) {
    MORVEL_TRY_VOID(record_handle_terminal(h, terminal_kind_of(*outcome_now)));
  }
  {
    // The block gives the handle lock back before record_handle_terminal takes it again below.
    auto counters = h.counters.lock();
    if (!counters) return unexpected(stream_handle_poisoned());
    if ((*counters)->terminal.kind != kTerminalOpen) return {};
  }
  MORVEL_TRY_VOID(finish_sql_stream(*h.shared, outcome));
  return record_handle_terminal(h, kind);
}

// What became of one entry. The verdict is reached under the handle lock and acted on after its
// release, because the ending helpers lock the same counters to store the terminal.
enum class RowVerdict : uint8_t { Row, Skipped, Limit, Failure, OverLimit, TimedOut };

// No entry was taken: the shared record ended (here at the end of the rows, or elsewhere).
// Records the kind its outcome stands for and returns that ending.
SqlStreamStep ended_by_outcome(SqlStreamHandle& h) {
  auto outcome = read_shared_outcome(*h.shared);
  if (!outcome) return outcome.error();
  // The starting values serve the outcomes without a case below, such as Failed.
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

// Decode, filter, OFFSET and projection of one entry, under the handle lock: true with `out`
// filled for a row to return, false for a row filtered out or skipped.
Result<bool, CodedFailure> produce_stream_row(SqlStreamHandle& h, SqlStreamCounters& c,
                                              const KvPair& entry, int64_t now,
                                              std::vector<sql::SqlValue>& out) {
  auto row = h.rows.decode(entry.first, entry.second);
  if (!row) return unexpected(stream_sql_failure(row.error()));
  auto pass = h.rows.passes(*row, now);
  if (!pass) return unexpected(stream_sql_failure(pass.error()));
  // The filter runs before OFFSET, so a row that fails it uses up neither OFFSET nor LIMIT.
  if (!*pass) return false;
  // With OFFSET 2 and LIMIT 1, the first two passing rows take rows_to_skip from 2 to 0 and are
  // dropped before projection. The third is projected and takes rows_allowed from 1 to 0.
  if (c.rows_to_skip > 0) {
    --c.rows_to_skip;
    return false;
  }
  auto projected = h.rows.next_row(std::move(*row), now);
  if (!projected) return unexpected(stream_sql_failure(projected.error()));
  out = std::move(*projected);
  if (c.rows_allowed) --*c.rows_allowed;
  return true;
}

}  // namespace

// `rows` is built from *plan_, and members are initialised in the order the class declares them,
// so plan_ has to be declared ahead of `rows`.
SqlStreamHandle::SqlStreamHandle(std::unique_ptr<embedded::SqlStreamPlan> plan,
                                 const StreamOptions& options,
                                 std::shared_ptr<OwnedTransactionSession> session,
                                 std::shared_ptr<SqlStreamShared> shared_record)
    : plan_(std::move(plan)),
      rows(*plan_),
      resource_limit_bytes(options.resource_limit_bytes),
      transaction_session(std::move(session)),
      shared(std::move(shared_record)),
      deadline(options.deadline) {
  auto names = std::make_shared<std::vector<std::string>>();
  for (const auto& c : plan_->columns) names->push_back(c.name);
  names_ = std::move(names);
  auto fresh = counters.lock_or_throw();  // new: cannot be poisoned
  // LIMIT and OFFSET are copied into the counters because they are counted down there; the plan
  // keeps its own values.
  fresh->rows_allowed = plan_->limit;
  fresh->rows_to_skip = plan_->offset;
}

Result<void, CodedFailure> record_handle_terminal(SqlStreamHandle& handle, uint8_t kind,
                                                  std::optional<std::string> message,
                                                  std::optional<std::string> code) {
  auto counters = handle.counters.lock();
  if (!counters) return unexpected(stream_handle_poisoned());
  StreamTerminal& t = (*counters)->terminal;
  // The first ending wins: closing a stream that has timed out leaves the timeout and its message
  // in place, and still returns success.
  if (t.kind == kTerminalOpen) t = StreamTerminal{kind, std::move(message), std::move(code)};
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

// One call may read many entries: the loop passes over filtered and skipped rows until there is a
// row to return or an ending to record.
SqlStreamStep sql_stream_next(SqlStreamHandle& h) {
  // The handle's own record first; an ending recorded by another holder of the shared record
  // is found under its lock below, before any entry is taken.
  bool open = false;
  bool at_limit = false;
  {
    auto counters = h.counters.lock();
    if (!counters) return stream_handle_poisoned();
    open = (*counters)->terminal.kind == kTerminalOpen;
    at_limit = open && stream_limit_reached(**counters);
  }
  if (!open) {
    // A terminal is not set back to open in this code, so the second look under the lock finds the
    // ending seen above.
    if (auto ended = handle_terminal_step(h)) return std::move(*ended);
  }
  if (at_limit) {
    // A LIMIT reached by the previous row (or LIMIT 0) ends here without reading an entry,
    // unless the shared record ended first.
    if (auto synced = sync_handle_terminal(h); !synced) return synced.error();
    if (auto ended = handle_terminal_step(h)) return std::move(*ended);
    return stream_exhausted(h);
  }
  if (stream_deadline_reached(h)) return stream_timed_out(h);
  // One reading of the statement clock per request: the filter and projection of the row
  // returned see one instant.
  const int64_t now = current_statement_time();

  for (;;) {
    // Asked again for each entry, so a long run of rows that fail the filter still notices a
    // refusal.
    if (auto refused = stream_control_error(*h.shared->control)) {
      // Database.close ends the shared record before the control refuses: that ending wins.
      if (auto synced = sync_handle_terminal(h); !synced) return synced.error();
      if (auto ended = handle_terminal_step(h)) return std::move(*ended);
      return stream_failed(h, *refused);
    }

    std::optional<KvPair> entry;
    bool at_end = false;
    bool ended_elsewhere = false;
    {
      auto state = h.shared->state.lock();
      if (!state) return stream_failed(h, {"stream_failure", "stream state lock poisoned"});
      SqlStreamState& st = **state;
      // The outcome is tested under the same lock as the cursor read, so no entry is taken from a
      // stream that another holder has already ended.
      if (st.outcome != SqlStreamOutcome::Open) {
        ended_elsewhere = true;
      } else {
        if (!st.cursor) return stream_failed(h, {"stream_closed", "stream cursor is closed"});
        auto next = st.cursor->next();
        if (!next) return stream_failed(h, {"stream_failure", next.error().message()});
        if (*next) {
          entry = std::move(**next);
        } else {
          at_end = true;
        }
      }
    }
    if (at_end) {
      // `entry` is empty in this case, so control goes on to ended_by_outcome, which reads the
      // outcome just recorded and returns SqlStreamEnd.
      if (auto finished = finish_sql_stream(*h.shared, SqlStreamOutcome::Exhausted); !finished) {
        return stream_failed(h, finished.error());
      }
    }
    if (ended_elsewhere) {
      // Ended by another holder (Database.close, cancel from another thread, a native worker):
      // the handle takes the kind its outcome stands for and repeats it.
      if (auto synced = sync_handle_terminal(h); !synced) return synced.error();
      if (auto ended = handle_terminal_step(h)) return std::move(*ended);
      return ended_by_outcome(h);
    }
    // Checked once more because reading the cursor takes time. An entry, or the end of the rows,
    // that arrives past the deadline is reported as a timeout.
    if (stream_deadline_reached(h)) return stream_timed_out(h);
    if (!entry) return ended_by_outcome(h);

    std::vector<sql::SqlValue> out;
    RowVerdict verdict = RowVerdict::Row;
    std::optional<CodedFailure> failure;
    {
      auto counters = h.counters.lock();
      if (!counters) return stream_handle_poisoned();
      SqlStreamCounters& c = **counters;
      // The handle lock was free since the test at the top, so another thread may have taken the
      // last allowed row meanwhile. The entry read here is then dropped.
      if (stream_limit_reached(c)) {
        verdict = RowVerdict::Limit;
      } else {
        auto produced = produce_stream_row(h, c, *entry, now, out);
        if (!produced) {
          verdict = RowVerdict::Failure;
          failure = std::move(produced).error();
        } else if (!*produced) {
          verdict = RowVerdict::Skipped;
        } else {
          uint64_t bytes = 0;
          // An Integer, the text abc and a NULL add up to 8 + 3 + 1 = 12 bytes. A limit of 12 lets
          // the row through, a limit of 11 ends the stream.
          for (const sql::SqlValue& v : out) bytes += estimate_stream_value_bytes(v);
          if (bytes > h.resource_limit_bytes) {
            verdict = RowVerdict::OverLimit;
          } else if (stream_deadline_reached(h)) {
            verdict = RowVerdict::TimedOut;
          } else {
            // Counted after the size and deadline tests, so a row that ends the stream is not
            // reported as delivered.
            ++c.rows_delivered;
          }
        }
      }
    }
    switch (verdict) {
      case RowVerdict::Row:
        return SqlStreamRow{h.column_names(), std::move(out)};
      case RowVerdict::Skipped:
        // Inside the switch, continue applies to the for loop: the next entry is read.
        continue;
      case RowVerdict::Limit:
        return stream_exhausted(h);
      case RowVerdict::Failure:
        return stream_failed(h, std::move(*failure));
      case RowVerdict::OverLimit:
        return end_sql_stream_with(
            h, SqlStreamOutcome::Failed, kTerminalResourceLimit,
            CodedFailure{"stream_resource_limit", "stream row exceeds resource_limit_bytes"});
      case RowVerdict::TimedOut:
        return stream_timed_out(h);
    }
  }
}

// Estimates the payload of a value, not its memory use. Scalars have fixed sizes, while containers
// add up their contents with nothing for the container itself, so an empty array counts 0.
uint64_t estimate_stream_value_bytes(const sql::SqlValue& value) {
  using VK = sql::SqlValueKind;
  switch (value.kind()) {
    case VK::Null:
    case VK::Boolean:
      return 1;
    case VK::Float:
    case VK::Date:
      return 4;
    case VK::Integer:
    case VK::BigInt:
    case VK::Double:
    case VK::Timestamp:
    case VK::Time:
      return 8;
    case VK::Interval:
      return 16;
    case VK::Decimal:
      return 17;
    case VK::Text:
      return value.get<VK::Text>().size();
    case VK::Blob:
      return value.get<VK::Blob>().size();
    case VK::Json:
      return value.get<VK::Json>().text().size();
    case VK::Vector:
      // Four bytes per element: a vector of 128 elements counts 512.
      return 4 * uint64_t(value.get<VK::Vector>().size());
    case VK::Array: {
      uint64_t n = 0;
      for (const sql::SqlValue& e : value.get<VK::Array>()) n += estimate_stream_value_bytes(e);
      return n;
    }
    case VK::Map: {
      uint64_t n = 0;
      for (const sql::SqlMapEntry& e : value.get<VK::Map>()) {
        n += estimate_stream_value_bytes(e.key) + estimate_stream_value_bytes(e.value);
      }
      return n;
    }
    case VK::Struct: {
      uint64_t n = 0;
      for (const sql::SqlStructField& f : value.get<VK::Struct>()) {
        // Field names count too: a field named id that holds an Integer adds 2 + 8 = 10.
        n += f.name.size() + estimate_stream_value_bytes(f.value);
      }
      return n;
    }
  }
  return 0;
}

}  // namespace morvel::py
