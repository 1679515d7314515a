/*
 * Cuts text into words and turns each into a normalized term. scan_words finds the word boundaries
 * and hands each span to a callback, which either builds FtsToken objects or packs the terms into
 * one buffer. Its ASCII flag selects a table lookup over Unicode lower-casing. Both ways share the
 * same checks, limits and suffix rule, so they yield the same terms, and normalize_fts_term
 * applies that rule to single query words.
 */
#include "sql/fts/fts_tokenizer.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/unicode_tables.h"
#include "common/utf8.h"

namespace morvel::sql {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool word_char_impl(uint32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  if (unicode::is_alphabetic(c)) return true;
  const unicode::GeneralCategory g = unicode::general_category(c);
  return g == unicode::GeneralCategory::Nd || g == unicode::GeneralCategory::Nl ||
         g == unicode::GeneralCategory::No;
}

bool decode(std::string_view s, size_t& pos, uint32_t& c) {
  // `pos` must be below s.size(), as the byte is read unchecked. When decoding fails, `c` is left
  // unwritten.
  const uint8_t b0 = uint8_t(s[pos]);
  if (b0 < 0x80) {
    c = b0;
    ++pos;
    return true;
  }
  const std::optional<char32_t> cp = decode_utf8_char(s, pos);
  if (!cp) return false;
  c = *cp;
  return true;
}

}  // namespace

bool next_fts_char(std::string_view s, size_t& pos, uint32_t& c) { return decode(s, pos, c); }

bool fts_word_char(uint32_t c) { return word_char_impl(c); }

bool fts_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

Result<void, std::string> check_text_search_config(std::string_view config) {
  if (ascii_iequals(config, "simple") || ascii_iequals(config, "english")) return {};
  return unexpected(fmt::format("unsupported text search configuration '{}'", config));
}

namespace {

// Letters, digits and '_' among the ASCII bytes; the tokenizer's fast path.
struct AsciiClasses {
  bool word[128] = {};
  char lower[128] = {};
  constexpr AsciiClasses() {
    for (int c = 0; c < 128; ++c) {
      word[c] =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      lower[c] = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
};
// Both tables have 128 entries, so a byte must be known to be below 0x80 before it is used as an
// index.
constexpr AsciiClasses kAscii;

// The length of the one suffix the "english" configuration strips from an ASCII term.
size_t english_suffix_size(std::string_view term) {
  const size_t n = term.size();
  if (n < 4) return 0;
  const char last = term[n - 1];
  if (n >= 6 && last == 'g' && term[n - 2] == 'n' && term[n - 3] == 'i') return 3;
  if (n >= 5 && (last == 'd' || last == 's') && term[n - 2] == 'e') return 2;
  return last == 's' ? 1 : 0;
}

// Strips the suffix of the term that starts at `from` (the end of `out`).
void strip_english_suffix(std::string& out, size_t from) {
  // Only the text from `from` on is examined, because `out` may hold earlier terms in front of it.
  out.resize(out.size() - english_suffix_size(std::string_view(out).substr(from)));
}

// Appends the normalized `word` to `out`.
void append_normalized(bool english, std::string_view word, bool ascii, std::string& out) {
  const size_t from = out.size();
  // The caller vouches that each byte is ASCII; a higher byte would index past the table.
  if (ascii) {
    out.resize(from + word.size());
    char* dst = out.data() + from;
    for (size_t i = 0; i < word.size(); ++i) dst[i] = kAscii.lower[uint8_t(word[i])];
    if (english) strip_english_suffix(out, from);
    return;
  }
  out.reserve(from + word.size());
  // From here the flag records whether the word proves to be pure ASCII. A query word passed in
  // with false thus still loses its suffix and equals the document's term.
  ascii = true;
  size_t pos = 0;
  while (pos < word.size()) {
    uint32_t c;
    const size_t at = pos;
    if (!decode(word, pos, c)) {
      // An invalid byte is copied as it is. scan_words passes no such bytes, but
      // normalize_fts_term accepts any input.
      out.append(word.substr(at, pos - at));
      ascii = false;
      continue;
    }
    if (c < 0x80) {
      out += kAscii.lower[c];
      continue;
    }
    ascii = false;
    // `pos` has already moved past the character, so equality means it is the last one. A final
    // capital sigma takes the word-final small form, and one elsewhere goes through full_lower.
    if (c == 0x03A3 && pos == word.size()) {  // capital sigma ending the word
      append_utf8(out, 0x03C2);
      continue;
    }
    // One character can lower-case to several, so the term may be longer than the word.
    for (char32_t lower : unicode::full_lower(c)) append_utf8(out, lower);
  }
  if (ascii && english) strip_english_suffix(out, from);
}

std::string normalize_word(bool english, std::string_view word, bool ascii) {
  std::string out;
  append_normalized(english, word, ascii, out);
  return out;
}

// Calls `word(start, end, ascii)` for each word of the document, in order, until it returns an
// error.
template <typename OnWord>
Result<void, std::string> scan_words(std::string_view document, OnWord&& word) {
  size_t pos = 0;
  const size_t size = document.size();
  while (pos < size) {
    // Skip separators.
    while (pos < size) {
      const uint8_t b = uint8_t(document[pos]);
      if (b < 0x80) {
        if (kAscii.word[b]) break;
        ++pos;
        continue;
      }
      const size_t at = pos;
      uint32_t c;
      // A separator or invalid byte leaves `pos` beyond it and the loop goes on. A word character
      // is given back by resetting `pos`, so that the word starts with it.
      if (decode(document, pos, c) && word_char_impl(c)) {
        pos = at;
        break;
      }
    }
    if (pos >= size) break;
    const size_t start = pos;
    bool ascii = true;
    while (pos < size) {
      const uint8_t b = uint8_t(document[pos]);
      if (b < 0x80) {
        if (!kAscii.word[b]) break;
        ++pos;
        continue;
      }
      const size_t at = pos;
      uint32_t c;
      if (!decode(document, pos, c) || !word_char_impl(c)) {
        // The character that ends the word is given back, which keeps it out of the span. The word
        // still has at least the character found above, so the outer loop always advances.
        pos = at;
        break;
      }
      ascii = false;
    }
    MORVEL_TRY_VOID(word(start, pos, ascii));
  }
  return {};
}

Result<bool, std::string> check_document(std::string_view config, std::string_view document) {
  // The configuration is checked before the size, so its message wins when both are wrong. The
  // value returned on success says whether suffixes are stripped.
  MORVEL_TRY_VOID(check_text_search_config(config));
  if (document.size() > kFtsMaxDocumentBytes) {
    return unexpected(std::string("document exceeds 1048576 bytes"));
  }
  return ascii_iequals(config, "english");
}

Result<void, std::string> too_many_tokens() {
  return unexpected(std::string("document exceeds 65536 tokens"));
}

}  // namespace

std::string normalize_fts_term(std::string_view config, std::string_view word) {
  // Passes false because nothing is known about the word's bytes. The configuration is not
  // validated here: a name other than "english" acts as "simple".
  return normalize_word(ascii_iequals(config, "english"), word, false);
}

Result<std::vector<FtsToken>, std::string> fts_tokenize(std::string_view config,
                                                        std::string_view document) {
  const bool english = MORVEL_TRY(check_document(config, document));
  std::vector<FtsToken> tokens;
  tokens.reserve(document.size() / 6 + 1);
  MORVEL_TRY_VOID(
      scan_words(document, [&](size_t start, size_t end, bool ascii) -> Result<void, std::string> {
        // Testing before the push lets exactly 65536 tokens through and fails on the next one.
        if (tokens.size() >= kFtsMaxTokens) return too_many_tokens();
        // The span covers the word as written, so it can be longer than the term once a suffix is
        // gone.
        tokens.push_back(
            FtsToken{normalize_word(english, document.substr(start, end - start), ascii),
                     tokens.size() + 1, start, end});
        return {};
      }));
  return tokens;
}

namespace {

// The terms of fts_tokenize_terms, and each word's span when `spans` is set.
Result<void, std::string> tokenize_into(std::string_view config, std::string_view document,
                                        FtsTermList& out, FtsTermSpans* spans) {
  // Clearing comes before the checks, so a rejected configuration or size leaves empty lists and
  // not the previous document's terms.
  out.bytes.clear();
  out.ends.clear();
  if (spans) {
    spans->starts.clear();
    spans->ends.clear();
  }
  const bool english = MORVEL_TRY(check_document(config, document));
  // An ASCII word lower-cases in place at its own length, so the buffer holds every term once it
  // holds the document's bytes; only a non-ASCII word (whose lower case may be longer) regrows it.
  std::string& bytes = out.bytes;
  bytes.resize(document.size());
  out.ends.reserve(std::min(document.size() / 4 + 1, kFtsMaxTokens));
  // Bytes before `len` are finished terms; those after it are filler that later words overwrite.
  size_t len = 0;
  MORVEL_TRY_VOID(
      scan_words(document, [&](size_t start, size_t end, bool ascii) -> Result<void, std::string> {
        if (out.ends.size() >= kFtsMaxTokens) return too_many_tokens();
        if (ascii) {
          char* dst = bytes.data() + len;
          for (size_t i = start; i < end; ++i) *dst++ = kAscii.lower[uint8_t(document[i])];
          const size_t from = len;
          len += end - start;
          // Moving `len` back lets the next term overwrite the suffix: "cats ran" under "english"
          // gives the bytes "catran" and the ends 3 and 6.
          if (english) len -= english_suffix_size(std::string_view(bytes).substr(from, len - from));
        } else {
          // append_normalized writes at the end of the string, so the filler has to be cut off
          // first.
          bytes.resize(len);
          append_normalized(english, document.substr(start, end - start), false, bytes);
          len = bytes.size();
          // Restores room for as many bytes as the document has left, which is what the ASCII
          // branch relies on when it writes without a check. The resize may move the buffer, so
          // that branch fetches its pointer anew for each word.
          bytes.resize(len + (document.size() - end));
        }
        out.ends.push_back(uint32_t(len));
        if (spans) {
          spans->starts.push_back(uint32_t(start));
          spans->ends.push_back(uint32_t(end));
        }
        return {};
      }));
  // Drops the leftover filler, so the buffer stops where the last term does.
  bytes.resize(len);
  return {};
}

}  // namespace

Result<void, std::string> fts_tokenize_terms(std::string_view config, std::string_view document,
                                             FtsTermList& out) {
  return tokenize_into(config, document, out, nullptr);
}

Result<void, std::string> fts_tokenize_spans(std::string_view config, std::string_view document,
                                             FtsTermSpans& out) {
  return tokenize_into(config, document, out.terms, &out);
}

}  // namespace morvel::sql
