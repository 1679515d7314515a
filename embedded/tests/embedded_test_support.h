// Helpers of the embedded tests: the text of a result's error, a query result's one value, and
// its first column as text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "embedded/embedded_error.h"
#include "sql/executor/mod/execution_result.h"

namespace morvel::embedded::testing {

// "ok" on success, else the error's display text.
template <class T>
std::string outcome(const EmbeddedResult<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

// The BIGINT of a one-row, one-column result; -1 when the result is not one.
inline int64_t single_bigint(const sql::ExecutionResult& result) {
  const auto* q = result.as<sql::ExecutionResult::Query>();
  if (!q || q->result.rows.size() != 1 || q->result.rows[0].size() != 1) return -1;
  const auto* v = q->result.rows[0][0].get_if<sql::SqlValueKind::BigInt>();
  return v ? *v : -1;
}

// The first value of every row (INTEGER or BIGINT; "?" for another kind) joined by ",", or the
// error's text.
inline std::string first_column_text(const EmbeddedResult<sql::ExecutionResult>& r) {
  if (!r) return r.error().message();
  const auto* q = r->as<sql::ExecutionResult::Query>();
  if (!q) return "not a query";
  std::string out;
  for (const auto& row : q->result.rows) {
    const auto* i = row.at(0).get_if<sql::SqlValueKind::Integer>();
    const auto* b = row.at(0).get_if<sql::SqlValueKind::BigInt>();
    out += (out.empty() ? "" : ",") + (i ? std::to_string(*i) : b ? std::to_string(*b) : "?");
  }
  return out;
}

}  // namespace morvel::embedded::testing
