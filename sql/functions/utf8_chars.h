// Character-level walks over UTF-8 text for the string functions: SQL texts are valid UTF-8,
// but every walk stays inside the buffer even when they are not (a bad byte counts as one
// character of its own value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvel::sql {

// Decodes the character at byte `i` (< s.size()); stores its code point and returns its length.
inline size_t utf8_decode_at(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  const size_t len = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) {
    cp = b0;
    return 1;
  }
  char32_t v = b0 & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) v = v << 6 | (static_cast<uint8_t>(s[i + k]) & 0x3f);
  cp = v;
  return len;
}

// Length in bytes of the character starting at byte `i`.
inline size_t utf8_char_len_at(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  const size_t len = b0 < 0xc0 ? 1 : b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : 2;
  return i + len > s.size() ? 1 : len;
}

// Number of characters.
inline size_t utf8_char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += utf8_char_len_at(s, i)) ++n;
  return n;
}

// Byte offset of character `n` (0-based), or s.size() when the text has n characters or fewer.
inline size_t utf8_offset_of_char(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += utf8_char_len_at(s, i);
  return i;
}

}  // namespace morvel::sql
