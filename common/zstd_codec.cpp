#include "common/zstd_codec.h"

#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace morvel {
namespace {

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

ZSTD_CCtx* thread_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
  return ctx.get();
}
ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  return ctx.get();
}

// The first output buffer holds at most this many bytes per input byte (and at least
// kFirstBufferFloor): a stated or frame-declared size is believed only that far, so a crafted
// size costs memory in proportion to the input. Larger outputs grow the buffer as they decode.
constexpr size_t kFirstBufferPerInputByte = 64;
constexpr size_t kFirstBufferFloor = 64 * 1024;

// Decodes every frame of `input` into one buffer of at most `limit` bytes. `hint` is the size
// the caller expects. A buffer that turns out too small is doubled and the input decoded again,
// so the memory taken stays below twice what the frames really produce (and below `limit`).
Result<Bytes, ZstdError> decode_frames(ByteView input, size_t limit, size_t hint) {
  if (input.empty()) return unexpected(ZstdError{"truncated zstd frame"});
  ZSTD_DCtx* d = thread_dctx();
  if (d == nullptr) return unexpected(ZstdError{"out of memory"});
  const size_t plausible = input.size() > (SIZE_MAX - kFirstBufferFloor) / kFirstBufferPerInputByte
                               ? SIZE_MAX
                               : kFirstBufferFloor + input.size() * kFirstBufferPerInputByte;
  size_t capacity = std::min({limit, hint, plausible});
  Bytes out;
  while (true) {
    out.resize(capacity);
    size_t r = ZSTD_decompressDCtx(d, out.data(), capacity, input.data(), input.size());
    if (!ZSTD_isError(r)) {
      out.resize(r);
      return out;
    }
    if (ZSTD_getErrorCode(r) != ZSTD_error_dstSize_tooSmall) {
      return unexpected(ZstdError{ZSTD_getErrorName(r)});
    }
    if (capacity >= limit) {
      return unexpected(ZstdError{fmt::format("decompressed data exceeds {} bytes", limit)});
    }
    capacity = capacity > limit / 2 ? limit : std::max<size_t>(capacity * 2, 4096);
  }
}

}  // namespace

Result<Bytes, ZstdError> zstd_compress(ByteView input, int level) {
  ZSTD_CCtx* c = thread_cctx();
  if (c == nullptr) return unexpected(ZstdError{"out of memory"});
  Bytes out(ZSTD_compressBound(input.size()));
  size_t r = ZSTD_compressCCtx(c, out.data(), out.size(), input.data(), input.size(), level);
  if (ZSTD_isError(r)) return unexpected(ZstdError{ZSTD_getErrorName(r)});
  out.resize(r);
  return out;
}

Result<Bytes, ZstdError> zstd_decompress_exact(ByteView input, size_t expected_size) {
  Bytes out = MORVEL_TRY(decode_frames(input, expected_size, expected_size));
  if (out.size() != expected_size) {
    return unexpected(
        ZstdError{fmt::format("decompressed {} bytes, expected {}", out.size(), expected_size)});
  }
  return out;
}

Result<Bytes, ZstdError> zstd_decompress_bounded(ByteView input, size_t max_size) {
  // Start from the size the first frame declares, when it declares one.
  unsigned long long stated = ZSTD_getFrameContentSize(input.data(), input.size());
  size_t hint = input.size() * 4;
  if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR) {
    hint = stated > max_size ? max_size : static_cast<size_t>(stated);
  }
  return decode_frames(input, max_size, hint);
}

}  // namespace morvel
