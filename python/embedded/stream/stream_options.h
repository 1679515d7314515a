// The stream options of embedded/result_stream as the Python layer names them, and their
// argument extractors.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "embedded/result_stream/stream_options.h"
#include "python/embedded/transaction.h"

namespace morvel::py {

using embedded::kDefaultStreamLimitBytes;
using embedded::NativeOpenOptions;
using embedded::StreamClock;
using embedded::StreamOptions;
using embedded::validate_native_open_options;
using embedded::validate_stream_options;

// Argument extractors (interpreter lock held; false with the exception set and the argument
// noted): None or an int fitting u64 for `resource_limit_bytes`; None or a number read with
// the float protocol for `timeout` and `consumer_idle_timeout` (`name` is the argument's).
// A null slot (omitted argument) leaves `out` empty.
bool extract_stream_limit(PyObject* obj, std::optional<uint64_t>& out);
bool extract_stream_seconds(PyObject* obj, const char* name, std::optional<double>& out);

}  // namespace morvel::py
