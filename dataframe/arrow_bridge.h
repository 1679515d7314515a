// Where the DataFrame engine meets the columnar library's own types: our text of a data type
// (used in messages, cache keys and column names) and the wrapping of the library's failures
// into DataFrameError. Included only by the engine's .cpp files and tests.
#pragma once

#include <arrow/result.h>
#include <arrow/status.h>
#include <arrow/type_fwd.h>

#include <string>

#include "dataframe/error.h"

namespace morvel::dataframe {

// Int64, Float16, Utf8, LargeUtf8, Date32, Timestamp(Microsecond, None),
// Timestamp(Microsecond, Some("+09:00")), List(Utf8), Decimal128(10, 2), ...
std::string type_text(const arrow::DataType& type);

// A failed library call as DataFrameError::Arrow; the library's message is kept.
DataFrameError from_arrow_status(const arrow::Status& status);

// Starts the columnar library once per process (see common/arrow); every entry point of the
// engine that calls a compute kernel calls this first. A failed start is DataFrameError::Arrow.
DfResult<void> ensure_arrow_started();

// The value of `r`, or its status as DataFrameError::Arrow.
template <class T>
DfResult<T> from_arrow(arrow::Result<T> r) {
  if (!r.ok()) return unexpected(from_arrow_status(r.status()));
  return std::move(r).ValueUnsafe();
}

}  // namespace morvel::dataframe
