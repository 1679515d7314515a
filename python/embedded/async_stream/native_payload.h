// _NativeAsyncPayload (native_payload.cpp): one item received from a native asynchronous stream
// (next_raw, poll_next_raw), held unconverted until deliver_python runs on the event loop.
#pragma once

#include <Python.h>

#include <memory>

#include "embedded/result_stream/native_stream.h"

namespace morvel::py {

struct NativeAsyncPayloadObject {
  static constexpr const char* class_name = "_NativeAsyncPayload";
  static constexpr const char* qualified_name = "builtins._NativeAsyncPayload";
  static PyObject* python_type();

  std::unique_ptr<embedded::NativeStreamItem> item;  // empty once delivered
};

}  // namespace morvel::py
