// LIKE, ILIKE, GLOB and SIMILAR TO: the pattern is translated into an anchored RE2 program and
// the whole subject is tested against it. RE2 runs with a 10485760-byte memory budget; group
// nesting deeper than 250 is refused before compiling. Wildcards match every character, line
// feeds included. Pure; thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/functions/row_context.h"
#include "sql/typed/typed_expr.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

inline constexpr int64_t kRegexMaxMem = 10485760;
inline constexpr int kRegexMaxNesting = 250;

// A Like expression: subject and pattern first (NULL gives NULL and the escape is not
// evaluated), then the escape (NULL gives NULL; a text of at most one character).
Result<SqlValue, ExecutorError> evaluate_pattern_match(const TypedExprKind::Like& like,
                                                       const RowContext& row);

// A pattern translated and compiled once, for matching many subjects (a constant pattern of a
// prepared expression, or the per-thread last pattern). Immutable; shareable across threads.
class CompiledPattern {
 public:
  static Result<CompiledPattern, ExecutorError> like(std::string_view pattern,
                                                     std::optional<char32_t> escape,
                                                     bool case_insensitive);
  static Result<CompiledPattern, ExecutorError> glob(std::string_view pattern);
  static Result<CompiledPattern, ExecutorError> similar_to(std::string_view pattern);

  bool matches(std::string_view text) const;

  // Case-sensitive LIKE is matched without a program: its literal forms directly, other
  // patterns by a wildcard walk over literal runs, '_' and '%'.
  enum class Shape : uint8_t { Program, Equal, Prefix, Suffix, Contains, Wildcard };
  struct Token {
    enum class Kind : uint8_t { Literal, One, Many };
    Kind kind;
    std::string literal;
  };

 private:
  bool wildcard_matches(std::string_view text) const;

  Shape shape_ = Shape::Program;
  std::string literal_;
  std::vector<Token> tokens_;
  std::shared_ptr<const void> program_;  // an RE2 program, kept opaque to spare includers RE2
};

// The escape of a LIKE: NULL gives nothing (the match is NULL); a text of zero characters means
// none, of one character that character; anything else is "type mismatch: expected single Text
// escape, got invalid escape".
Result<std::optional<std::optional<char32_t>>, ExecutorError> like_escape_of(const SqlValue& v);

// The matchers over text; `escape` is one code point or none.
Result<bool, ExecutorError> like_matches(std::string_view text, std::string_view pattern,
                                         std::optional<char32_t> escape, bool case_insensitive);
Result<bool, ExecutorError> glob_matches(std::string_view text, std::string_view pattern);
Result<bool, ExecutorError> similar_to_matches(std::string_view text, std::string_view pattern);

}  // namespace morvel::sql
