// DataFrameStream: a bounded DataFrame computation handed out one batch at a time, each batch a
// one-batch DataFrame bound to the stream's database. The state (terminal, engine stream,
// delivered batches) is shared by the Python object, a database's registry (weakly) and a
// native worker; the first terminal reached is final. The C++ operations below take no
// interpreter lock, so a worker thread can produce, cancel and close through them; the *_py
// forms raise the Python errors.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/poison_lock.h"
#include "common/result.h"
#include "dataframe/error.h"
#include "dataframe/physical/streaming.h"
#include "python/types/frame_objects.h"

namespace morvel::py {

// A stream failure: its message and one of the lower-case stream codes (or MORVEL-PY999).
struct DataFrameStreamFailure {
  std::string message;
  std::string code;
  bool operator==(const DataFrameStreamFailure&) const = default;
};

// Message and code of an engine failure: resource limits "stream_resource_limit", closed and
// cancelled streams their codes, everything else "stream_failure".
DataFrameStreamFailure dataframe_stream_failure(const dataframe::DataFrameError& error);

struct DataFrameStreamTerminal {
  enum class Kind : uint8_t { Open, Exhausted, Closed, Cancelled, TimedOut, Failed };
  Kind kind = Kind::Open;
  DataFrameStreamFailure failure;  // Failed only

  // "open", "exhausted", "closed", "cancelled", "timed_out", "failed:{code}".
  std::string status_text() const;
};

// What a terminal answers a request: nothing while open; exhausted (true) or the failure.
struct TerminalAnswer {
  bool exhausted = false;
  DataFrameStreamFailure failure;
};
std::optional<TerminalAnswer> dataframe_terminal_failure(const DataFrameStreamTerminal& terminal);

struct DataFrameStreamCell {
  DataFrameStreamTerminal terminal;
  std::optional<dataframe::DataFrameStream> engine;
  uint64_t batches_delivered = 0;
};

class DataFrameStreamState {
 public:
  explicit DataFrameStreamState(dataframe::DataFrameStream engine);

  Mutex<DataFrameStreamCell> cell{LockMessage{"DataFrame stream state lock poisoned"}};
  const uint64_t resource_limit_bytes;
};

using DataFrameStreamRef = std::shared_ptr<DataFrameStreamState>;

// The weak list a database keeps of its DataFrame streams, so that closing it closes them.
struct DataFrameStreamRegistry {
  Mutex<std::vector<std::weak_ptr<DataFrameStreamState>>> entries{
      LockMessage{"DataFrame stream registry lock poisoned"}};
};

// The next batch: a frame, nothing at the end (also once exhausted), or the failure of the
// terminal (recorded first when the engine fails or the deadline has passed, before or after
// the batch arrived). A poisoned state lock is MORVEL-PY999.
Result<std::optional<dataframe::DataFrame>, DataFrameStreamFailure> next_dataframe_batch(
    DataFrameStreamState& state, std::optional<MonoClock::time_point> deadline);
// Cancels (settles Cancelled) or closes (settles Closed) an open stream; a stream already in a
// terminal state is left alone. An engine failure is recorded as Failed and returned.
Result<void, DataFrameStreamFailure> cancel_dataframe_stream(DataFrameStreamState& state);
Result<void, DataFrameStreamFailure> close_dataframe_stream_state(DataFrameStreamState& state);

// The terminal's Python error: StopIteration (no value) once exhausted, else MorvelError with
// the failure's code; nothing (false) while open. True when an error was set.
bool stream_terminal_error(const DataFrameStreamTerminal& terminal);
// MorvelError with the failure's message and code; returns null.
PyObject* raise_stream_failure(const DataFrameStreamFailure& failure);

// Closes every live stream of `registry` (dead entries pruned first, locks released before a
// stream is closed); the first failure ends it and is returned.
Result<void, DataFrameStreamFailure> close_registered_dataframe_streams(
    DataFrameStreamRegistry& registry);

// The failure of opening a DataFrame stream: the engine error's message and stream code, with
// "unsupported_streaming_scan" for plans or sources that cannot stream. Returns null.
PyObject* dataframe_stream_error_to_py(const dataframe::DataFrameError& error);

// Deadline from a timeout in seconds: finite and not negative, else stream_timeout.
Result<std::optional<MonoClock::time_point>, DataFrameStreamFailure> stream_deadline(
    std::optional<double> timeout_seconds);

struct DataFrameStreamHandle {
  DataFrameStreamRef state;
  ControlRef control;
  std::optional<MonoClock::time_point> deadline;
};

// Builds the state and enters it in `registry` when given (pruning dead entries).
Result<DataFrameStreamHandle, DataFrameStreamFailure> register_dataframe_stream(
    dataframe::DataFrameStream engine, ControlRef control, DataFrameStreamRegistry* registry,
    std::optional<MonoClock::time_point> deadline);
// The timeout's deadline, then register_dataframe_stream.
Result<DataFrameStreamHandle, DataFrameStreamFailure> start_dataframe_stream(
    dataframe::DataFrameStream engine, ControlRef control, DataFrameStreamRegistry* registry,
    std::optional<double> timeout_seconds);

struct DataFrameStreamObject {
  static constexpr const char* class_name = "DataFrameStream";
  static PyObject* python_type();
  DataFrameStreamHandle handle;
};

// A new Python DataFrameStream owning `handle`; null with the allocation error set.
PyObject* new_dataframe_stream_object(DataFrameStreamHandle handle);
// start_dataframe_stream, then the object; null with the MorvelError set.
PyObject* publish_dataframe_stream(dataframe::DataFrameStream engine, ControlRef control,
                                   DataFrameStreamRegistry* registry,
                                   std::optional<double> timeout_seconds);

// The status dict of a stream: terminal, batches_delivered, resource_limit_bytes,
// resource_scope "dataframe_batch", transaction_effect "none". Null with the error set.
PyObject* dataframe_stream_status(DataFrameStreamState& state);

}  // namespace morvel::py
