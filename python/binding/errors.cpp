// MorvelError and the coded-exception constructors.
#include "python/binding/errors.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "python/binding/py_ref.h"

namespace morvel::py {

const std::array<std::string_view, 54> kErrorCodes = {
    "MORVEL-PY001",
    "MORVEL-PY002",
    "MORVEL-PY003",
    "MORVEL-PY004",
    "MORVEL-PY005",
    "MORVEL-PY006",
    "MORVEL-PY007",
    "MORVEL-PY008",
    "MORVEL-PY009",
    "MORVEL-PY010",
    "MORVEL-PY011",
    "MORVEL-PY012",
    "MORVEL-PY013",
    "MORVEL-PY014",
    "MORVEL-PY015",
    "MORVEL-PY016",
    "MORVEL-PY017",
    "MORVEL-PY018",
    "MORVEL-PY019",
    "thread_mode_violation",
    "unsupported_streaming_sql",
    "unsupported_streaming_scan",
    "stream_closed",
    "stream_cancelled",
    "stream_timeout",
    "stream_resource_limit",
    "stream_failure",
    "stream_active",
    "stream_abort_required",
    "stream_busy",
    "MORVEL-PY101",
    "MORVEL-PY102",
    "MORVEL-PY103",
    "MORVEL-PY104",
    "MORVEL-PY201",
    "MORVEL-PY202",
    "MORVEL-PY203",
    "MORVEL-PY204",
    "MORVEL-PY205",
    "INVALID_CONFIG",
    "INVALID_REQUEST",
    "UNAUTHORIZED",
    "NOT_FOUND",
    "CONFLICT",
    "PAYLOAD_TOO_LARGE",
    "QUERY_TIMEOUT",
    "SESSION_EXPIRED",
    "FUTURE_DISTRIBUTED_EXECUTION_REQUIRED",
    "CAPABILITY_UNAVAILABLE",
    "NOT_IMPLEMENTED",
    "RESTORE_INTEGRITY_MISMATCH",
    "INTERNAL",
    "SERVER_BACKPRESSURE",
    "MORVEL-PY999",
};

namespace {

PyObject* new_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace

PyObject* morvel_error_type() {
  static PyObject* created = nullptr;  // read and written with the interpreter lock held
  if (created != nullptr) return created;
  static std::once_flag once;
  // Creating a class can run Python code, which may hand the interpreter lock to another
  // thread; so wait for the one creator without holding the lock, and create under it.
  PyThreadState* saved = PyEval_SaveThread();
  std::call_once(once, [] {
    PyGILState_STATE gil = PyGILState_Ensure();
    created = PyErr_NewExceptionWithDoc("_morvel.PyMorvelError", nullptr, PyExc_Exception, nullptr);
    if (created == nullptr) PyErr_Clear();
    PyGILState_Release(gil);
  });
  PyEval_RestoreThread(saved);
  if (created == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
  }
  return created;
}

PyObject* new_error_code_list() {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(kErrorCodes.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < kErrorCodes.size(); ++i) {
    PyObject* code = new_str(kErrorCodes[i]);
    if (code == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), code);  // steals `code`
  }
  return list.release();
}

PyObject* raise_with_code(PyObject* exception_class, std::string_view message,
                          std::string_view code) {
  PyGILState_STATE gil = PyGILState_Ensure();
  PyRef text = PyRef::steal(new_str(message));
  PyRef instance;
  if (text)
    instance = PyRef::steal(PyObject_CallFunctionObjArgs(exception_class, text.get(), nullptr));
  PyRef code_text;
  if (instance) code_text = PyRef::steal(new_str(code));
  if (code_text) {
    if (PyObject_SetAttrString(instance.get(), "code", code_text.get()) < 0) {
      // An exception without its code would break every caller that dispatches on it.
      std::fputs("Python exception instances must accept stable code attributes\n", stderr);
      std::abort();
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())), instance.get());
  }
  // Otherwise the failure to build the exception (out of memory) is the pending one.
  PyGILState_Release(gil);
  return nullptr;
}

PyObject* error_with_code(std::string_view code, std::string_view message) {
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* cls = morvel_error_type();
  if (cls != nullptr) raise_with_code(cls, message, code);
  PyGILState_Release(gil);
  return nullptr;
}

PyObject* internal_error(std::string_view message) {
  return error_with_code("MORVEL-PY999", message);
}

}  // namespace morvel::py
