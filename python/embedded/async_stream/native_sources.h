// The sources a native asynchronous stream can drive: an SQL row stream (its SqlStreamHandle)
// and a DataFrame batch stream. Each production step runs the source's own next operation,
// which touches no Python object, so the worker thread calls it without the interpreter lock.
#pragma once

#include <Python.h>

#include <memory>

#include "python/embedded/async_stream/native_stream.h"
#include "python/embedded/database.h"
#include "python/embedded/local_scan.h"
#include "python/embedded/stream/open_stream.h"
#include "python/embedded/stream/sql_result_stream.h"
#include "python/types/dataframe_stream.h"

namespace morvel::py {

// The SQL row source over `handle`: rows become dicts on the consumer's side.
std::shared_ptr<PyNativeSource> make_sql_stream_source(std::shared_ptr<SqlStreamHandle> handle);

// The DataFrame batch source over a started DataFrame stream: batches become one-batch
// DataFrames bound to the handle's database on the consumer's side.
std::shared_ptr<PyNativeSource> make_dataframe_stream_source(DataFrameStreamHandle handle);

// The DataFrame batch source of a LocalScan other than a table, opened as Database.query_stream
// opens it; null with the exception set. Interpreter lock held.
std::shared_ptr<PyNativeSource> open_dataframe_stream_source(DatabaseObject& db,
                                                             const LocalScanObject& scan,
                                                             const StreamOpenArgs& args);

}  // namespace morvel::py
