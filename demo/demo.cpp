// The demo: a short tour of what the engine can do so far.
#include <cstdio>

#include <fmt/format.h>

#include "common/binary_records.h"
#include "common/crc32.h"
#include "common/zstd_codec.h"

int main() {
  using namespace morvel;
  BinaryWriter w;
  w.str("orders").u64(42).option_tag(true).i64(-7);
  Bytes record = std::move(w).finish();
  fmt::print("record   {} bytes: {}\n", record.size(), to_hex(record));
  fmt::print("crc32    {:08x}\n", crc32(record));
  Bytes text = to_bytes(std::string(4096, 'm'));
  auto packed = zstd_compress(text, 3);
  if (!packed) return 1;
  auto back = zstd_decompress_exact(*packed, text.size());
  fmt::print("zstd     {} -> {} bytes, round trip {}\n", text.size(), packed->size(),
             back && *back == text ? "ok" : "FAILED");
  BinaryReader r(record);
  auto name = r.str();
  fmt::print("decoded  name={} id={}\n", name ? *name : name.error().message, r.u64().value_or(0));
  return 0;
}
