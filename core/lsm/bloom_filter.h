// The bloom filter of a table file: sized from the entry count and false-positive rate,
// probed by double hashing with two CRC-32s of the key. The stored block layout is in
// sstable_format.h beside the other table regions.
#pragma once

#include <cstdint>
#include <utility>

#include "common/bytes.h"

namespace morvel::lsm {

// Most probes a writer gives a filter: with the false-positive rate clamped to at least 1e-9,
// bits per entry stay at most 44 (one entry), so k = round(44 × ln 2) = 30. A stored filter
// asking for more is damaged.
inline constexpr uint32_t kMaxBloomProbes = 30;

// (h1, h2): CRC-32 of the key, and of the key followed by 0xA5 (0 replaced by 1).
std::pair<uint32_t, uint32_t> bloom_hashes(ByteView key);

struct BloomFilter {
  uint32_t k = 0;  // probes
  Bytes bits;      // bit i is bit (i mod 8) of byte i / 8

  // An all-zero filter for `entry_count` entries at `false_positive_rate` (clamped to
  // [1e-9, 0.5]); at least one byte and one probe.
  static BloomFilter sized_for(uint64_t entry_count, double false_positive_rate);

  void add(ByteView key);
  // add() of the key whose bloom_hashes are (h1, h2).
  void add_hashes(uint32_t h1, uint32_t h2);
  // False only when the key is certainly absent. A filter of no bits or no probes lets
  // every key through.
  bool may_contain(ByteView key) const;
  // may_contain() of the key whose bloom_hashes are (h1, h2): one key hashed once for every
  // table a lookup passes.
  bool may_contain_hashes(uint32_t h1, uint32_t h2) const;
};

}  // namespace morvel::lsm
