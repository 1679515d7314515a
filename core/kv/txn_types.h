// Shared vocabulary of every transaction form: the mode byte, the write set (own buffered
// writes, tombstones as absent values) and the read set (keys read from committed data that a
// commit re-checks), plus the pair types scans hand out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>

#include "common/bytes.h"

namespace morvel {

// Mode byte of every transaction.
enum class TxnMode : uint8_t { ReadOnly = 0, ReadWrite = 1 };

// Own writes in bytewise key order; std::nullopt is a tombstone (a delete). One entry per key:
// a later write of the key replaces the earlier one.
using WriteSet = std::map<Bytes, std::optional<Bytes>, BytesLess>;

// Hash of read-set keys with a per-set seed, so that outside keys cannot be chosen to collide.
struct SeededBytesHash {
  using is_transparent = void;
  uint64_t seed = 0;
  size_t operator()(ByteView b) const noexcept;
  size_t operator()(const Bytes& b) const noexcept { return (*this)(ByteView(b)); }
};

using ReadSet = std::unordered_set<Bytes, SeededBytesHash, BytesEqual>;

// An empty read set hashed with fresh seed. Cheap: no system call per set.
ReadSet make_read_set();

// Adds `key` to the read set, allocating only when it is new.
inline void record_read(ReadSet& reads, ByteView key) {
  if (!reads.contains(key)) reads.emplace(key.begin(), key.end());
}

// A (key, value) pair of a scan.
using KvPair = std::pair<Bytes, Bytes>;
// A (key, optional value) pair; an absent value marks a key deleted in the transaction's view.
using KvEntry = std::pair<Bytes, std::optional<Bytes>>;

}  // namespace morvel
