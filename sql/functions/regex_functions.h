// The regular-expression functions regexp_like, regexp_match, regexp_matches and
// regexp_replace on RE2. Every call checks its limits; programs come from a small per-thread
// memo (cached_regex).
// \d, \w, \s and \b keep RE2's ASCII meaning; \p{...} classes give the Unicode ones.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "sql/functions/function_values.h"

namespace re2 {
class RE2;
}

namespace morvel::sql {

inline constexpr size_t kRegexSubjectLimit = 1048576;
inline constexpr size_t kRegexPatternLimit = 4096;

// InvalidRegex {pattern, "input exceeds 1 MiB"} for a subject over the limit.
Result<void, ExecutorError> check_regex_input(size_t subject_length, std::string_view pattern);
// The program of `pattern` under the flag letters i, m and s, or InvalidRegex.
Result<std::shared_ptr<const re2::RE2>, ExecutorError> compile_regex(std::string_view pattern,
                                                                     std::string_view flags);
// compile_regex through a small per-thread memo of the last programs compiled, so a constant
// pattern is compiled once per thread instead of once per row. Same results and errors as
// compile_regex (failures are never remembered); large programs are not kept. The program is
// the thread's own and stays valid until this thread's next call.
Result<const re2::RE2*, ExecutorError> cached_regex(std::string_view pattern,
                                                    std::string_view flags);
// Every non-overlapping match replaced by the expansion of `replacement` ($n, $name, ${name},
// $$); after an empty match the search moves one character on.
std::string regex_replace_all(const re2::RE2& re, std::string_view text,
                              std::string_view replacement);

// Called by the string family after its NULL rule; `name` is one of the four names.
FunctionResult evaluate_regex_function(std::string_view name, FunctionArgs args);

}  // namespace morvel::sql
