// The seeded hash of key bytes for the hash tables keyed by user data (group, DISTINCT, join and
// set-operation keys, a transaction's journal notes). Every table draws its own seed, so no
// input can be chosen to collide in every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace morvel {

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

// The hash of a key's bytes under `seed`.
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

}  // namespace morvel
