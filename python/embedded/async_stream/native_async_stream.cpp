// _NativeAsyncSqlResultStream and the start of a native stream.
#include "python/embedded/async_stream/native_async_stream.h"

#include <string>
#include <utility>

#include "python/binding/arguments.h"
#include "python/binding/classes.h"
#include "python/binding/convert.h"
#include "python/binding/errors.h"
#include "python/binding/fields.h"
#include "python/embedded/async_stream/native_sources.h"
#include "python/embedded/database.h"
#include "python/embedded/local_scan.h"
#include "python/embedded/sql/param_binder.h"
#include "python/embedded/stream/open_stream.h"
#include "python/embedded/stream/sql_result_stream.h"
#include "python/embedded/stream/stream_options.h"
#include "python/embedded/stream/stream_registry.h"

namespace morvel::py {

namespace {

using MsgKind = NativeStreamMessage::Kind;

// Joins a stream worker to Python. start_native_stream starts the worker and wraps its shared
// control block in an object, whose methods receive, poll, stop or report on the stream through
// that block. Receives and polls yield a NativeStreamMessage, which nas_message_to_py turns into a
// value or an exception. Calls that may wait drop the interpreter lock only around the wait and
// hold it again before touching Python objects. Failures travel as a CodedFailure and become
// Python exceptions in nas_raise.
PyObject* nas_raise(const CodedFailure& f) { return error_with_code(f.code, f.message); }

NativeStreamControl& nas_control(PyObject* self) {
  // The reference adds no share of its own, so it is good only while the object keeps its control
  // pointer.
  return *instance_of<NativeAsyncStreamObject>(self)->state.control;
}

// Takes over the item, so the payload becomes its sole owner and the conversion is put off until
// deliver_python.
PyObject* nas_new_payload(std::unique_ptr<embedded::NativeStreamItem> item) {
  NativeAsyncPayloadObject payload;
  payload.item = std::move(item);
  return new_object(std::move(payload));
}

// A received message as the Python result: the converted item (or a payload when `raw`), the
// end as StopIteration, a failure as MorvelError with its code.
PyObject* nas_message_to_py(NativeStreamMessage msg, bool raw) {
  switch (msg.kind) {
    case MsgKind::Item:
      // The converted form builds Python objects here, so the caller must hold the interpreter
      // lock.
      return raw ? nas_new_payload(std::move(msg.item)) : native_item_to_python(*msg.item);
    case MsgKind::End:
      PyErr_SetNone(PyExc_StopIteration);
      return nullptr;
    case MsgKind::Failed:
      break;
  }
  // Reached only through the Failed case, the one that leaves the switch without returning.
  return nas_raise(msg.failure);
}

// Shared body of next and next_raw: waits for one message, then converts it or wraps it as a
// payload.
PyObject* nas_receive(PyObject* self, bool raw) {
  auto* inst = instance_of<NativeAsyncStreamObject>(self);
  // The borrow is shared, as in nas_shutdown, so a waiting receive does not claim the object
  // exclusively against a close or cancel from another thread.
  SharedBorrow borrow(inst->borrow);
  if (!borrow.ok()) return nullptr;
  // This copy of the pointer keeps the control block alive through the wait, whatever happens to
  // the object's own share.
  std::shared_ptr<NativeStreamControl> control = inst->state.control;
  NativeStreamMessage msg;
  {
    // The inner scope ends before the conversion below, so the interpreter lock is held again when
    // Python objects are made.
    ReleasedInterpreter released;
    msg = receive_native_item(control);
  }
  return nas_message_to_py(std::move(msg), raw);
}

PyObject* nas_next(PyObject* self) { return nas_receive(self, false); }
PyObject* nas_next_raw(PyObject* self) { return nas_receive(self, true); }

PyObject* nas_poll_next_raw(PyObject* self) {
  auto* inst = instance_of<NativeAsyncStreamObject>(self);
  SharedBorrow borrow(inst->borrow);
  if (!borrow.ok()) return nullptr;
  // The lock stays held here because a poll returns at once.
  std::optional<NativeStreamMessage> msg = poll_native_item(inst->state.control);
  // An empty result means only that nothing is ready yet; the end of the stream arrives as a
  // message and raises StopIteration instead.
  if (!msg) return error_with_code("stream_pending", "native async stream has no ready payload");
  return nas_message_to_py(std::move(*msg), true);
}

// Body of close (true) and cancel (false); the flag decides how the source is ended.
PyObject* nas_shutdown(PyObject* self, bool close) {
  auto* inst = instance_of<NativeAsyncStreamObject>(self);
  SharedBorrow borrow(inst->borrow);
  if (!borrow.ok()) return nullptr;
  std::shared_ptr<NativeStreamControl> control = inst->state.control;
  Result<void, CodedFailure> done;
  {
    ReleasedInterpreter released;
    // The result is kept and examined after this scope, since raising its error needs the
    // interpreter lock.
    done = shutdown_native_stream(control, close);
  }
  if (!done) return nas_raise(done.error());
  Py_RETURN_NONE;
}

PyObject* nas_close(PyObject* self) { return nas_shutdown(self, true); }
PyObject* nas_cancel(PyObject* self) { return nas_shutdown(self, false); }

PyObject* nas_status(PyObject* self, const char*) {
  auto* inst = instance_of<NativeAsyncStreamObject>(self);
  SharedBorrow borrow(inst->borrow);
  if (!borrow.ok()) return nullptr;
  NativeStreamControl& c = nas_control(self);
  // The source's own status comes first; the outcome of the native stream is then laid over it.
  PyRef dict = PyRef::steal(native_source_status(*c.source));
  if (!dict) return nullptr;
  std::optional<NativeTerminalOutcome> terminal = native_terminal(c);
  // Empty here means the state could not be read, not that the stream is still running. The dict
  // is dropped by its PyRef.
  if (!terminal) return internal_error("native async stream state lock poisoned");
  // Any other outcome leaves the terminal state the source reported untouched.
  if (terminal->kind == NativeTerminalOutcome::Kind::Failed) {
    // Copied into a string because set_status_terminal takes a null-terminated pointer.
    std::string text(native_failure_status_text(terminal->failure.code));
    if (!set_status_terminal(dict.get(), text.c_str())) return nullptr;
  }
  return dict.release();
}

PyMethodDef nas_methods[] = {
    {"next", reinterpret_cast<PyCFunction>(&noargs_entry<nas_next>), METH_NOARGS,
     "next($self)\n--\n\nWaits for the next item without the interpreter lock and returns it "
     "converted: a dict of column name to value, or a DataFrame of one batch."},
    {"next_raw", reinterpret_cast<PyCFunction>(&noargs_entry<nas_next_raw>), METH_NOARGS,
     "next_raw($self)\n--\n\nWaits for the next item without the interpreter lock and returns "
     "it unconverted as a _NativeAsyncPayload."},
    {"poll_next_raw", reinterpret_cast<PyCFunction>(&noargs_entry<nas_poll_next_raw>), METH_NOARGS,
     "poll_next_raw($self)\n--\n\nReturns a _NativeAsyncPayload when an item is ready; raises "
     "stream_pending instead of waiting."},
    {"close", reinterpret_cast<PyCFunction>(&noargs_entry<nas_close>), METH_NOARGS,
     "close($self)\n--\n\nStops the worker and closes the source stream; later receives raise "
     "stream_closed."},
    {"cancel", reinterpret_cast<PyCFunction>(&noargs_entry<nas_cancel>), METH_NOARGS,
     "cancel($self)\n--\n\nStops the worker and cancels the source stream; later receives "
     "raise stream_cancelled."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef nas_getset[] = {
    {const_cast<char*>("status"), &getter_entry<nas_status>, nullptr,
     const_cast<char*>("The source stream's status dict, its terminal state replaced by how the "
                       "native stream was stopped."),
     const_cast<char*>("status")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot nas_slots[] = {
    {Py_tp_doc, const_cast<char*>("The native asynchronous stream behind the asyncio facade.")},
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<refuse_construction>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<NativeAsyncStreamObject>)},
    {Py_tp_methods, nas_methods},
    {Py_tp_getset, nas_getset},
    {0, nullptr},
};

PyType_Spec nas_spec = {NativeAsyncStreamObject::qualified_name,
                        sizeof(Instance<NativeAsyncStreamObject>), 0, Py_TPFLAGS_DEFAULT,
                        nas_slots};
TypeSlot nas_type_slot;

}  // namespace

const Param kNativeOpenKeywords[5] = {{"resource_limit_bytes", false},
                                      {"timeout", false},
                                      {"prefetch_batches", false},
                                      {"max_buffered_batches", false},
                                      {"consumer_idle_timeout", false}};

// The slot numbers follow kNativeOpenKeywords, so slots[2] is prefetch_batches; reordering one
// means reordering the other. Extraction stops at the first bad argument, leaving the earlier
// fields already written.
bool extract_native_open_args(PyObject* const* slots, NativeOpenArgs& out) {
  if (!extract_stream_limit(slots[0], out.stream.resource_limit_bytes)) return false;
  if (!extract_stream_seconds(slots[1], "timeout", out.stream.timeout)) return false;
  // A null slot is an omitted keyword, and the field keeps the value it had.
  if (slots[2] != nullptr &&
      !convert_argument(slots[2], "prefetch_batches", out.native.prefetch_batches, to_u64)) {
    return false;
  }
  if (slots[3] != nullptr && !convert_argument(slots[3], "max_buffered_batches",
                                               out.native.max_buffered_batches, to_u64)) {
    return false;
  }
  return extract_stream_seconds(slots[4], "consumer_idle_timeout",
                                out.native.consumer_idle_timeout);
}

bool check_native_open_options(const NativeOpenArgs& args) {
  if (auto checked = validate_native_open_options(args.native); !checked) {
    nas_raise(checked.error());
    return false;
  }
  return true;
}

PyObject* NativeAsyncStreamObject::python_type() {
  static const ClassDef def = {&nas_spec, nullptr};
  return nas_type_slot.get(def);
}

NativeAsyncStreamObject::~NativeAsyncStreamObject() {
  // A moved-from object has an empty control pointer, so destroying the temporary that
  // start_native_stream passes to new_object does not stop the stream once its state has moved on.
  if (control) (void)shutdown_native_stream(control, false);
}

PyObject* start_native_stream(std::shared_ptr<PyNativeSource> source,
                              const NativeOpenOptions& options, bool inline_mode) {
  NativeWorkerOptions worker{inline_mode, options.prefetch_batches, options.max_buffered_batches,
                             options.consumer_idle_timeout};
  // The source is given up here; from now on the stream is reached only through the control block.
  auto control = spawn_native_stream_worker(std::move(source), worker);
  if (!control) return nas_raise(control.error());
  // Copies the pointer rather than moving it, so the failure path below still has a share to shut
  // down.
  PyObject* obj = new_object(NativeAsyncStreamObject(*control));
  if (obj == nullptr) {
    // The object's state went with the failed construction; stop what was started.
    PyObject *type, *value, *tb;
    // Sets the construction error aside so that the shutdown runs with no exception pending; it is
    // restored afterwards for the caller.
    PyErr_Fetch(&type, &value, &tb);
    {
      // Shutting down joins the worker, so other Python threads may run meanwhile.
      ReleasedInterpreter released;
      (void)shutdown_native_stream(*control, false);
    }
    PyErr_Restore(type, value, tb);
  }
  return obj;
}

PyObject* start_native_sql_stream(std::shared_ptr<SqlStreamHandle> handle,
                                  const NativeOpenOptions& options, bool inline_mode) {
  if (!handle) return nullptr;
  return start_native_stream(make_sql_stream_source(std::move(handle)), options, inline_mode);
}

}  // namespace morvel::py
