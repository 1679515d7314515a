// SqlResultStream (submodule `database`): the synchronous Python face of an SQL row stream.
// Each __next__ builds the dict of the handle's next row
// (embedded/result_stream/sql_stream_handle.h); rows are pulled a batch per release of the
// interpreter lock and handed out one per call; close, cancel, the `with` protocol and `status`
// follow the handle's terminal record. Python cannot construct it; the openers (open_stream.h) do.
// Every method keeps the interpreter lock.
#pragma once

#include <Python.h>

#include <memory>
#include <mutex>
#include <vector>

#include "embedded/result_stream/sql_stream_handle.h"
#include "python/binding/py_ref.h"
#include "python/embedded/stream/stream_options.h"
#include "python/embedded/stream/stream_registry.h"

namespace morvel::py {

// The SQL stream handle of embedded/result_stream as the Python layer names it.
using embedded::cancel_sql_stream_core;
using embedded::close_sql_stream_core;
using embedded::estimate_stream_value_bytes;
using embedded::note_row_handed_out;
using embedded::record_handle_terminal;
using embedded::sql_stream_may_hand_out;
using embedded::sql_stream_next;
using embedded::sql_stream_next_rows;
using embedded::SqlStreamCounters;
using embedded::SqlStreamEnd;
using embedded::SqlStreamHandle;
using embedded::SqlStreamRow;
using embedded::SqlStreamStep;
using embedded::sync_handle_terminal;

struct SqlResultStreamObject {
  static constexpr const char* class_name = "SqlResultStream";
  static constexpr const char* qualified_name = "builtins.SqlResultStream";
  static PyObject* python_type();

  explicit SqlResultStreamObject(std::shared_ptr<SqlStreamHandle> h) : handle(std::move(h)) {}
  SqlResultStreamObject(SqlResultStreamObject&&) noexcept = default;
  // Releasing the object closes a stream still open (its error is dropped).
  ~SqlResultStreamObject();

  // Rows pulled ahead of the calls (sql_stream_next_rows), handed out in order. `fetching` is
  // held by the thread pulling the next batch, from before it releases the interpreter lock
  // until the batch is here; another thread waits for it (the interpreter lock released) and
  // then takes from the batch, so every thread sees the rows in the stream's order.
  struct Ahead {
    std::mutex fetching;
    std::vector<SqlStreamRow> rows;
    size_t next = 0;
  };

  std::shared_ptr<SqlStreamHandle> handle;
  std::vector<PyRef> keys;  // the column names as str, made at the first row
  std::shared_ptr<Ahead> ahead = std::make_shared<Ahead>();
};

// A new SqlResultStream over `handle`; null with the exception set. Interpreter lock held.
PyObject* new_sql_result_stream(std::shared_ptr<SqlStreamHandle> handle);

// A new dict of `row` (one entry per column, in order; values as sql_to_py_value makes them).
// `keys` caches the names as str objects across rows of one stream (filled when empty). Null
// with the conversion's exception set. Interpreter lock held.
PyObject* sql_stream_row_to_py(const SqlStreamRow& row, std::vector<PyRef>& keys);

// The status dict of an SQL stream: "terminal", "rows_delivered", "resource_limit_bytes",
// "resource_scope" ("sql_row"), "transaction_effect". A poisoned handle lock raises MORVEL-PY999.
PyObject* sql_stream_status(SqlStreamHandle& handle);

// Raises `f` (a MorvelError with its code); returns null.
PyObject* stream_failure_to_py(const CodedFailure& f);

}  // namespace morvel::py
