// The hash of group keys, DISTINCT keys and set-operation row keys. Keys are user data, so every
// table draws its own random seed and no input can be chosen to collide in every run.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>

#include "common/bytes.h"
#include "common/random.h"

namespace morvel::sql {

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
  uint64_t tail = 0;
  if (i < size) std::memcpy(&tail, data + i, size - i);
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
