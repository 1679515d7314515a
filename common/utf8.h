// UTF-8 validation that reports where and how a byte string stops being valid UTF-8,
// with the texts stored records and messages quote.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/bytes.h"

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
inline bool is_valid_utf8(ByteView in) { return !validate_utf8(in).has_value(); }

}  // namespace morvel
