// Binding by text: SQL text whose `?` placeholders are replaced by rendered literals, as
// Database.execute_sql with parameters and prepared statements run it, and the literal texts
// of strings and floats. The placeholders and the token boundaries are the lexer's
// (sql/parse/sql_text_scan.h).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "embedded/param_value.h"

namespace morvel::embedded {

// `sql` with the k-th placeholder replaced by `literals[k]`; the number of placeholders when
// the counts differ. Without placeholders the text comes back unchanged. A literal never fuses
// with its neighbours: one space separates it from the text (or literal) on either side wherever
// the lexer would otherwise read the two as one token or a comment ("?1" with 7 gives "7 1",
// never 71; a hyphen before "-5" gives "- -5"; a quote beside a quote stays apart), so each
// parameter stays exactly its own tokens and never changes what the rest of the text says.
// Thread-safe.
Result<std::string, size_t> splice_placeholder_literals(std::string_view sql,
                                                        std::span<const std::string> literals);

// The spliced text with the byte offset of each literal in it.
struct SplicedSql {
  std::string text;
  std::vector<size_t> literal_at;
};
// splice_placeholder_literals, keeping where each literal went.
Result<SplicedSql, size_t> splice_placeholder_literals_at(std::string_view sql,
                                                          std::span<const std::string> literals);

// A vector parameter can be bound as its elements (finite doubles) instead of its literal text,
// which a plan kept for the template takes as they are; the text is written only when a text
// must be parsed. A vector of at most this many elements always has a literal within the
// parser's 1 MiB (an element's text is at most 327 bytes, its separator 2).
inline constexpr size_t kVectorElementsWithinText = 3187;

// Appends the literal texts of `values` (finite) to the text of a vector literal opened with
// "[": each after ", " unless it is the literal's first element.
void append_vector_elements(std::string& out, std::span<const double> values);

// `literals` with the k-th replaced by the vector literal of `vectors[k]` wherever that is not
// empty ("[" the elements' format_float_literal texts joined by ", " "]"), as the binder writes
// a vector's text. `vectors` is empty or one per literal.
std::vector<std::string> literals_with_vectors(std::span<const std::string> literals,
                                               std::span<const std::vector<double>> vectors);

}  // namespace morvel::embedded
