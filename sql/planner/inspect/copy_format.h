// Which file format a COPY statement reads or writes: its first FORMAT option decides, else the
// path's extension. Both statement dispatchers ask before they run a Copy plan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/ast/dml.h"
#include "sql/errors/executor_error.h"

namespace morvel::sql {

enum class CopyFormat : uint8_t { Csv, Parquet };

// The first option named "format" (ASCII case-insensitive) decides: "csv" or "parquet" (ASCII
// case-insensitive), any other value fails with UnsupportedFormat "COPY FORMAT <value as
// written>; supported formats are CSV and PARQUET" (displayed after "unsupported format: "),
// later options unread. Without one: Parquet when the
// ASCII-lower-cased path ends in ".parquet", else CSV (the empty path too). Pure.
Result<CopyFormat, ExecutorError> resolve_copy_format(const std::vector<ast::CopyOption>& options,
                                                      std::string_view path);

}  // namespace morvel::sql
