/*
 * Turns a data block into its stored bytes and back. compress and decompress branch on the kind
 * the codec holds, and either copy the input or call zstd; make_block_codec is where a stored
 * number becomes such a codec. An error from the zstd helpers is replaced by a format error
 * carrying algorithm 2, so its own detail goes no further.
 */
#include "core/lsm/block_codec.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/zstd_codec.h"

namespace morvel::lsm {

Result<Bytes, FormatError> BlockCodec::compress(ByteView input) const {
  if (kind_ == Kind::None) return Bytes(input.begin(), input.end());
  auto out = zstd_compress(input, level_);
  if (!out) return unexpected(FormatError::CompressionFailed{2});
  return std::move(*out);
}

Result<Bytes, FormatError> BlockCodec::decompress(ByteView input, uint32_t expected_len) const {
  if (kind_ == Kind::None) return Bytes(input.begin(), input.end());
  auto out = zstd_decompress_exact(input, expected_len);
  if (!out) return unexpected(FormatError::DecompressionFailed{2});
  return std::move(*out);
}

Result<BlockCodec, FormatError> make_block_codec(uint32_t kind, int32_t level) {
  if (kind == 0) return BlockCodec::none();
  if (kind == 1) return unexpected(FormatError::UnsupportedCompression{3});
  // A level of 0 becomes 1 and one of 40 becomes 22.
  if (kind == 2) return BlockCodec::zstd(std::clamp(level, 1, 22));
  // The number is capped before it is narrowed to a byte: 300 is reported as 255, where the cast
  // alone would give 44.
  return unexpected(
      FormatError::UnsupportedCompression{static_cast<uint8_t>(std::min(kind, 255u))});
}

std::string format_error_debug(const FormatError& e) {
  if (auto* v = e.get_if<FormatError::UnsupportedCompression>()) {
    return fmt::format("UnsupportedCompression {{ algorithm: {} }}", v->algorithm);
  }
  if (auto* v = e.get_if<FormatError::CompressionFailed>()) {
    return fmt::format("CompressionFailed {{ algorithm: {} }}", v->algorithm);
  }
  if (auto* v = e.get_if<FormatError::DecompressionFailed>()) {
    return fmt::format("DecompressionFailed {{ algorithm: {} }}", v->algorithm);
  }
  return e.message();
}

}  // namespace morvel::lsm
