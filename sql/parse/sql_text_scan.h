// Lexical steps over SQL text that agree byte for byte with the parser library's lexer on where
// quoted runs, comments, words and numbers begin and end. The parser call (case folding and
// NATURAL markers) and the SQL text entry (statement splitting) walk text with them, so neither
// can read a quote, a comment or a keyword where the parser reads something else.
//
// The lexer knows two quotes, ' and ", each ending at the next equal quote that is not doubled
// (no backslash escapes, no other quoting forms) and running to the end when unclosed; "--" up
// to the next line feed and "/*" up to the first "*/" (no nesting) are comments; a word is an
// ASCII letter or "_" followed by letters, digits and "_"; a number is digits, an optional "."
// with digits, and an optional exponent ("e" or "E", a sign, digits). A "?" outside quotes and
// comments is a placeholder, whatever follows it.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvel::sql::text_scan {

constexpr bool is_word_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_word_byte(unsigned char c) { return is_word_start(c) || is_digit(c); }
// White space between tokens, as the lexer skips it.
constexpr bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// End of the quoted run whose opening quote is at `open`: just past its closing quote, or the
// end of the text when it is unclosed.
inline size_t quoted_end(std::string_view t, size_t open) {
  const char q = t[open];
  size_t i = open + 1;
  for (;;) {
    const void* hit = std::memchr(t.data() + i, q, t.size() - i);
    if (hit == nullptr) return t.size();
    i = static_cast<size_t>(static_cast<const char*>(hit) - t.data()) + 1;
    if (i < t.size() && t[i] == q) {
      ++i;  // a doubled quote stands for one
      continue;
    }
    return i;
  }
}

// When a comment starts at `i`, the end of it (just past the line feed of a "--" comment, just
// past the "*/" of a block comment, or the end of the text); otherwise 0.
inline size_t comment_end(std::string_view t, size_t i) {
  if (i + 1 >= t.size()) return 0;
  if (t[i] == '-' && t[i + 1] == '-') {
    const void* nl = std::memchr(t.data() + i + 2, '\n', t.size() - i - 2);
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - t.data()) + 1 : t.size();
  }
  if (t[i] == '/' && t[i + 1] == '*') {
    for (size_t j = i + 2; j + 1 < t.size(); ++j) {
      const void* star = std::memchr(t.data() + j, '*', t.size() - j - 1);
      if (star == nullptr) break;
      j = static_cast<size_t>(static_cast<const char*>(star) - t.data());
      if (t[j + 1] == '/') return j + 2;
    }
    return t.size();
  }
  return 0;
}

// End of the word starting at `i` (which holds a word start).
inline size_t word_end(std::string_view t, size_t i) {
  ++i;
  while (i < t.size() && is_word_byte(static_cast<unsigned char>(t[i]))) ++i;
  return i;
}

// End of the number starting at `i` (which holds a digit).
inline size_t number_end(std::string_view t, size_t i) {
  auto digit_at = [&](size_t k) {
    return k < t.size() && is_digit(static_cast<unsigned char>(t[k]));
  };
  while (digit_at(i)) ++i;
  if (i < t.size() && t[i] == '.' && digit_at(i + 1)) {
    i += 2;
    while (digit_at(i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    size_t e = i + 1;
    if (e < t.size() && (t[e] == '+' || t[e] == '-')) ++e;
    if (digit_at(e)) {
      while (digit_at(e)) ++e;
      i = e;
    }
  }
  return i;
}

// True when the lexer would read the end of `before` and a following `next` as one token (or
// the start of a comment) instead of two. Words and numbers run on over word bytes (7 and 1 read
// 71, TRUE and x read TRUEx), a digit and a point make a fraction, a sign after "1e" (or "1e"
// before a signed number) continues an exponent, two hyphens start a comment; a quote beside a
// quote is kept apart as well, so that no doubled quote can join two strings.
inline bool would_fuse(std::string_view before, char next) {
  if (before.empty()) return false;
  const auto l = static_cast<unsigned char>(before.back());
  const auto r = static_cast<unsigned char>(next);
  if (is_word_byte(l) && is_word_byte(r)) return true;
  if ((is_digit(l) && r == '.') || (l == '.' && is_digit(r))) return true;
  if ((before.back() == '\'' || before.back() == '"') && (next == '\'' || next == '"')) return true;
  if ((l == '-' && r == '-') || (l == '/' && r == '*')) return true;
  const auto digit_at = [&](size_t back) {
    return before.size() >= back &&
           is_digit(static_cast<unsigned char>(before[before.size() - back]));
  };
  if ((l == 'e' || l == 'E') && (r == '+' || r == '-') && digit_at(2)) return true;
  if ((l == '+' || l == '-') && is_digit(r) && before.size() >= 3) {
    const char e = before[before.size() - 2];
    return (e == 'e' || e == 'E') && digit_at(3);
  }
  return false;
}

// Whether a byte may start a quoted run, a comment or a placeholder: the only bytes the
// placeholder split has to look at.
inline constexpr struct PlaceholderScanBytes {
  bool special[256] = {};
  constexpr PlaceholderScanBytes() {
    for (unsigned char c : {'\'', '"', '-', '/', '?'}) special[c] = true;
  }
} kPlaceholderScanBytes;

// The first position from `i` holding one of those bytes, or the end of the text: long runs of
// the rest (a vector literal's digits) are skipped sixteen bytes at a time.
inline size_t next_placeholder_scan_byte(std::string_view t, size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('\'');
  const __m128i dquote = _mm_set1_epi8('"');
  const __m128i minus = _mm_set1_epi8('-');
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i question = _mm_set1_epi8('?');
  while (i + 16 <= t.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, dquote)),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, minus), _mm_cmpeq_epi8(v, slash))),
                     _mm_cmpeq_epi8(v, question));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  while (i < t.size() && !kPlaceholderScanBytes.special[static_cast<unsigned char>(t[i])]) ++i;
  return i;
}

// The text cut at its placeholders: n placeholders give n + 1 segments, viewing into `t`.
inline std::vector<std::string_view> split_at_placeholders(std::string_view t) {
  std::vector<std::string_view> segments;
  size_t segment_start = 0;
  size_t i = 0;
  while (true) {
    i = next_placeholder_scan_byte(t, i);
    if (i >= t.size()) break;
    const char c = t[i];
    if (c == '\'' || c == '"') {
      i = quoted_end(t, i);
    } else if (size_t end = comment_end(t, i); end != 0) {
      i = end;
    } else {
      if (c == '?') {
        segments.push_back(t.substr(segment_start, i - segment_start));
        segment_start = i + 1;
      }
      ++i;
    }
  }
  segments.push_back(t.substr(segment_start));
  return segments;
}

}  // namespace morvel::sql::text_scan
