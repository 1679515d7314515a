// The literal texts parameters are rendered as, and their substitution for SQL text's `?`
// placeholders (embedded::splice_placeholder_literals) with the binding error of a count that
// differs. Plain C++: no interpreter needed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "embedded/sql_api/placeholders.h"
#include "python/error/binding_error.h"

namespace morvel::py {

// `sql` with the k-th placeholder replaced by `literals[k]` as splice_placeholder_literals
// does it, or ParamCountMismatch when the counts differ.
Result<std::string, BindingError> scan_sql_placeholders(std::string_view sql,
                                                        std::span<const std::string> literals);

// scan_sql_placeholders keeping where each literal went.
Result<embedded::SplicedSql, BindingError> scan_sql_placeholders_at(
    std::string_view sql, std::span<const std::string> literals);

// The SQL string literal of `text`: apostrophes doubled, between apostrophes. Backslashes and
// every other character are copied unchanged (the lexer has no escapes).
std::string quote_sql_text(std::string_view text);

// The shortest decimal digits that read back as `v`, in positional notation (never an
// exponent), "-" for negative values including -0.0, ".0" appended without a point. `v` must be
// finite.
std::string format_float_literal(double v);

}  // namespace morvel::py
