// SqlResultStream: iteration, close, cancel, the context manager and status.
#include "python/embedded/stream/sql_result_stream.h"

#include <memory>
#include <optional>

#include "python/binding/arguments.h"
#include "python/binding/classes.h"
#include "python/binding/convert.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/embedded/values/sql_to_py.h"

namespace morvel::py {

namespace {

SqlStreamHandle& result_stream_handle(PyObject* self) {
  return *instance_of<SqlResultStreamObject>(self)->state.handle;
}

PyObject* stream_self(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// The rows each release of the interpreter lock pulls beyond the one asked for.
constexpr size_t kRowsAhead = 15;

// The engine half of each method runs without the interpreter lock: a row request can read
// storage, evaluate a long filter or wait for another thread's request on the same stream, and
// close and cancel wait for the stream's locks. The handle is held by a local reference meanwhile.
PyObject* stream_next(PyObject* self) {
  SqlResultStreamObject& s = instance_of<SqlResultStreamObject>(self)->state;
  std::shared_ptr<SqlStreamHandle> handle = s.handle;
  std::shared_ptr<SqlResultStreamObject::Ahead> ahead = s.ahead;
  std::optional<SqlStreamStep> pulled;
  while (!pulled) {
    if (ahead->next < ahead->rows.size()) {
      if (sql_stream_may_hand_out(*handle)) {
        SqlStreamRow row = std::move(ahead->rows[ahead->next++]);
        if (auto noted = note_row_handed_out(*handle); !noted) {
          return stream_failure_to_py(noted.error());
        }
        return sql_stream_row_to_py(row, s.keys);
      }
      // Something ended the stream, or its deadline passed: a request now ends it as it stands.
      ahead->rows.clear();
      ahead->next = 0;
      ReleasedInterpreter released;
      pulled.emplace(sql_stream_next(*handle));
      break;
    }
    std::unique_lock fetch(ahead->fetching, std::try_to_lock);
    if (!fetch.owns_lock()) {
      // Another thread is pulling the next batch: wait for it, then take from it.
      ReleasedInterpreter released;
      std::lock_guard wait(ahead->fetching);
      continue;
    }
    // Filled without the interpreter lock, moved in with it: a waiting thread reads `rows`
    // only with the lock held.
    std::vector<SqlStreamRow> batch;
    {
      ReleasedInterpreter released;
      pulled.emplace(sql_stream_next_rows(*handle, kRowsAhead, batch));
    }
    ahead->rows = std::move(batch);
    ahead->next = 0;
  }
  SqlStreamStep& step = *pulled;
  if (auto* row = std::get_if<SqlStreamRow>(&step)) return sql_stream_row_to_py(*row, s.keys);
  if (std::holds_alternative<SqlStreamEnd>(step)) return nullptr;  // StopIteration
  return stream_failure_to_py(std::get<CodedFailure>(step));
}

// Runs `end` (close or cancel) on the stream's handle without the interpreter lock.
template <class End>
PyObject* end_stream(PyObject* self, End end) {
  std::shared_ptr<SqlStreamHandle> handle = instance_of<SqlResultStreamObject>(self)->state.handle;
  std::optional<Result<void, CodedFailure>> ended;
  {
    ReleasedInterpreter released;
    ended.emplace(end(*handle));
  }
  if (!*ended) return stream_failure_to_py(ended->error());
  Py_RETURN_NONE;
}

PyObject* stream_close(PyObject* self) { return end_stream(self, close_sql_stream_core); }

PyObject* stream_cancel(PyObject* self) { return end_stream(self, cancel_sql_stream_core); }

// __exit__'s engine half: closes a stream still open. Never reports the end of one already ended.
Result<void, CodedFailure> exit_stream(SqlStreamHandle& h) {
  MORVEL_TRY_VOID(sync_handle_terminal(h));
  {
    auto counters = h.counters.lock();
    if (!counters)
      return unexpected(CodedFailure{"MORVEL-PY999", "SQL stream state lock poisoned"});
    if ((*counters)->terminal.kind != kTerminalOpen) return {};
  }
  if (auto refused = stream_control_error(*h.shared->control)) return unexpected(*refused);
  MORVEL_TRY_VOID(finish_sql_stream(*h.shared, SqlStreamOutcome::Closed));
  if (auto recorded = record_handle_terminal(h, kTerminalClosed); !recorded) {
    return unexpected(CodedFailure{"MORVEL-PY999", "SQL stream state lock poisoned"});
  }
  return {};
}

PyObject* stream_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Param params[] = {{"_exc_type", true}, {"_exc_value", true}, {"_traceback", true}};
  static const CallSpec spec = {"__exit__()", params, {}};
  PyObject* slots[3];
  ParsedArgs parsed(slots);
  if (!parse_arguments(spec, args, kwargs, parsed)) return nullptr;
  std::shared_ptr<SqlStreamHandle> handle = instance_of<SqlResultStreamObject>(self)->state.handle;
  std::optional<Result<void, CodedFailure>> exited;
  {
    ReleasedInterpreter released;
    exited.emplace(exit_stream(*handle));
  }
  if (!*exited) return stream_failure_to_py(exited->error());
  Py_RETURN_FALSE;
}

PyObject* stream_status(PyObject* self, const char*) {
  return sql_stream_status(result_stream_handle(self));
}

PyMethodDef stream_methods[] = {
    {"close", reinterpret_cast<PyCFunction>(&noargs_entry<stream_close>), METH_NOARGS,
     "close($self)\n--\n\nEnds the stream and releases its storage session; closing an ended "
     "stream does nothing."},
    {"cancel", reinterpret_cast<PyCFunction>(&noargs_entry<stream_cancel>), METH_NOARGS,
     "cancel($self)\n--\n\nEnds the stream as cancelled; later row requests raise "
     "stream_cancelled."},
    {"__enter__", reinterpret_cast<PyCFunction>(&noargs_entry<stream_self>), METH_NOARGS,
     "__enter__($self)\n--\n\n"},
    {"__exit__", kw_method<stream_exit>(), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"
     "Closes a stream still open; never suppresses the exception."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef stream_getset[] = {
    {const_cast<char*>("status"), &getter_entry<stream_status>, nullptr,
     const_cast<char*>("How the stream stands: terminal state, rows delivered, byte limit, "
                       "resource scope and transaction effect."),
     const_cast<char*>("status")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* iter_slot(PyObject* self) {
  return run_entry<PyObject*>(nullptr, [&] { return stream_self(self); });
}
PyObject* iternext_slot(PyObject* self) {
  return run_entry<PyObject*>(nullptr, [&] { return stream_next(self); });
}

PyType_Slot stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("A bounded stream of the rows of one SELECT, one dict per row.")},
    {Py_tp_new, reinterpret_cast<void*>(&new_entry<refuse_construction>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&instance_dealloc<SqlResultStreamObject>)},
    {Py_tp_iter, reinterpret_cast<void*>(&iter_slot)},
    {Py_tp_iternext, reinterpret_cast<void*>(&iternext_slot)},
    {Py_tp_methods, stream_methods},
    {Py_tp_getset, stream_getset},
    {0, nullptr},
};

PyType_Spec stream_spec = {SqlResultStreamObject::qualified_name,
                           sizeof(Instance<SqlResultStreamObject>), 0, Py_TPFLAGS_DEFAULT,
                           stream_slots};
TypeSlot stream_type_slot;

bool set_status_item(PyObject* dict, const char* key, PyRef value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

}  // namespace

PyObject* SqlResultStreamObject::python_type() {
  static const ClassDef def = {&stream_spec, nullptr};
  return stream_type_slot.get(def);
}

SqlResultStreamObject::~SqlResultStreamObject() {
  if (handle) (void)close_sql_stream(*handle->shared);
}

PyObject* new_sql_result_stream(std::shared_ptr<SqlStreamHandle> handle) {
  return new_object(SqlResultStreamObject(std::move(handle)));
}

PyObject* stream_failure_to_py(const CodedFailure& f) { return error_with_code(f.code, f.message); }

PyObject* sql_stream_row_to_py(const SqlStreamRow& row, std::vector<PyRef>& keys) {
  const std::vector<std::string>& names = *row.names;
  if (keys.size() != names.size()) {
    keys.clear();
    for (const std::string& name : names) {
      PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size())));
      if (!key) {
        keys.clear();
        return nullptr;
      }
      keys.push_back(std::move(key));
    }
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    PyRef value = PyRef::steal(sql_to_py_value(row.values[i]));
    if (!value || PyDict_SetItem(dict.get(), keys[i].get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* sql_stream_status(SqlStreamHandle& h) {
  const char* terminal = nullptr;
  uint64_t rows = 0;
  const char* effect = nullptr;
  std::optional<Result<void, CodedFailure>> read;
  {
    // The stream's locks can be held by a row request of another thread.
    ReleasedInterpreter released;
    read.emplace(sync_handle_terminal(h));
    if (*read) {
      auto counters = h.counters.lock();
      if (!counters) {
        read.emplace(unexpected(CodedFailure{"MORVEL-PY999", "SQL stream state lock poisoned"}));
      } else {
        terminal = terminal_status_text((*counters)->terminal.kind);
        rows = (*counters)->rows_delivered;
        // The session's own lock, taken under the handle's: the one nesting the streams allow.
        effect = transaction_effect_text(h.transaction_session.get());
      }
    }
  }
  if (!*read) return stream_failure_to_py(read->error());
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict ||
      !set_status_item(dict.get(), "terminal", PyRef::steal(PyUnicode_FromString(terminal))) ||
      !set_status_item(dict.get(), "rows_delivered",
                       PyRef::steal(PyLong_FromUnsignedLongLong(rows))) ||
      !set_status_item(dict.get(), "resource_limit_bytes",
                       PyRef::steal(PyLong_FromUnsignedLongLong(h.resource_limit_bytes))) ||
      !set_status_item(dict.get(), "resource_scope",
                       PyRef::steal(PyUnicode_FromString("sql_row"))) ||
      !set_status_item(dict.get(), "transaction_effect",
                       PyRef::steal(PyUnicode_FromString(effect)))) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace morvel::py
