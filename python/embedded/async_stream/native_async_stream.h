// The Python face of the native asynchronous streams, for the asyncio facade:
// _NativeAsyncSqlResultStream drives one stream's worker (blocking receives with the interpreter
// lock released, a poll that never waits, close, cancel, status), handing items out converted or
// as _NativeAsyncPayload (native_payload.h). The openers of Database and Transaction validate
// the buffer options, open the source and start the worker here.
#pragma once

#include <Python.h>

#include <memory>

#include "python/binding/arguments.h"
#include "python/embedded/async_stream/native_payload.h"
#include "python/embedded/async_stream/native_stream.h"
#include "python/embedded/stream/open_stream.h"
#include "python/embedded/stream/sql_result_stream.h"
#include "python/embedded/stream/stream_options.h"

namespace morvel::py {

struct NativeAsyncStreamObject {
  static constexpr const char* class_name = "_NativeAsyncSqlResultStream";
  static constexpr const char* qualified_name = "builtins._NativeAsyncSqlResultStream";
  static PyObject* python_type();

  explicit NativeAsyncStreamObject(std::shared_ptr<NativeStreamControl> c)
      : control(std::move(c)) {}
  NativeAsyncStreamObject(NativeAsyncStreamObject&&) noexcept = default;
  // Releasing the object cancels a running stream and joins its worker (which never asks for
  // the interpreter lock, so holding it here cannot deadlock).
  ~NativeAsyncStreamObject();

  std::shared_ptr<NativeStreamControl> control;
};

// Starts the worker over `source` (inline: none, for a database in thread mode "single") and
// wraps it in a new _NativeAsyncSqlResultStream; a failure after the start shuts the stream
// down as cancel does. Null with the exception set. Interpreter lock held. The Transaction's
// native openers end here too.
PyObject* start_native_stream(std::shared_ptr<PyNativeSource> source,
                              const NativeOpenOptions& options, bool inline_mode);
// The same over an SQL row stream (null handle: null, the opener's exception stays set).
PyObject* start_native_sql_stream(std::shared_ptr<SqlStreamHandle> handle,
                                  const NativeOpenOptions& options, bool inline_mode);

// The keyword options of every native opener, in this order: resource_limit_bytes, timeout,
// prefetch_batches, max_buffered_batches, consumer_idle_timeout (kNativeOpenKeywords), and
// their extraction from the parsed slots (false with the argument error set).
struct NativeOpenArgs {
  StreamOpenArgs stream;
  NativeOpenOptions native;
};
extern const Param kNativeOpenKeywords[5];
bool extract_native_open_args(PyObject* const* slots, NativeOpenArgs& out);

// Nothing for valid buffer options (prefetch_batches, max_buffered_batches), else the coded
// refusal raised and false.
bool check_native_open_options(const NativeOpenArgs& args);

}  // namespace morvel::py
