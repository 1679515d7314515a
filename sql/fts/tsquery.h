// Text-search queries: the query tree, its three input syntaxes (to_tsquery operators, plain
// text, web-search text) and its text form, which is itself to_tsquery text. Like a tsvector, a
// query travels between functions as TEXT.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace morvel::sql {

inline constexpr size_t kTsqueryMaxBytes = 4096;
inline constexpr size_t kTsqueryMaxTerms = 1024;
inline constexpr size_t kTsqueryMaxDepth = 64;

// A node owns its children: `left` is a Not's child.
struct TsQuery {
  enum class Kind : uint8_t { Term, Not, And, Or, Phrase };

  Kind kind = Kind::Term;
  std::string text;  // Term: the normalized term
  bool prefix = false;
  std::unique_ptr<TsQuery> left;
  std::unique_ptr<TsQuery> right;

  static TsQuery term(std::string text, bool prefix = false);
  static TsQuery unary_not(TsQuery child);
  static TsQuery binary(Kind kind, TsQuery left, TsQuery right);

  // Reads to_tsquery text ("&", "|", "!", "<->", parentheses, prefix terms "w:*"); words are
  // normalized under `config`. Fails with the "TSQUERY ..." messages or the configuration's.
  // Nesting is bounded (depth 64), so no input exhausts the stack.
  static Result<TsQuery, std::string> parse(std::string_view config, std::string_view query);
};

// Every word of the text must occur: the And chain of its tokens' terms.
Result<TsQuery, std::string> parse_plain_tsquery(std::string_view config, std::string_view query);
// Words and quoted phrases that must all occur, "or" between alternatives, "-" for a word or
// phrase that must not occur.
Result<TsQuery, std::string> parse_websearch_tsquery(std::string_view config,
                                                     std::string_view query);

// The to_tsquery text of the tree, with parentheses only where precedence needs them.
std::string format_tsquery(const TsQuery& query);
// The number of Term leaves.
size_t count_tsquery_terms(const TsQuery& query);

}  // namespace morvel::sql
