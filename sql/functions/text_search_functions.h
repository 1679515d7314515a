// The full-text SQL functions: to_tsvector, to_tsquery, plainto_tsquery,
// websearch_to_tsquery, ts_rank and ts_headline. Vectors and queries travel as TEXT in their
// text forms (sql/fts); every argument must be TEXT or NULL.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// None for NULL, the text of a Text value, else InvalidArgument {function, "expected TEXT,
// found <kind>"} (a JSON value is refused too). The view points into `value`.
Result<std::optional<std::string_view>, ExecutorError> fts_text_argument(std::string_view function,
                                                                         const SqlValue& value);

Result<SqlValue, ExecutorError> fn_to_tsvector(std::span<const SqlValue> args);
Result<SqlValue, ExecutorError> fn_to_tsquery(std::span<const SqlValue> args);
Result<SqlValue, ExecutorError> fn_plainto_tsquery(std::span<const SqlValue> args);
Result<SqlValue, ExecutorError> fn_websearch_to_tsquery(std::span<const SqlValue> args);
// The share of the vector's tokens wanted by the query (read under "simple"), 0 when the
// query does not match.
Result<SqlValue, ExecutorError> fn_ts_rank(std::span<const SqlValue> args);
// The document with the query's wanted words in <b>…</b>; the document is not escaped, so
// callers rendering HTML must escape it themselves.
Result<SqlValue, ExecutorError> fn_ts_headline(std::span<const SqlValue> args);

}  // namespace morvel::sql
