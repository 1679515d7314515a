// UTF-8 validation that reports where and how a byte string stops being valid UTF-8,
// with the texts stored records and messages quote.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "common/endian.h"

namespace morvel {

struct Utf8Error {
  size_t valid_up_to = 0;  // bytes before the first bad sequence
  size_t error_len = 0;    // length of the bad sequence; 0 when the input ends inside one

  // "invalid utf-8 sequence of N bytes from index P" or
  // "incomplete utf-8 byte sequence from index P".
  std::string message() const;
};

// nullopt when `in` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
std::optional<Utf8Error> validate_utf8(ByteView in);
[[gnu::always_inline]] inline bool is_valid_utf8(ByteView in) {
  // Short ASCII texts, the usual stored value, answer without the call, tested a word at a time
  // (two loads that may overlap, all inside `in`).
  const size_t n = in.size();
  const uint8_t* d = in.data();
  if (n >= 8) {
    if (n <= 16 &&
        ((load_le<uint64_t>(d) | load_le<uint64_t>(d + n - 8)) & 0x8080808080808080ull) == 0) {
      return true;
    }
  } else if (n >= 4) {
    if (((load_le<uint32_t>(d) | load_le<uint32_t>(d + n - 4)) & 0x80808080u) == 0) return true;
  } else {
    uint8_t seen = 0;
    for (size_t i = 0; i < n; ++i) seen |= d[i];
    if (seen < 0x80) return true;
  }
  return !validate_utf8(in).has_value();
}

// Decodes the UTF-8 sequence at `pos` with validate_utf8's rules. On success returns the code
// point and advances `pos` past the sequence; on a malformed or truncated sequence returns
// nullopt and advances `pos` by one byte, so a caller can step over bad bytes one at a time.
// `pos` must be below text.size().
std::optional<char32_t> decode_utf8_char(std::string_view text, size_t& pos);

// Appends the UTF-8 form of `cp` (a scalar value up to U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t cp);

}  // namespace morvel
