// Randomness from the operating system, for hash seeds, file-name suffixes and random values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morvel {

// Fills `out` from the system random source (getrandom). Never fails: it retries on
// interruption and treats an unavailable source as a broken invariant.
void fill_random(std::span<uint8_t> out);
uint64_t random_u64();
// A hash seed for a table built often (a transaction's sets): one system-random base per
// process, mixed with a count, so each call gives a distinct seed without a system call.
uint64_t next_hash_seed();

// Hash of text keys under a seed drawn from the system random source when the hasher is made,
// so names chosen from outside cannot be picked to collide. Copies keep the seed; looks up by
// std::string_view.
struct SeededTextHash {
  using is_transparent = void;
  uint64_t seed = random_u64();
  size_t operator()(std::string_view s) const noexcept;
};

// A map keyed by text whose every instance draws its own seed.
template <class V>
using SeededTextMap = std::unordered_map<std::string, V, SeededTextHash, std::equal_to<>>;

}  // namespace morvel
