// libFuzzer target over morvel_parse_sql and morvel_parse_promql: every input goes to both.
// Each must come back as a well-formed record: an error with a NUL-terminated text and no
// data, or a success whose data is exactly one well-formed MessagePack value. Crashes, leaks
// and sanitizer reports end the run.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "parser/morvel_sql_parser.h"

namespace {

// Skips one MessagePack value at p; returns the position after it or nullptr when malformed.
const uint8_t* skipValue(const uint8_t* p, const uint8_t* end, int depth) {
  if (p >= end || depth > 100000) return nullptr;
  uint8_t b = *p++;
  auto need = [&](size_t n) { return static_cast<size_t>(end - p) >= n; };
  auto be = [&](int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | *p++;
    return v;
  };
  uint64_t items = 0;
  if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) return p;
  if ((b & 0xe0) == 0xa0) return need(b & 0x1f) ? p + (b & 0x1f) : nullptr;
  if ((b & 0xf0) == 0x90) {
    items = b & 0x0f;
  } else if ((b & 0xf0) == 0x80) {
    items = 2 * (b & 0x0f);
  } else {
    switch (b) {
      case 0xcc:
      case 0xd0:
        return need(1) ? p + 1 : nullptr;
      case 0xcd:
      case 0xd1:
        return need(2) ? p + 2 : nullptr;
      case 0xce:
      case 0xd2:
        return need(4) ? p + 4 : nullptr;
      case 0xcf:
      case 0xd3:
      case 0xcb:
        return need(8) ? p + 8 : nullptr;
      case 0xd9:
      case 0xda:
      case 0xdb: {
        int w = b == 0xd9 ? 1 : b == 0xda ? 2 : 4;
        if (!need(w)) return nullptr;
        uint64_t n = be(w);
        return need(n) ? p + n : nullptr;
      }
      case 0xdc:
      case 0xdd:
      case 0xde:
      case 0xdf: {
        int w = (b == 0xdc || b == 0xde) ? 2 : 4;
        if (!need(w)) return nullptr;
        items = be(w);
        if (b >= 0xde) items *= 2;
        break;
      }
      default:
        return nullptr;  // a form the writers never produce
    }
  }
  for (uint64_t i = 0; i < items && p; ++i) p = skipValue(p, end, depth + 1);
  return p;
}

void checkRecord(const ParserResult& r) {
  if (r.is_error) {
    if (r.data || r.data_len || !r.error_msg || r.error_len < 0 ||
        r.error_msg[r.error_len] != '\0' ||
        std::strlen(r.error_msg) != static_cast<size_t>(r.error_len))
      std::abort();
    morvel_free_buffer(r.error_msg);
    return;
  }
  if (!r.data || r.data_len <= 0 || r.error_msg || r.error_len) std::abort();
  const uint8_t* end = r.data + r.data_len;
  if (skipValue(r.data, end, 0) != end) std::abort();
  morvel_free_buffer(r.data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1048576) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  checkRecord(morvel_parse_sql(text, static_cast<int32_t>(size)));
  // PromQL reads exactly `size` bytes of a buffer that has no terminating NUL.
  checkRecord(morvel_parse_promql(text, static_cast<int32_t>(size)));
  return 0;
}
