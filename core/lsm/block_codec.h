// The codec of a table's data blocks: none (a copy) or one zstd frame per block. Readers
// and the writer build it from the compression kind stored in the table header.
#pragma once

#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "core/core_error.h"

namespace morvel::lsm {

class BlockCodec {
 public:
  enum class Kind : uint8_t { None, Zstd };

  static BlockCodec none() { return BlockCodec(Kind::None, 0); }
  static BlockCodec zstd(int level) { return BlockCodec(Kind::Zstd, level); }

  Kind kind() const { return kind_; }
  int level() const { return level_; }

  // None: a copy. Zstd: one frame at the codec's level, or CompressionFailed(2).
  Result<Bytes, FormatError> compress(ByteView input) const;
  // None: a copy. Zstd: the frame must decode to exactly `expected_len` bytes (the length
  // the block states), else DecompressionFailed(2); output never grows past that bound.
  Result<Bytes, FormatError> decompress(ByteView input, uint32_t expected_len) const;

 private:
  BlockCodec(Kind k, int level) : kind_(k), level_(level) {}
  Kind kind_;
  int level_;
};

// Kind 0: none; 1: UnsupportedCompression(3), a codec this system does not provide; 2: zstd
// at level clamped to 1..22. Kinds 3 and above cannot be stored in a table header and are
// refused with UnsupportedCompression (the algorithm number saturated at 255).
Result<BlockCodec, FormatError> make_block_codec(uint32_t kind, int32_t level);

// The diagnostic form of a format error in table messages, e.g.
// "UnsupportedCompression { algorithm: 3 }".
std::string format_error_debug(const FormatError& e);

}  // namespace morvel::lsm
