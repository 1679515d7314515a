// Stream codes of DataFrame engine failures and the status dict's terminal entry.
#include "python/embedded/stream/stream_registry.h"

#include "python/binding/py_ref.h"

namespace morvel::py {

// Translates engine errors into the stream codes shown to Python and stores the terminal text in a
// status dict.
std::string_view stream_failure_code(const dataframe::DataFrameError& e) {
  using K = dataframe::DataFrameErrorKinds;
  if (e.get_if<K::ResourceLimit>()) return "stream_resource_limit";
  if (e.get_if<K::StreamClosed>()) return "stream_closed";
  if (e.get_if<K::StreamCancelled>()) return "stream_cancelled";
  if (const auto* failed = e.get_if<K::StreamFailed>()) {
    // For example, resource_limit_exceeded becomes stream_resource_limit; a code not listed here
    // falls through to stream_failure.
    if (failed->code == "stream_closed") return "stream_closed";
    if (failed->code == "stream_cancelled") return "stream_cancelled";
    if (failed->code == "resource_limit_exceeded") return "stream_resource_limit";
  }
  return "stream_failure";
}

bool set_status_terminal(PyObject* dict, const char* text) {
  PyRef key = PyRef::steal(PyUnicode_FromString("terminal"));
  PyRef value = PyRef::steal(PyUnicode_FromString(text));
  // A failed string creation stops the chain with its exception set. PyObject_SetItem does not
  // steal references, so both PyRefs still release their own.
  return key && value && PyObject_SetItem(dict, key.get(), value.get()) == 0;
}

}  // namespace morvel::py
