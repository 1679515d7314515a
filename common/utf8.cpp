/*
 * Validates, decodes and encodes UTF-8. The validator reports the position and length of the first
 * fault, while the decoder reads one character and steps a single byte past a fault. Both spell
 * out the same limits on lead and second bytes, so a change to one has to be made in the other.
 * The encoder does not check its input.
 */
#include "common/utf8.h"

#include <fmt/format.h>

namespace morvel {

std::string Utf8Error::message() const {
  if (error_len == 0)
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", error_len, valid_up_to);
}

std::optional<Utf8Error> validate_utf8(ByteView v) {
  const size_t n = v.size();
  size_t i = 0;
  while (i < n) {
    // ASCII runs dominate; skip eight at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, v.data() + i, 8);
      // Any high bit set means a non-ASCII byte somewhere in the word, whatever the byte order.
      // The code below then steps over leading ASCII bytes singly.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const uint8_t first = v[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const size_t start = i;
    // `len` counts the bytes accepted before the one that failed: E2 28 gives 1, while E2 82 at
    // the end of input gives 0 for incomplete.
    auto err = [&](size_t len) { return Utf8Error{start, len}; };
    auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
    // C0 and C1 are left out, as they could only encode values below 0x80 in overlong form.
    if (first >= 0xC2 && first <= 0xDF) {
      if (i + 1 >= n) return err(0);
      if (!cont(v[i + 1])) return err(1);
      i += 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      if (i + 1 >= n) return err(0);
      uint8_t b = v[i + 1];
      // After E0, a second byte below A0 would be overlong; after ED, one above 9F would give a
      // surrogate.
      bool ok = (first == 0xE0 && b >= 0xA0 && b <= 0xBF) ||
                (first >= 0xE1 && first <= 0xEC && cont(b)) ||
                (first == 0xED && b >= 0x80 && b <= 0x9F) || (first >= 0xEE && cont(b));
      // Tested before looking for a third byte, so E0 80 at the end of input is invalid rather
      // than incomplete.
      if (!ok) return err(1);
      if (i + 2 >= n) return err(0);
      if (!cont(v[i + 2])) return err(2);
      i += 3;
    } else if (first >= 0xF0 && first <= 0xF4) {
      if (i + 1 >= n) return err(0);
      uint8_t b = v[i + 1];
      // F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
      bool ok = (first == 0xF0 && b >= 0x90 && b <= 0xBF) ||
                (first >= 0xF1 && first <= 0xF3 && cont(b)) ||
                (first == 0xF4 && b >= 0x80 && b <= 0x8F);
      if (!ok) return err(1);
      if (i + 2 >= n) return err(0);
      if (!cont(v[i + 2])) return err(2);
      if (i + 3 >= n) return err(0);
      if (!cont(v[i + 3])) return err(3);
      i += 4;
    } else {
      return err(1);
    }
  }
  return std::nullopt;
}

std::optional<char32_t> decode_utf8_char(std::string_view text, size_t& pos) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[pos + k]); };
  const uint8_t b0 = byte(0);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len = 0;
  char32_t cp = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte: no overlong forms, no surrogates
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return std::nullopt;
  }
  // The length test comes first so that byte(1) is read only when it exists.
  if (len > text.size() - pos || byte(1) < lo || byte(1) > hi) {
    ++pos;
    return std::nullopt;
  }
  for (size_t k = 1; k < len; ++k) {
    if ((byte(k) & 0xC0) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  pos += len;
  return cp;
}

// The branches follow the payload each length can hold: 7, 11, 16 and 21 bits. U+20AC takes the
// third and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace morvel
