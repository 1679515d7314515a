// The encoding id of a columnar chunk as stored (a u32 in each chunk entry of a V08 directory).
// Readers of stored segment records only need to know which ids exist; what each encoding does
// is the columnar code's.
#pragma once

#include <cstdint>
#include <optional>

namespace morvel {

enum class EncodingKind : uint8_t {
  Plain = 0,
  Dictionary = 1,
  Rle = 2,
  Bitpack = 3,
  Delta = 4,
  Unnamed5 = 5,  // no encoder writes it; it is read with the plain decoder
  ByteStreamSplit = 6,
  For = 7,
  Pfor = 8,
  IncrementalString = 9,
};

// Ids 0..9 are defined; anything else is refused by every reader.
inline constexpr uint32_t kEncodingKindCount = 10;

inline std::optional<EncodingKind> encoding_kind_from_id(uint32_t id) {
  if (id >= kEncodingKindCount) return std::nullopt;
  return static_cast<EncodingKind>(id);
}

}  // namespace morvel
