#include "common/zstd_codec.h"

#include <fmt/format.h>
#include <zstd.h>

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

// Streams frames into `out`, never growing it past `limit`. Returns the bytes produced.
Result<Bytes, ZstdError> stream_decompress(ByteView input, size_t limit, size_t initial) {
  ZSTD_DCtx* d = thread_dctx();
  if (d == nullptr) return unexpected(ZstdError{"out of memory"});
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  Bytes out(std::min(initial, limit));
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  size_t produced = 0;
  size_t last = 1;  // zstd's hint; 0 once a frame is complete
  while (true) {
    if (produced == out.size()) {
      if (out.size() >= limit) {
        if (last == 0 && in.pos == in.size) break;
        // Output is full; any further byte breaks the bound.
        uint8_t probe;
        ZSTD_outBuffer o{&probe, 1, 0};
        last = ZSTD_decompressStream(d, &o, &in);
        if (ZSTD_isError(last)) return unexpected(ZstdError{ZSTD_getErrorName(last)});
        if (o.pos > 0) {
          return unexpected(ZstdError{fmt::format("decompressed data exceeds {} bytes", limit)});
        }
        if (in.pos == in.size) break;
        continue;
      }
      out.resize(std::min(limit, std::max<size_t>(out.size() * 2, 4096)));
    }
    ZSTD_outBuffer o{out.data() + produced, out.size() - produced, 0};
    last = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(last)) return unexpected(ZstdError{ZSTD_getErrorName(last)});
    produced += o.pos;
    if (in.pos == in.size && (last == 0 || o.pos < o.size)) break;
  }
  if (last != 0) return unexpected(ZstdError{"truncated zstd frame"});
  out.resize(produced);
  return out;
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
  Bytes out = MORVEL_TRY(stream_decompress(input, expected_size, expected_size));
  if (out.size() != expected_size) {
    return unexpected(
        ZstdError{fmt::format("decompressed {} bytes, expected {}", out.size(), expected_size)});
  }
  return out;
}

Result<Bytes, ZstdError> zstd_decompress_bounded(ByteView input, size_t max_size) {
  // Start from the recorded size when the frame states one, capped by the bound.
  unsigned long long stated = ZSTD_getFrameContentSize(input.data(), input.size());
  size_t initial = input.size() * 4;
  if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR) {
    initial = stated > max_size ? max_size : static_cast<size_t>(stated);
  }
  return stream_decompress(input, max_size, initial);
}

}  // namespace morvel
