// Randomness from the operating system, for hash seeds, file-name suffixes and random values.
#pragma once

#include <cstdint>
#include <span>

namespace morvel {

// Fills `out` from the system random source (getrandom). Never fails: it retries on
// interruption and treats an unavailable source as a broken invariant.
void fill_random(std::span<uint8_t> out);
uint64_t random_u64();

}  // namespace morvel
