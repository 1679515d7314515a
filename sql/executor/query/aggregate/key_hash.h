// The hash of group keys, DISTINCT keys and set-operation row keys (common/key_hash.h) under a
// seed of each table's own.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>

#include "common/bytes.h"
#include "common/key_hash.h"
#include "common/random.h"

namespace morvel::sql {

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
