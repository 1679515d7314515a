/*
 * Builds the error records handed to C callers and recycles reply buffers through a one-slot cache
 * per thread. releaseReplyBuffer either parks a returned block in the slot or frees it, and
 * takeSpareReplyBuffer empties the slot again, so a block has one owner at a time. The static
 * out-of-memory text is no heap block and must not reach either path.
 */
#include "parser/c_boundary.h"

#include <malloc.h>

namespace morvel::parser {

char kOutOfMemoryText[] =
    "internal parser defect (this is a parser bug, not invalid SQL): out of memory";

void setOutOfMemoryRecord(ParserResult& r) {
  std::memset(&r, 0, sizeof r);
  r.is_error = 1;
  r.error_msg = kOutOfMemoryText;
  r.error_len = static_cast<int32_t>(std::strlen(kOutOfMemoryText));
}

void setErrorRecord(ParserResult& r, const char* prefix, const std::string& message) {
  std::memset(&r, 0, sizeof r);
  size_t prefixLen = std::strlen(prefix);
  size_t len = prefixLen + message.size();
  char* buf = static_cast<char*>(std::malloc(len + 1));
  // Falling back to the static text lets an error be reported even when the heap is exhausted.
  if (!buf) {
    setOutOfMemoryRecord(r);
    return;
  }
  std::memcpy(buf, prefix, prefixLen);
  std::memcpy(buf + prefixLen, message.data(), message.size());
  buf[len] = '\0';
  r.is_error = 1;
  r.error_msg = buf;
  r.error_len = static_cast<int32_t>(len);
}

namespace {

// Small buffers (error texts) are cheap for malloc; large ones are not held beyond their use.
constexpr size_t kMinSpareSize = 1024;
constexpr size_t kMaxSpareSize = 65536;

struct SpareReplyBuffer {
  void* buffer = nullptr;
  size_t size = 0;
  SpareReplyBuffer() = default;
  SpareReplyBuffer(const SpareReplyBuffer&) = delete;
  SpareReplyBuffer& operator=(const SpareReplyBuffer&) = delete;
  ~SpareReplyBuffer() { std::free(buffer); }
};

thread_local SpareReplyBuffer tSpare;

}  // namespace

uint8_t* takeSpareReplyBuffer(size_t want, size_t& cap) {
  SpareReplyBuffer& spare = tSpare;
  if (!spare.buffer || spare.size < want) return nullptr;
  void* out = spare.buffer;
  cap = spare.size;
  // Emptying the slot completes the hand-over; otherwise the thread's end would free memory the
  // caller still holds.
  spare.buffer = nullptr;
  return static_cast<uint8_t*>(out);
}

void releaseReplyBuffer(void* buffer) {
  if (!buffer) return;
  SpareReplyBuffer& spare = tSpare;
  if (!spare.buffer) {
    // The usable size, which malloc guarantees the owner may use in full.
    size_t size = malloc_usable_size(buffer);
    if (size >= kMinSpareSize && size <= kMaxSpareSize) {
      spare.buffer = buffer;
      spare.size = size;
      return;
    }
  }
  // Reached when the slot is taken or the size is out of range.
  std::free(buffer);
}

}  // namespace morvel::parser
