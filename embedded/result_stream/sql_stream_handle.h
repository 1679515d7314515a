// SqlStreamHandle: the state of one SQL row stream (its plan, terminal record, counters, byte
// limit and deadline, and the shared storage record), and the operations on it: the row
// producer sql_stream_next, close and cancel, and the two ways a terminal is recorded. No
// interpreter is needed: the Python SqlResultStream and the native asynchronous stream drive the
// same handle, and the native worker calls sql_stream_next on its own thread.
//
// The handle lock and the shared record's lock are never held together; the pull lock is taken
// before the shared record's lock and never together with the handle lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/poison_lock.h"
#include "embedded/owned_sql/sql_stream.h"
#include "embedded/result_stream/stream_options.h"
#include "embedded/result_stream/stream_record.h"

namespace morvel::embedded {

// What changes under the handle lock.
struct SqlStreamCounters {
  StreamTerminal terminal;
  uint64_t rows_delivered = 0;
};

// The handle's rows (the plan's operators over the shared record's cursor) and what stopped
// their source; held under the pull lock for one row request at a time.
struct SqlStreamPull;

class SqlStreamHandle {
 public:
  // Takes over the plan; `transaction_session` is the Transaction's session for a transaction
  // stream (read by status), null for a database stream.
  SqlStreamHandle(std::unique_ptr<SqlStreamPlan> plan, const StreamOptions& options,
                  std::shared_ptr<OwnedTransactionSession> transaction_session,
                  std::shared_ptr<SqlStreamShared> shared);
  ~SqlStreamHandle();
  SqlStreamHandle(const SqlStreamHandle&) = delete;
  SqlStreamHandle& operator=(const SqlStreamHandle&) = delete;

  const SqlStreamPlan& plan() const { return *plan_; }
  // The output column names, shared with every row.
  const std::shared_ptr<const std::vector<std::string>>& column_names() const { return names_; }

  const std::unique_ptr<SqlStreamPlan> plan_;
  Mutex<SqlStreamCounters> counters{LockMessage{"SQL stream state lock poisoned"}};
  // Taken before the shared record's lock, never together with `counters`.
  Mutex<std::unique_ptr<SqlStreamPull>> pull;
  const uint64_t resource_limit_bytes;
  const std::shared_ptr<OwnedTransactionSession> transaction_session;
  const std::shared_ptr<SqlStreamShared> shared;
  const std::optional<StreamClock::time_point> deadline;
  // Set when the terminal record leaves open, for checks that must not wait for `counters`.
  std::atomic<bool> ended{false};

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
};

// One output row: the column names (shared) and one value per column.
struct SqlStreamRow {
  std::shared_ptr<const std::vector<std::string>> names;
  std::vector<sql::SqlValue> values;
};
struct SqlStreamEnd {};
// A row, the end, or the error of a row request.
using SqlStreamStep = std::variant<SqlStreamRow, SqlStreamEnd, CodedFailure>;

// The next row of the stream; see the class comment. Ends the stream (its first ending is
// final) at the end of its rows or LIMIT, at its deadline, on a row over its byte limit and on
// every failure. Touches no Python object; callable from any thread.
SqlStreamStep sql_stream_next(SqlStreamHandle& handle);

// sql_stream_next, and after a row up to `ahead` further rows appended to `rows_ahead`, pulled
// in the same request (fewer when the request has read a few thousand entries). The rows ahead
// are not counted as delivered: the caller hands each out only while sql_stream_may_hand_out
// says a row request would give it, counting it with note_row_handed_out; once that says no,
// it drops the rest and asks sql_stream_next, which ends the stream as it stands. An ending met
// after the rows ahead is kept for the next request, so the stream ends exactly where and as
// one-row requests would end it.
SqlStreamStep sql_stream_next_rows(SqlStreamHandle& handle, size_t ahead,
                                   std::vector<SqlStreamRow>& rows_ahead);
// True while a row request would hand out a row already pulled: the handle and its shared record
// not ended (Database.close ends the record), the calling thread allowed by the database's
// thread mode, the deadline not reached. Takes no lock; callable with the interpreter lock held.
bool sql_stream_may_hand_out(SqlStreamHandle& handle);
// Counts one row pulled ahead as delivered (status's rows_delivered).
Result<void, CodedFailure> note_row_handed_out(SqlStreamHandle& handle);

// End an open stream as closed (kind 2) or cancelled (kind 3); a stream already ended (here or
// through its shared record) stays as it ended and nothing is reported.
Result<void, CodedFailure> close_sql_stream_core(SqlStreamHandle& handle);
Result<void, CodedFailure> cancel_sql_stream_core(SqlStreamHandle& handle);

// The first terminal recorded is final; later records drop their message.
Result<void, CodedFailure> record_handle_terminal(SqlStreamHandle& handle, uint8_t kind,
                                                  std::optional<std::string> message = {},
                                                  std::optional<std::string> code = {});
// Records the kind an ended shared outcome stands for (Failed: kind 6 without message).
Result<void, CodedFailure> sync_handle_terminal(SqlStreamHandle& handle);

// The byte estimate the per-row limit is checked against: 1 for NULL and BOOLEAN, 4 for REAL
// and DATE, 8 for the 64-bit scalars and INTEGER, 16 INTERVAL, 17 DECIMAL, the byte length of
// text, blobs and JSON, 4 per vector element, sums over arrays, maps and structs (field names
// counted). Column names are not counted.
uint64_t estimate_stream_value_bytes(const sql::SqlValue& value);

}  // namespace morvel::embedded
