// Binding by text: SQL text whose `?` placeholders are replaced by rendered literals, as
// Database.execute_sql with parameters and prepared statements run it. The placeholders and the
// token boundaries are the lexer's (sql/parse/sql_text_scan.h).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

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

}  // namespace morvel::embedded
