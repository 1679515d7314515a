// The substitution of SQL text's `?` placeholders by rendered literals. The placeholders are
// found by sql::text_scan::split_at_placeholders, which quotes and comments exactly as the SQL
// lexer does. Plain C++: no interpreter needed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "python/error/binding_error.h"

namespace morvel::py {

// `sql` with the k-th placeholder replaced by `literals[k]`, or ParamCountMismatch when the
// counts differ. Without placeholders the text comes back unchanged. A literal never fuses with
// its neighbours: one space separates it from the text (or literal) on either side wherever the
// lexer would otherwise read the two as one token or a comment ("?1" with 7 gives "7 1", never
// 71; a hyphen before "-5" gives "- -5"; a quote beside a quote stays apart), so each parameter
// stays exactly its own tokens and never changes what the rest of the text says.
Result<std::string, BindingError> scan_sql_placeholders(std::string_view sql,
                                                        std::span<const std::string> literals);

// The SQL string literal of `text`: apostrophes doubled, between apostrophes. Backslashes and
// every other character are copied unchanged (the lexer has no escapes).
std::string quote_sql_text(std::string_view text);

// The shortest decimal digits that read back as `v`, in positional notation (never an
// exponent), "-" for negative values including -0.0, ".0" appended without a point. `v` must be
// finite.
std::string format_float_literal(double v);

}  // namespace morvel::py
