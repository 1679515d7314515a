/*
 * Hands an engine stream of DataFrame batches to Python as an iterator and context manager that
 * ends once, in a single recorded terminal. Publishing turns the timeout into a deadline, puts the
 * engine into a shared state, lists that state weakly in an optional registry and wraps the handle
 * in a Python object. Pulling a batch, closing, cancelling and closing a whole registry take the
 * state's lock and touch the engine only while the terminal is Open. Iteration, close and cancel
 * check the thread first, then the terminal, then the database guard, and do the engine work
 * without the interpreter lock.
 */
#include "python/types/dataframe_stream.h"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "python/binding/classes.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/py_ref.h"
#include "python/embedded/stream/stream_registry.h"
#include "python/types/frame_class_def.h"

namespace morvel::py {
namespace {

using Kind = DataFrameStreamTerminal::Kind;

// The pair is message first, code second; raise_stream_failure passes both on to the Python error.
DataFrameStreamFailure poisoned_state() {
  return {"DataFrame stream state lock poisoned", "MORVEL-PY999"};
}

DataFrameStreamFailure timed_out() { return {"stream timed out", "stream_timeout"}; }

// Records the first terminal; later ones are dropped.
void settle(DataFrameStreamCell& cell, Kind kind, DataFrameStreamFailure failure = {}) {
  // The caller must hold the cell's lock. Keeping the first terminal means that a close after a
  // failure still leaves the original failure to be reported.
  if (cell.terminal.kind != Kind::Open) return;
  cell.terminal.kind = kind;
  // Only Failed carries its own failure; the texts of the other kinds come from
  // dataframe_terminal_failure.
  if (kind == Kind::Failed) cell.terminal.failure = std::move(failure);
}

// The terminal's answer as a failure; exhausted has none (the caller checks it first).
DataFrameStreamFailure answer_failure(const DataFrameStreamTerminal& t) {
  auto answer = dataframe_terminal_failure(t);
  return answer ? answer->failure : DataFrameStreamFailure{};
}

// The deadline has passed: an open stream is cancelled and times out (or fails cancelling).
DataFrameStreamFailure expire(DataFrameStreamCell& cell) {
  // next_dataframe_batch calls this with the cell locked and the terminal already seen to be Open,
  // so the answer read back at the end is either the timeout or the error from cancelling.
  if (cell.terminal.kind == Kind::Open) {
    auto cancelled = cell.engine->cancel();
    if (cancelled) {
      settle(cell, Kind::TimedOut);
    } else {
      settle(cell, Kind::Failed, dataframe_stream_failure(cancelled.error()));
    }
  }
  return answer_failure(cell.terminal);
}

// The comparison includes equality: a timeout of 0 sets the deadline to the moment of the start,
// so the first pull already times out. Without a deadline the result is false.
bool passed(const std::optional<MonoClock::time_point>& deadline) {
  return deadline && mono_now() >= *deadline;
}

// Engine close or cancel of an open stream under its lock.
template <class Op>
Result<void, DataFrameStreamFailure> end_stream(DataFrameStreamState& state, Kind kind, Op op) {
  // Held across the engine call, so this waits for a batch in progress on another thread and
  // cannot interrupt it.
  auto cell = state.cell.lock();
  if (!cell) return unexpected(poisoned_state());
  // An ended stream counts as success, which makes close and cancel repeatable and leaves the
  // earlier terminal in place.
  if ((*cell)->terminal.kind != Kind::Open) return {};
  auto done = op(*(*cell)->engine);
  if (!done) {
    // The failure is recorded before it is returned, so later calls see the same error the first
    // caller got.
    settle(**cell, Kind::Failed, dataframe_stream_failure(done.error()));
    return unexpected((*cell)->terminal.failure);
  }
  settle(**cell, kind);
  return {};
}

// The open-check of every member: the terminal read under the lock. True when the stream is
// open; otherwise `answer` holds the terminal's answer (or the poisoned lock's failure).
// The lock is waited for without the interpreter lock: another thread's batch can hold it.
bool is_open(DataFrameStreamState& state, std::optional<TerminalAnswer>& answer) {
  // Declared before the cell lock so that it is destroyed after it: the cell is unlocked before
  // the interpreter lock is taken back. In the other order this thread would hold the cell while
  // waiting for the interpreter, and could block against a thread that holds the interpreter and
  // waits for the cell.
  ReleasedInterpreter released;
  auto cell = state.cell.lock();
  if (!cell) {
    answer = TerminalAnswer{false, poisoned_state()};
    return false;
  }
  // The lock is gone once this returns, so an open answer can be out of date at once; the
  // functions that touch the engine test the terminal again under their own lock.
  answer = dataframe_terminal_failure((*cell)->terminal);
  return !answer;
}

// Exhaustion is the normal end of iteration and becomes StopIteration; the other answers become
// coded errors. Returns null with the exception set.
PyObject* raise_answer(const TerminalAnswer& answer) {
  if (answer.exhausted) {
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  }
  return raise_stream_failure(answer.failure);
}

// The thread check alone is used before the terminal is read; the database guard follows only for
// streams that are still open.
bool check_thread(DataFrameStreamObject& s) {
  auto checked = s.handle.control->check_thread_mode();
  if (!checked) control_error_to_py(checked.error());
  return static_cast<bool>(checked);
}

// Left out for ended streams, so these go on giving their terminal answer without consulting the
// guard.
bool guard(DataFrameStreamObject& s) {
  auto guarded = s.handle.control->database_guard();
  if (!guarded) control_error_to_py(guarded.error());
  return static_cast<bool>(guarded);
}

DataFrameStreamObject& stream_of(PyObject* self) { return state_of<DataFrameStreamObject>(self); }

// Checks the thread, the terminal and the guard in that order, then pulls one batch. Repeated
// calls after the end give the same answer again, because it is read from the terminal and not
// from the engine.
PyObject* frame_stream_next(PyObject* self) {
  DataFrameStreamObject& s = stream_of(self);
  if (!check_thread(s)) return nullptr;
  std::optional<TerminalAnswer> answer;
  if (!is_open(*s.handle.state, answer)) return raise_answer(*answer);
  if (!guard(s)) return nullptr;
  // A batch is engine work (reading, filtering, decoding): without the interpreter lock, over a
  // reference of its own to the state.
  DataFrameStreamRef state = s.handle.state;
  // The result is held outside the block below because it is filled without the interpreter lock
  // and examined, possibly raising, after the lock is back.
  std::optional<Result<std::optional<dataframe::DataFrame>, DataFrameStreamFailure>> pulled;
  {
    ReleasedInterpreter released;
    pulled.emplace(next_dataframe_batch(*state, s.handle.deadline));
  }
  auto& batch = *pulled;
  // There are two layers: a failed result is an error, a good result without a frame is the end of
  // the stream, and otherwise the frame is moved into a DataFrame object under the stream's
  // control.
  if (!batch) return raise_stream_failure(batch.error());
  if (!*batch) {
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  }
  return new_dataframe_object(std::move(**batch), s.handle.control);
}

// The stream is its own iterator, so a second for loop continues after the batches already taken.
// The caller receives a new reference.
PyObject* stream_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// Closes or cancels the stream without the interpreter lock (the engine's close and the wait for
// a batch in progress); false with the failure raised.
bool end_released(const DataFrameStreamObject& s, bool close) {
  // A reference of its own keeps the state alive while other Python threads run.
  DataFrameStreamRef state = s.handle.state;
  std::optional<Result<void, DataFrameStreamFailure>> ended;
  {
    ReleasedInterpreter released;
    ended.emplace(close ? close_dataframe_stream_state(*state) : cancel_dataframe_stream(*state));
  }
  // Raised only after the block above has ended, since setting a Python exception needs the
  // interpreter lock.
  if (!*ended) raise_stream_failure(ended->error());
  return static_cast<bool>(*ended);
}

// close and cancel: thread check, a terminal stream returns None, the guard, then the step.
template <bool Close>
PyObject* stream_end(PyObject* self) {
  DataFrameStreamObject& s = stream_of(self);
  if (!check_thread(s)) return nullptr;
  std::optional<TerminalAnswer> answer;
  // The answer is dropped on purpose: closing or cancelling a stream that has already ended is no
  // error, even if it ended by failing.
  if (!is_open(*s.handle.state, answer)) Py_RETURN_NONE;
  if (!guard(s)) return nullptr;
  if (!end_released(s, Close)) return nullptr;
  Py_RETURN_NONE;
}

// Makes no checks and returns the stream itself, so `with stream as s` binds the same object;
// problems show up at the first use inside the block.
PyObject* stream_enter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyObject* stream_exit(PyObject* self, PyObject* args) {
  PyObject* ignored[3];
  // Requires exactly the three arguments of the context manager protocol. They are borrowed and
  // unused, because leaving the block closes the stream whether or not an exception is under way.
  if (!PyArg_UnpackTuple(args, "__exit__", 3, 3, &ignored[0], &ignored[1], &ignored[2])) {
    return nullptr;
  }
  DataFrameStreamObject& s = stream_of(self);
  std::optional<TerminalAnswer> answer;
  // Tested ahead of the thread check so that leaving the block with an ended stream stays quiet on
  // any thread.
  if (!is_open(*s.handle.state, answer)) Py_RETURN_FALSE;
  if (!check_thread(s)) return nullptr;
  // Tested again because another thread may have ended the stream since the first test. False,
  // here and below, tells Python not to suppress an exception from the block.
  if (!is_open(*s.handle.state, answer)) Py_RETURN_FALSE;
  if (!guard(s)) return nullptr;
  if (!end_released(s, true)) return nullptr;
  Py_RETURN_FALSE;
}

// Skips the database guard, so the status does not depend on it; only the thread check applies.
PyObject* frame_stream_status(PyObject* self, const char*) {
  DataFrameStreamObject& s = stream_of(self);
  if (!check_thread(s)) return nullptr;
  return dataframe_stream_status(*s.handle.state);
}

// The entries below run their bodies through run_entry with nullptr as the failure value, which is
// how CPython expects these slots to report an error.
PyObject* exit_entry(PyObject* self, PyObject* args) {
  return run_entry<PyObject*>(nullptr, [&] { return stream_exit(self, args); });
}

PyObject* iternext_entry(PyObject* self) {
  return run_entry<PyObject*>(nullptr, [&] { return frame_stream_next(self); });
}

PyObject* iter_entry(PyObject* self) {
  return run_entry<PyObject*>(nullptr, [&] { return stream_iter(self); });
}

// close and cancel are the two instantiations of stream_end. __exit__ is written out as a plain
// row because it takes positional arguments only.
PyMethodDef frame_stream_methods[] = {
    noargs_row<stream_enter>("__enter__", "__enter__($self)\n--\n\n"),
    {"__exit__", reinterpret_cast<PyCFunction>(&exit_entry), METH_VARARGS,
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    noargs_row<stream_end<true>>("close", "close($self)\n--\n\n"),
    noargs_row<stream_end<false>>("cancel", "cancel($self)\n--\n\n"),
    kMethodsEnd,
};

// The status dict is built anew at each read, and the null setter makes the property read-only.
PyGetSetDef frame_stream_getset[] = {
    {"status", &getter_entry<frame_stream_status>, nullptr, nullptr, const_cast<char*>("status")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Set one key of a status dict; false with the error set.
bool set_status_item(PyObject* dict, const char* key, PyObject* value) {
  // Takes ownership of value, so callers can pass a freshly built object inline.
  // PyDict_SetItemString adds its own reference, and this one is dropped on return. A null value
  // means that building it failed and its error is already set.
  PyRef held = PyRef::steal(value);
  return value != nullptr && PyDict_SetItemString(dict, key, value) == 0;
}

// Uses the explicit length, so the view need not end in a null character. The bytes must be UTF-8,
// otherwise the result is null with an error set.
PyObject* text(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

}  // namespace

DataFrameStreamFailure dataframe_stream_failure(const dataframe::DataFrameError& error) {
  return {error.to_string(), std::string(stream_failure_code(error))};
}

// Text for the "terminal" key of the status dict. A failure appends its code but not its message,
// so a failure with the code "x" reads "failed:x".
std::string DataFrameStreamTerminal::status_text() const {
  switch (kind) {
    case Kind::Open:
      return "open";
    case Kind::Exhausted:
      return "exhausted";
    case Kind::Closed:
      return "closed";
    case Kind::Cancelled:
      return "cancelled";
    case Kind::TimedOut:
      return "timed_out";
    case Kind::Failed:
      return "failed:" + failure.code;
  }
  return "open";
}

// Maps a terminal to what a further call should report. No value means the stream is open,
// exhausted is flagged and carries no failure, and Failed returns the stored one. The parameter is
// read without locking, so the caller holds the lock or passes a copy.
std::optional<TerminalAnswer> dataframe_terminal_failure(const DataFrameStreamTerminal& t) {
  switch (t.kind) {
    case Kind::Open:
      return std::nullopt;
    case Kind::Exhausted:
      return TerminalAnswer{true, {}};
    case Kind::Closed:
      return TerminalAnswer{false, {"stream is closed", "stream_closed"}};
    case Kind::Cancelled:
      return TerminalAnswer{false, {"stream was cancelled", "stream_cancelled"}};
    case Kind::TimedOut:
      return TerminalAnswer{false, timed_out()};
    case Kind::Failed:
      return TerminalAnswer{false, t.failure};
  }
  return std::nullopt;
}

// The limit is read in the initializer list, which runs before the body moves the engine away. It
// is kept outside the cell, so the status can read it without the lock.
DataFrameStreamState::DataFrameStreamState(dataframe::DataFrameStream engine)
    : resource_limit_bytes(engine.budget().byte_limit()) {
  // A constructor cannot return a Result, so a failed lock is thrown here.
  cell.lock_or_throw()->engine.emplace(std::move(engine));
}

Result<std::optional<dataframe::DataFrame>, DataFrameStreamFailure> next_dataframe_batch(
    DataFrameStreamState& state, std::optional<MonoClock::time_point> deadline) {
  // Held for the whole pull, so batches are produced one at a time, and a close or cancel from
  // another thread waits for the current one.
  auto locked = state.cell.lock();
  if (!locked) return unexpected(poisoned_state());
  DataFrameStreamCell& cell = **locked;
  // Repeats the caller's open check, because the stream may have ended before this lock was
  // obtained. Exhausted returns an empty optional and not a failure.
  if (auto answer = dataframe_terminal_failure(cell.terminal)) {
    if (answer->exhausted) return std::optional<dataframe::DataFrame>();
    return unexpected(std::move(answer->failure));
  }
  // The deadline is tested before and after the engine call but not during it, so a slow batch
  // runs to its end and is then discarded.
  if (passed(deadline)) return unexpected(expire(cell));
  auto batch = cell.engine->next_batch();
  if (!batch) {
    settle(cell, Kind::Failed, dataframe_stream_failure(batch.error()));
    return unexpected(cell.terminal.failure);
  }
  if (!*batch) {
    // Recorded so that later calls answer from the terminal without asking the engine again.
    settle(cell, Kind::Exhausted);
    return std::optional<dataframe::DataFrame>();
  }
  // A batch that arrives after the deadline is dropped, and the stream times out.
  if (passed(deadline)) {
    // Clears the optional frame inside the result, so the late batch is released before the engine
    // is cancelled. It is not counted as delivered.
    batch->reset();
    return unexpected(expire(cell));
  }
  // Counted under the lock and only for batches that are returned, so the number in the status
  // matches what callers received.
  ++cell.batches_delivered;
  return std::move(*batch);
}

// Differs from closing only in the engine call and the terminal recorded: a later pull reports
// "stream was cancelled" instead of "stream is closed".
Result<void, DataFrameStreamFailure> cancel_dataframe_stream(DataFrameStreamState& state) {
  return end_stream(state, Kind::Cancelled,
                    [](dataframe::DataFrameStream& s) { return s.cancel(); });
}

Result<void, DataFrameStreamFailure> close_dataframe_stream_state(DataFrameStreamState& state) {
  return end_stream(state, Kind::Closed, [](dataframe::DataFrameStream& s) { return s.close(); });
}

PyObject* raise_stream_failure(const DataFrameStreamFailure& failure) {
  return error_with_code(failure.code, failure.message);
}

// Returns true when an exception has been set, which for an exhausted stream is StopIteration.
// False means open, with no error set.
bool stream_terminal_error(const DataFrameStreamTerminal& terminal) {
  auto answer = dataframe_terminal_failure(terminal);
  if (!answer) return false;
  raise_answer(*answer);
  return true;
}

Result<void, DataFrameStreamFailure> close_registered_dataframe_streams(
    DataFrameStreamRegistry& registry) {
  // Strong references keep the states alive between leaving the registry lock and closing them.
  std::vector<DataFrameStreamRef> live;
  {
    auto entries = registry.entries.lock();
    if (!entries) {
      return unexpected(
          DataFrameStreamFailure{"DataFrame stream registry lock poisoned", "MORVEL-PY999"});
    }
    auto& list = **entries;
    std::vector<std::weak_ptr<DataFrameStreamState>> kept;
    for (auto& weak : list) {
      // A failed lock means the stream's last owner is gone; its entry is left out of `kept`, so
      // the pass also tidies the registry.
      if (auto strong = weak.lock()) {
        live.push_back(std::move(strong));
        kept.push_back(std::move(weak));
      }
    }
    list = std::move(kept);
  }
  // Done after the registry lock is released, because each close may wait for a batch in progress.
  // Streams that have already ended succeed at once, so running this twice over the same registry
  // is harmless.
  for (const DataFrameStreamRef& s : live) {
    MORVEL_TRY_VOID(close_dataframe_stream_state(*s));
  }
  return {};
}

PyObject* dataframe_stream_error_to_py(const dataframe::DataFrameError& error) {
  using K = dataframe::DataFrameErrorKinds;
  // Starts from the ordinary message and code; the two streaming-specific errors below keep the
  // message and replace only the code, so Python callers can recognise both by one value.
  DataFrameStreamFailure f = dataframe_stream_failure(error);
  if (std::holds_alternative<K::StreamingUnsupported>(error.variant()) ||
      std::holds_alternative<K::StreamingRequiresMaterialization>(error.variant())) {
    f.code = "unsupported_streaming_scan";
  }
  return raise_stream_failure(f);
}

Result<std::optional<MonoClock::time_point>, DataFrameStreamFailure> stream_deadline(
    std::optional<double> timeout_seconds) {
  // No timeout gives an empty optional, which `passed` treats as no limit.
  if (!timeout_seconds) return std::optional<MonoClock::time_point>();
  const double t = *timeout_seconds;
  // The finiteness test has to be explicit because NaN is not less than zero and would get past
  // the second test. Zero is allowed.
  if (!std::isfinite(t) || t < 0) {
    return unexpected(DataFrameStreamFailure{
        "timeout must be a finite non-negative number of seconds", "stream_timeout"});
  }
  const MonoClock::time_point now = mono_now();
  using Ns = std::chrono::nanoseconds;
  const double whole = std::floor(t);
  // Nanoseconds left until the clock's largest time point, the upper limit for the whole timeout.
  const auto room = std::chrono::duration_cast<Ns>(MonoClock::time_point::max() - now).count();
  // Whole seconds first, so that the multiplication below cannot overflow.
  if (whole >= static_cast<double>(room / 1000000000)) {
    return unexpected(DataFrameStreamFailure{"timeout is too large", "stream_timeout"});
  }
  // The fraction is rounded to nanoseconds separately: 2.5 gives whole 2 and nanos 500000000, so
  // total is 2500000000. A fraction just under one second may round up to 1000000000, and the
  // addition then carries it into the next second.
  const auto nanos = static_cast<int64_t>(std::nearbyint((t - whole) * 1e9));
  const int64_t total = static_cast<int64_t>(whole) * 1000000000 + nanos;
  if (total > room) {
    return unexpected(DataFrameStreamFailure{"timeout is too large", "stream_timeout"});
  }
  // Converted to the clock's own duration type, since its tick need not be a nanosecond.
  return std::optional<MonoClock::time_point>(
      now + std::chrono::duration_cast<MonoClock::duration>(Ns(total)));
}

Result<DataFrameStreamHandle, DataFrameStreamFailure> register_dataframe_stream(
    dataframe::DataFrameStream engine, ControlRef control, DataFrameStreamRegistry* registry,
    std::optional<MonoClock::time_point> deadline) {
  auto state = std::make_shared<DataFrameStreamState>(std::move(engine));
  // A null registry is allowed: the stream then works as usual but is not reached by
  // close_registered_dataframe_streams.
  if (registry != nullptr) {
    auto entries = registry->entries.lock();
    if (!entries) {
      return unexpected(
          DataFrameStreamFailure{"DataFrame stream registry lock poisoned", "MORVEL-PY999"});
    }
    auto& list = **entries;
    // Entries of freed streams are dropped at each registration, so the list does not keep growing
    // with streams that are gone.
    std::erase_if(list, [](const std::weak_ptr<DataFrameStreamState>& w) { return w.expired(); });
    // Stored as a weak pointer, so being registered does not keep a stream alive; its lifetime
    // belongs to the handles.
    list.push_back(state);
  }
  return DataFrameStreamHandle{std::move(state), std::move(control), deadline};
}

Result<DataFrameStreamHandle, DataFrameStreamFailure> start_dataframe_stream(
    dataframe::DataFrameStream engine, ControlRef control, DataFrameStreamRegistry* registry,
    std::optional<double> timeout_seconds) {
  // Worked out first, so a bad timeout is reported before anything is registered. The deadline is
  // one fixed moment for the entire stream and is not renewed for each batch.
  auto deadline = MORVEL_TRY(stream_deadline(timeout_seconds));
  return register_dataframe_stream(std::move(engine), std::move(control), registry, deadline);
}

PyObject* DataFrameStreamObject::python_type() {
  // Static, as is the spec, because both are referred to beyond this call. The constructor slot
  // refuses, so Python code obtains streams only from C++ callers.
  static PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>("A bounded stream of DataFrame batches.")},
      {Py_tp_new, reinterpret_cast<void*>(&new_entry<refuse_construction>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<DataFrameStreamObject>)},
      {Py_tp_methods, frame_stream_methods},
      {Py_tp_getset, frame_stream_getset},
      {Py_tp_iter, reinterpret_cast<void*>(&iter_entry)},
      {Py_tp_iternext, reinterpret_cast<void*>(&iternext_entry)},
      {0, nullptr},
  };
  // Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the type.
  static PyType_Spec spec = {"builtins.DataFrameStream", sizeof(Instance<DataFrameStreamObject>), 0,
                             Py_TPFLAGS_DEFAULT, slots};
  static const ClassDef def = {&spec, nullptr};
  static TypeSlot slot;
  return slot.get(def);
}

PyObject* new_dataframe_stream_object(DataFrameStreamHandle handle) {
  return new_object(DataFrameStreamObject{std::move(handle)});
}

// Starts the stream and wraps it in one step for callers that return straight to Python. A failed
// start is raised with its code, and null is returned.
PyObject* publish_dataframe_stream(dataframe::DataFrameStream engine, ControlRef control,
                                   DataFrameStreamRegistry* registry,
                                   std::optional<double> timeout_seconds) {
  auto handle =
      start_dataframe_stream(std::move(engine), std::move(control), registry, timeout_seconds);
  if (!handle) return raise_stream_failure(handle.error());
  return new_dataframe_stream_object(std::move(*handle));
}

PyObject* dataframe_stream_status(DataFrameStreamState& state) {
  std::string terminal;
  uint64_t delivered = 0;
  {
    // Text and count are copied together under the lock, so they belong to the same moment; the
    // Python objects are built after it is released, because allocating them may run other Python
    // code.
    auto cell = state.cell.lock();
    if (!cell) return internal_error("DataFrame stream state lock poisoned");
    terminal = (*cell)->terminal.status_text();
    delivered = (*cell)->batches_delivered;
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  // Stops at the first item that fails. The exception is then set, and the partly filled dict is
  // dropped by its holder.
  if (!set_status_item(dict.get(), "terminal", text(terminal)) ||
      !set_status_item(dict.get(), "batches_delivered", PyLong_FromUnsignedLongLong(delivered)) ||
      !set_status_item(dict.get(), "resource_limit_bytes",
                       PyLong_FromUnsignedLongLong(state.resource_limit_bytes)) ||
      !set_status_item(dict.get(), "resource_scope", text("dataframe_batch")) ||
      !set_status_item(dict.get(), "transaction_effect", text("none"))) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace morvel::py
