// One version of a key as the memtables and tables hand it out: the shape the merges of the
// read path compare. The newer of two versions has the greater (seq, ord).
#pragma once

#include <cstdint>
#include <optional>

#include "common/bytes.h"

namespace morvel::lsm {

struct VersionedEntry {
  Bytes key;
  std::optional<Bytes> value;  // absent: a tombstone
  uint64_t seq = 0;
  uint64_t ord = 0;

  bool operator==(const VersionedEntry&) const = default;
};

// A bound of a range over user keys.
struct KeyBound {
  enum class Kind : uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  Bytes key;

  static KeyBound unbounded() { return {}; }
  static KeyBound included(ByteView k) { return {Kind::Included, Bytes(k.begin(), k.end())}; }
  static KeyBound excluded(ByteView k) { return {Kind::Excluded, Bytes(k.begin(), k.end())}; }
};

}  // namespace morvel::lsm
