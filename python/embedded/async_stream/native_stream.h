// The native asynchronous stream of embedded/result_stream as the Python layer names it, with the
// Python halves of its items and sources: an item converts itself to its Python value, a source
// reports its status dict. Every item and source the Python layer hands the worker is one of
// these.
#pragma once

#include <Python.h>

#include "embedded/result_stream/native_stream.h"
#include "python/embedded/transaction.h"

namespace morvel::py {

using embedded::native_failure_status_text;
using embedded::NativeReceiver;
using embedded::NativeStreamControl;
using embedded::NativeStreamMessage;
using embedded::NativeStreamState;
using embedded::NativeTerminalOutcome;
using embedded::NativeWorkerOptions;
using embedded::poll_native_item;
using embedded::receive_native_item;
using embedded::shutdown_native_stream;
using embedded::spawn_native_stream_worker;
using embedded::StreamSourceKind;
using embedded::validate_native_options;

class PyNativeItem : public embedded::NativeStreamItem {
 public:
  // The Python value of the item (a dict, or a DataFrame). New reference, or null with the
  // exception set. Interpreter lock held; called at most once.
  virtual PyObject* to_python() = 0;
};

class PyNativeSource : public embedded::NativeStreamSource {
 public:
  // The source's own status dict (new reference, or null with the exception set). Interpreter
  // lock held.
  virtual PyObject* status_to_py() = 0;
};

// The Python halves of what the worker of a Python-started stream carries.
inline PyObject* native_item_to_python(embedded::NativeStreamItem& item) {
  return static_cast<PyNativeItem&>(item).to_python();
}
inline PyObject* native_source_status(embedded::NativeStreamSource& source) {
  return static_cast<PyNativeSource&>(source).status_to_py();
}

}  // namespace morvel::py
