// The rows an operator test collects, as one text to compare: a line per row, its row id and
// then its values, or the error's message.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/debug_writer.h"
#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/values/sql_value_text.h"

namespace morvel::sql::exec_testing {

// "id: v1 v2\n" for each row, in order (values as their compact debug text); the error's
// message when `rows` holds one. Defined in rows_text.cpp (test support).
std::string rows_text(const Result<std::vector<Row>, ExecutorError>& rows);

// The lines of `text` sorted, for results whose rows come in no fixed order (groups); an error's
// one line stays as it is.
std::string sorted_lines(const std::string& text);

// The answers of `run` as sorted lines on three roads: column batches handed to the aggregate,
// the aggregate pulling rows, and the query shortcuts off (each input collected first). Every
// switch is on again after it.
struct ThreeRoads {
  std::string batched;
  std::string rows;
  std::string collected;
};
ThreeRoads run_three_roads(const std::function<std::string()>& run);

}  // namespace morvel::sql::exec_testing
