// zstd compression with every decompression bounded: stored and outside frames are
// decompressed only up to a length the caller states, and the memory taken follows the bytes
// the frames really produce, not a size they (or the caller's record) claim.
#pragma once

#include <cstddef>
#include <string>

#include "common/bytes.h"
#include "common/result.h"

namespace morvel {

struct ZstdError {
  std::string message;  // zstd's own error name, or the bound that was broken
};

// One-shot compression at `level`. Thread-safe (a context per thread).
Result<Bytes, ZstdError> zstd_compress(ByteView input, int level);

// Decompresses one or more frames that must yield exactly `expected_size` bytes.
// Fails when the frames are damaged, decode to more or to fewer bytes. A lying
// `expected_size` costs no more memory than the frames' real output (and a small floor).
Result<Bytes, ZstdError> zstd_decompress_exact(ByteView input, size_t expected_size);

// Decompresses frames whose size is not recorded elsewhere, refusing output past `max_size`.
Result<Bytes, ZstdError> zstd_decompress_bounded(ByteView input, size_t max_size);

}  // namespace morvel
