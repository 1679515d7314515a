// The full-text tokenizer: words are maximal runs of letters, digits and '_' (non-ASCII letters
// and numbers included), lower-cased, and under the "english" configuration stripped of one
// simple suffix. Every piece of full-text search tokenizes through it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace morvel::sql {

struct FtsToken {
  std::string term;
  uint64_t position = 0;  // from 1, in document order
  uint64_t start = 0;     // byte span of the word in the document
  uint64_t end = 0;
};

inline constexpr size_t kFtsMaxDocumentBytes = 1048576;
inline constexpr size_t kFtsMaxTokens = 65536;

// The next Unicode scalar value of `s` at `pos`, which moves past it; false (moving one byte)
// for a byte that starts no valid UTF-8 sequence.
bool next_fts_char(std::string_view s, size_t& pos, uint32_t& c);
// Letters, digits and '_' in ASCII; Alphabetic and Nd/Nl/No characters beyond it.
bool fts_word_char(uint32_t c);
// The White_Space characters, which separate tsvector entries and tsquery tokens.
bool fts_white_space(uint32_t c);

// "simple" or "english", ASCII case-insensitively; else "unsupported text search configuration
// '<as written>'".
Result<void, std::string> check_text_search_config(std::string_view config);
// Lower-cased; under "english" an ASCII term loses one of "ing" (6+ bytes), "ed"/"es" (5+) or
// "s" (4+).
std::string normalize_fts_term(std::string_view config, std::string_view word);
// The document's tokens; "document exceeds 1048576 bytes" / "document exceeds 65536 tokens".
// Bytes that are not valid UTF-8 separate words.
Result<std::vector<FtsToken>, std::string> fts_tokenize(std::string_view config,
                                                        std::string_view document);

// A document's terms back to back in one buffer: term i is bytes[ends[i - 1], ends[i]) (from 0
// for the first) at position i + 1.
struct FtsTermList {
  std::string bytes;
  std::vector<uint32_t> ends;
  std::string_view term(size_t i) const {
    const size_t from = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(from, ends[i] - from);
  }
};
// fts_tokenize's terms and messages, without an object per token; `out` is replaced.
Result<void, std::string> fts_tokenize_terms(std::string_view config, std::string_view document,
                                             FtsTermList& out);

// A document's terms with the byte span of each word: word i is document[starts[i], ends[i]).
struct FtsTermSpans {
  FtsTermList terms;
  std::vector<uint32_t> starts;
  std::vector<uint32_t> ends;
  size_t size() const { return terms.ends.size(); }
};
// fts_tokenize's terms, spans and messages, without an object per token; `out` is replaced and
// its buffers are reused.
Result<void, std::string> fts_tokenize_spans(std::string_view config, std::string_view document,
                                             FtsTermSpans& out);

}  // namespace morvel::sql
