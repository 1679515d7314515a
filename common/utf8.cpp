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
    auto err = [&](size_t len) { return Utf8Error{start, len}; };
    auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
    if (first >= 0xC2 && first <= 0xDF) {
      if (i + 1 >= n) return err(0);
      if (!cont(v[i + 1])) return err(1);
      i += 2;
    } else if (first >= 0xE0 && first <= 0xEF) {
      if (i + 1 >= n) return err(0);
      uint8_t b = v[i + 1];
      bool ok = (first == 0xE0 && b >= 0xA0 && b <= 0xBF) ||
                (first >= 0xE1 && first <= 0xEC && cont(b)) ||
                (first == 0xED && b >= 0x80 && b <= 0x9F) || (first >= 0xEE && cont(b));
      if (!ok) return err(1);
      if (i + 2 >= n) return err(0);
      if (!cont(v[i + 2])) return err(2);
      i += 3;
    } else if (first >= 0xF0 && first <= 0xF4) {
      if (i + 1 >= n) return err(0);
      uint8_t b = v[i + 1];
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

}  // namespace morvel
