// LEB128 variable-length integers (7 bits a byte, low groups first, high bit = more) and the
// zigzag mapping that keeps small negative numbers short.
#pragma once

#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace morvel {

inline constexpr size_t kMaxVarint64Bytes = 10;

inline void append_varint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

inline size_t varint_length(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Decodes one varint at `pos`, advancing it. nullopt when the input ends inside the number,
// when it runs past 10 bytes, or when the tenth byte carries bits beyond 64.
inline std::optional<uint64_t> read_varint(ByteView in, size_t& pos) {
  uint64_t v = 0;
  for (size_t i = 0; i < kMaxVarint64Bytes; ++i) {
    if (pos + i >= in.size()) return std::nullopt;
    uint8_t b = in[pos + i];
    if (i == 9 && b > 1) return std::nullopt;
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      pos += i + 1;
      return v;
    }
  }
  return std::nullopt;
}

inline uint64_t zigzag_encode(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline int64_t zigzag_decode(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

}  // namespace morvel
