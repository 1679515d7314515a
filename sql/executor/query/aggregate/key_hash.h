// The hash of group keys, DISTINCT keys and set-operation row keys. Keys are user data, so every
// table draws its own random seed and no input can be chosen to collide in every run.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>

#include "common/bytes.h"
#include "common/random.h"

namespace morvel::sql {

// The `n` (below 8) bytes at `p` as a little-endian word, as a memcpy into a zeroed word reads
// them, in at most two loads: keys are short, and a memcpy of a run-time length is a call.
inline uint64_t load_short_le(const uint8_t* p, size_t n) noexcept {
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);  // overlaps lo when n < 8: the shared bytes agree
    return uint64_t{lo} | (uint64_t{hi} << (8 * (n - 4)));
  }
  if (n == 0) return 0;
  return uint64_t{p[0]} | (uint64_t{p[n / 2]} << (8 * (n / 2))) |
         (uint64_t{p[n - 1]} << (8 * (n - 1)));
}

// The seeded hash of a key's bytes.
inline uint64_t hash_key_bytes(uint64_t seed, const uint8_t* data, size_t size) noexcept {
  uint64_t h = seed ^ (size * 0x9E3779B97F4A7C15ull);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  const uint64_t tail = load_short_le(data + i, size - i);
  h = (h ^ tail) * 0x94D049BB133111EBull;
  return h ^ (h >> 29);
}

struct GroupKeyHash {
  uint64_t seed = random_u64();
  size_t operator()(const Bytes& key) const noexcept {
    return static_cast<size_t>(hash_key_bytes(seed, key.data(), key.size()));
  }
};

}  // namespace morvel::sql

// The hash walks every key byte, so the tables keep each node's hash: a lookup then compares
// stored hashes before key bytes and a rehash never hashes a key again.
template <>
struct std::__is_fast_hash<morvel::sql::GroupKeyHash> : std::false_type {};
