// Byte-string order for the hot comparisons of the store (skip-list searches, merges, index
// searches): the same order as compare_bytes, with up to 32 leading bytes compared a
// big-endian word at a time, where keys of one store usually differ, before the library call;
// and the same equality as bytes_equal for the merges' duplicate checks.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/bytes.h"
#include "common/endian.h"

namespace morvel::lsm {

inline int key_order(ByteView a, ByteView b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= n && i < 32; i += 8) {
    const uint64_t x = load_be<uint64_t>(a.data() + i), y = load_be<uint64_t>(b.data() + i);
    if (x != y) return x < y ? -1 : 1;
  }
  // A tail shorter than a word (a row key's last 5 bytes) as the word that ends where the
  // shorter key ends: its bytes before i are already known equal.
  if (i < n && n >= 8 && n - i < 8) {
    const uint64_t x = load_be<uint64_t>(a.data() + n - 8), y = load_be<uint64_t>(b.data() + n - 8);
    if (x != y) return x < y ? -1 : 1;
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  }
  return compare_bytes(a.subspan(i), b.subspan(i));
}

// bytes_equal, keys of 8 to 16 bytes (row keys) compared as two words without the library call.
inline bool key_equal(ByteView a, ByteView b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8 || n > 16) return bytes_equal(a, b);
  return load_le<uint64_t>(a.data()) == load_le<uint64_t>(b.data()) &&
         load_le<uint64_t>(a.data() + n - 8) == load_le<uint64_t>(b.data() + n - 8);
}

}  // namespace morvel::lsm
