// The graph's key map: node key → slot id, as an open-addressed table of slot ids and key
// hashes. The keys themselves are not copied: a cell's key is its slot's key, which the graph
// hands in as `key_of` on every call. Eight bytes a cell against a hash node, a key copy and a
// bucket per key (about a hundred bytes) in a node-based map.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"

namespace morvel {

// Linear probing with backward-shift erase, at most half full. `key_of(id)` must give the key
// an entry was put under for as long as the entry stays. Not thread-safe.
class HnswKeyMap {
 public:
  template <class KeyOf>
  std::optional<uint32_t> find(ByteView key, const KeyOf& key_of) const {
    if (cells_.empty()) return std::nullopt;
    const uint32_t hash = hash_of(key);
    for (size_t i = home(hash);; i = (i + 1) & mask()) {
      const Cell& c = cells_[i];
      if (c.id == kNone) return std::nullopt;
      if (c.hash == hash && bytes_equal(key_of(c.id), key)) return c.id;
    }
  }
  // Puts `key` → `id`, replacing the id of an entry with an equal key.
  template <class KeyOf>
  void insert_or_assign(ByteView key, uint32_t id, const KeyOf& key_of) {
    if ((size_ + 1) * 2 > cells_.size()) grow();
    const uint32_t hash = hash_of(key);
    for (size_t i = home(hash);; i = (i + 1) & mask()) {
      Cell& c = cells_[i];
      if (c.id == kNone) {
        c = {id, hash};
        ++size_;
        return;
      }
      if (c.hash == hash && bytes_equal(key_of(c.id), key)) {
        c.id = id;
        return;
      }
    }
  }
  // Removes the entry of `key`; false when there is none.
  template <class KeyOf>
  bool erase(ByteView key, const KeyOf& key_of) {
    if (cells_.empty()) return false;
    const uint32_t hash = hash_of(key);
    size_t i = home(hash);
    for (;; i = (i + 1) & mask()) {
      const Cell& c = cells_[i];
      if (c.id == kNone) return false;
      if (c.hash == hash && bytes_equal(key_of(c.id), key)) break;
    }
    // Moves back every later cell of the run that may sit in the hole.
    for (size_t j = (i + 1) & mask();; j = (j + 1) & mask()) {
      if (cells_[j].id == kNone) break;
      const size_t h = home(cells_[j].hash);
      // Cell j may move to i unless its home lies cyclically in (i, j].
      const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      cells_[i] = cells_[j];
      i = j;
    }
    cells_[i] = Cell{};
    --size_;
    return true;
  }
  size_t size() const { return size_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Cell {
    uint32_t id = kNone;
    uint32_t hash = 0;
  };

  static uint32_t hash_of(ByteView key) { return uint32_t(BytesHash{}(key)); }
  // Fibonacci hashing: the table's size is a power of two, and the high bits of the product
  // spread hashes whose low bits agree.
  size_t home(uint32_t hash) const { return size_t((hash * 2654435769u) >> shift_); }
  size_t mask() const { return cells_.size() - 1; }
  void grow();

  std::vector<Cell> cells_;
  size_t size_ = 0;
  int shift_ = 32;
};

}  // namespace morvel
