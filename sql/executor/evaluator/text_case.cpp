#include "sql/executor/evaluator/text_case.h"

#include "common/unicode_tables.h"
#include "common/utf8.h"
#include "sql/executor/evaluator/utf8_chars.h"

namespace morvel::sql {
namespace {

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kFinalSigma = 0x03C2;

// Start of the character that ends just before byte `i`.
size_t previous_char_start(std::string_view s, size_t i) {
  size_t p = i - 1;
  for (size_t k = 0; k < 3 && p > 0 && (static_cast<uint8_t>(s[p]) & 0xc0) == 0x80; ++k) --p;
  return p;
}

// The final-sigma context: a cased letter before (past case-ignorables) and none after.
bool is_final_sigma(std::string_view s, size_t at, size_t len) {
  bool cased_before = false;
  for (size_t i = at; i > 0;) {
    i = previous_char_start(s, i);
    char32_t cp;
    utf8_decode_at(s, i, cp);
    if (unicode::is_case_ignorable(cp)) continue;
    cased_before = unicode::is_cased(cp);
    break;
  }
  if (!cased_before) return false;
  for (size_t i = at + len; i < s.size();) {
    char32_t cp;
    i += utf8_decode_at(s, i, cp);
    if (unicode::is_case_ignorable(cp)) continue;
    return !unicode::is_cased(cp);
  }
  return true;
}

void append_mapping(std::string& out, const unicode::CaseMapping& m) {
  for (char32_t c : m) append_utf8(out, c);
}

}  // namespace

void append_upper(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'a' && b <= 'z' ? b - 32 : b);
      ++i;
      continue;
    }
    char32_t cp;
    const size_t len = utf8_decode_at(text, i, cp);
    if (len == 1) {
      out += static_cast<char>(b);  // not UTF-8: kept as it is
    } else {
      append_mapping(out, unicode::full_upper(cp));
    }
    i += len;
  }
}

void append_lower(std::string_view text, size_t from, size_t to, std::string& out) {
  out.reserve(out.size() + (to - from));
  for (size_t i = from; i < to;) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    char32_t cp;
    const size_t len = utf8_decode_at(text, i, cp);
    if (len == 1) {
      out += static_cast<char>(b);
    } else if (cp == kCapitalSigma && is_final_sigma(text, i, len)) {
      append_utf8(out, kFinalSigma);
    } else {
      append_mapping(out, unicode::full_lower(cp));
    }
    i += len;
  }
}

std::string initcap_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A piece: its first character, the rest up to and including one white-space character.
    char32_t cp;
    const size_t first = utf8_decode_at(text, i, cp);
    std::string_view one = text.substr(i, first);
    if (first == 1 && static_cast<uint8_t>(text[i]) >= 0x80) {
      out += one;
    } else {
      append_upper(one, out);
    }
    i += first;
    if (unicode::is_white_space(cp)) continue;
    size_t end = i;
    while (end < text.size()) {
      char32_t c;
      end += utf8_decode_at(text, end, c);
      if (unicode::is_white_space(c)) break;
    }
    append_lower(text, i, end, out);
    i = end;
  }
  return out;
}

bool is_unicode_white_space(char32_t cp) { return unicode::is_white_space(cp); }

}  // namespace morvel::sql
