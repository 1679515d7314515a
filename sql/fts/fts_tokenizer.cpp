#include "sql/fts/fts_tokenizer.h"

#include <fmt/format.h>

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

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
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
constexpr AsciiClasses kAscii;

void strip_english_suffix(std::string& out) {
  if (out.size() >= 6 && ends_with(out, "ing")) {
    out.resize(out.size() - 3);
  } else if (out.size() >= 5 && (ends_with(out, "ed") || ends_with(out, "es"))) {
    out.resize(out.size() - 2);
  } else if (out.size() >= 4 && ends_with(out, "s")) {
    out.resize(out.size() - 1);
  }
}

std::string normalize_word(bool english, std::string_view word, bool ascii) {
  std::string out;
  if (ascii) {
    out.resize(word.size());
    for (size_t i = 0; i < word.size(); ++i) out[i] = kAscii.lower[uint8_t(word[i])];
    if (english) strip_english_suffix(out);
    return out;
  }
  out.reserve(word.size());
  ascii = true;
  size_t pos = 0;
  while (pos < word.size()) {
    uint32_t c;
    const size_t at = pos;
    if (!decode(word, pos, c)) {
      out.append(word.substr(at, pos - at));
      ascii = false;
      continue;
    }
    if (c < 0x80) {
      out += kAscii.lower[c];
      continue;
    }
    ascii = false;
    if (c == 0x03A3 && pos == word.size()) {  // capital sigma ending the word
      append_utf8(out, 0x03C2);
      continue;
    }
    for (char32_t lower : unicode::full_lower(c)) append_utf8(out, lower);
  }
  if (ascii && english) strip_english_suffix(out);
  return out;
}

}  // namespace

std::string normalize_fts_term(std::string_view config, std::string_view word) {
  return normalize_word(ascii_iequals(config, "english"), word, false);
}

Result<std::vector<FtsToken>, std::string> fts_tokenize(std::string_view config,
                                                        std::string_view document) {
  MORVEL_TRY_VOID(check_text_search_config(config));
  if (document.size() > kFtsMaxDocumentBytes) {
    return unexpected(std::string("document exceeds 1048576 bytes"));
  }
  const bool english = ascii_iequals(config, "english");
  std::vector<FtsToken> tokens;
  tokens.reserve(document.size() / 6 + 1);
  size_t pos = 0;
  const size_t size = document.size();
  while (pos < size) {
    // Skip separators.
    size_t start = pos;
    while (pos < size) {
      const uint8_t b = uint8_t(document[pos]);
      if (b < 0x80) {
        if (kAscii.word[b]) break;
        ++pos;
        continue;
      }
      const size_t at = pos;
      uint32_t c;
      if (decode(document, pos, c) && word_char_impl(c)) {
        pos = at;
        break;
      }
    }
    if (pos >= size) break;
    start = pos;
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
        pos = at;
        break;
      }
      ascii = false;
    }
    if (tokens.size() >= kFtsMaxTokens) {
      return unexpected(std::string("document exceeds 65536 tokens"));
    }
    tokens.push_back(FtsToken{normalize_word(english, document.substr(start, pos - start), ascii),
                              tokens.size() + 1, start, pos});
  }
  return tokens;
}

}  // namespace morvel::sql
