// The text form of a text-search vector, which to_tsvector writes and ts_rank reads back:
// entries 'term':p1,p2 separated by one space, terms in byte order (single quotes doubled),
// positions ascending. A tsvector is no value type of its own; it travels as TEXT.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/fts/fts_tokenizer.h"

namespace morvel::sql {

// The reader refuses a longer text, and so the writer refuses to produce one.
inline constexpr size_t kTsvectorMaxBytes = 1048576;
inline constexpr size_t kTsvectorMaxPositions = 65536;

// The text of a document's tokens (any order; positions of one term are written ascending).
// "TSVECTOR exceeds 1048576 bytes" when the text would be longer than the reader accepts.
Result<std::string, std::string> format_tsvector(std::vector<FtsToken> tokens);
// The same text for a document's terms in position order.
Result<std::string, std::string> format_tsvector_terms(const FtsTermList& terms);

// One token per (term, position) pair, start and end 0, stably ordered by position. Accepts
// unsorted and repeated terms and positions, position 0 and a leading '+'. Messages:
// "TSVECTOR exceeds 1048576 bytes", "invalid TSVECTOR entry", "invalid TSVECTOR term",
// "invalid TSVECTOR position", "TSVECTOR exceeds 65536 positions".
Result<std::vector<FtsToken>, std::string> parse_tsvector_text(std::string_view text);

}  // namespace morvel::sql
