// LIKE, ILIKE, GLOB and SIMILAR TO: the pattern is translated into an anchored RE2 program and
// the whole subject is tested against it. RE2 runs with a 10485760-byte memory budget; group
// nesting deeper than 250 is refused before compiling. Wildcards match every character, line
// feeds included. Pure; thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "common/result.h"
#include "sql/executor/evaluator/row_context.h"
#include "sql/planner/typed_expr.h"
#include "sql/storage/executor_error.h"
#include "sql/storage/sql_value.h"

namespace morvel::sql {

inline constexpr int64_t kRegexMaxMem = 10485760;
inline constexpr int kRegexMaxNesting = 250;

// A Like expression: subject and pattern first (NULL gives NULL and the escape is not
// evaluated), then the escape (NULL gives NULL; a text of at most one character).
Result<SqlValue, ExecutorError> evaluate_pattern_match(const TypedExprKind::Like& like,
                                                       const RowContext& row);

// The matchers over text; `escape` is one code point or none.
Result<bool, ExecutorError> like_matches(std::string_view text, std::string_view pattern,
                                         std::optional<char32_t> escape, bool case_insensitive);
Result<bool, ExecutorError> glob_matches(std::string_view text, std::string_view pattern);
Result<bool, ExecutorError> similar_to_matches(std::string_view text, std::string_view pattern);

}  // namespace morvel::sql
