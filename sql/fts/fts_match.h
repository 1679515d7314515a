// Whether a document's tokens match a text-search query, how well, and the document with its
// wanted words marked. The full-text search table function relies on exactly these three
// results: the match set, the score and the headline.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/fts/fts_tokenizer.h"
#include "sql/fts/tsquery.h"

namespace morvel::sql {

inline constexpr size_t kHeadlineMaxBytes = 1048576;

// The ascending, distinct positions at which `query` matches; 0 stands for a satisfied Not.
// The document matches when the set is not empty. Tokens may come in any order.
std::vector<uint64_t> tsquery_matches(std::span<const FtsToken> tokens, const TsQuery& query);
// 0 when the query does not match (or there are no tokens), else the share of tokens whose
// term is wanted by the query (term_in_query).
double match_tsquery(std::span<const FtsToken> tokens, const TsQuery& query);
// Whether `term` matches a Term of the query that is not below a Not.
bool term_in_query(const TsQuery& query, std::string_view term);
// The document with every token whose term is wanted wrapped in <b>…</b>; the document's own
// text is HTML-escaped (&, <, >, " become entities), so the markers are the only markup. Fails
// with the tokenizer's message or "headline exceeds 1048576 bytes" (counted after escaping).
Result<std::string, std::string> ts_headline(std::string_view config, std::string_view document,
                                             const TsQuery& query);
// ts_headline's text for the words of `spans` (from fts_tokenize_spans over `document`) whose
// entry of `marked` is not 0 (one entry per word). The size is counted before the text is
// written, so an oversized headline fails with "headline exceeds 1048576 bytes" unbuilt.
Result<std::string, std::string> headline_from_marks(std::string_view document,
                                                     const FtsTermSpans& spans,
                                                     std::span<const uint8_t> marked);

}  // namespace morvel::sql
