// LEB128 variable-length integers (7 bits a byte, low groups first, high bit = more) and the
// zigzag mapping that keeps small negative numbers short.
#pragma once

#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "common/result.h"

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

enum class VarintFault : uint8_t { Truncated, Overflow };

struct VarintPrefix {
  uint64_t value = 0;
  size_t length = 0;  // bytes the varint took
};

// Decodes the varint at the front of `in`, reading at most ten bytes. Input ending inside the
// number is Truncated; a tenth byte with its high bit set is Overflow, and of a tenth byte
// without it only the lowest bit counts (as bit 63), as the stored formats read it.
inline Result<VarintPrefix, VarintFault> decode_varint_prefix(ByteView in) {
  uint64_t v = 0;
  for (size_t i = 0; i < kMaxVarint64Bytes; ++i) {
    if (i >= in.size()) return unexpected(VarintFault::Truncated);
    const uint8_t b = in[i];
    if (i == kMaxVarint64Bytes - 1) {
      if (b & 0x80) return unexpected(VarintFault::Overflow);
      return VarintPrefix{v | static_cast<uint64_t>(b & 1) << 63, i + 1};
    }
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return VarintPrefix{v, i + 1};
  }
  return unexpected(VarintFault::Overflow);  // not reached: the tenth byte always returns
}

// Decodes one varint at `pos`, advancing it. nullopt when the input ends inside the number,
// when it runs past 10 bytes, or when the tenth byte carries bits beyond 64 (this strict
// reading refuses what decode_varint_prefix drops).
inline std::optional<uint64_t> read_varint(ByteView in, size_t& pos) {
  if (pos > in.size()) return std::nullopt;
  auto r = decode_varint_prefix(in.subspan(pos));
  if (!r || (r->length == kMaxVarint64Bytes && in[pos + kMaxVarint64Bytes - 1] > 1)) {
    return std::nullopt;
  }
  pos += r->length;
  return r->value;
}

inline uint64_t zigzag_encode(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
inline int64_t zigzag_decode(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

}  // namespace morvel
