/*
 * Enlarges the key map's cell table, placing entries again by their stored hash without reading
 * keys.
 */
#include "core/vector/hnsw_key_map.h"

#include <bit>

namespace morvel {

void HnswKeyMap::grow() {
  const size_t capacity = cells_.empty() ? 16 : cells_.size() * 2;
  std::vector<Cell> old = std::move(cells_);
  cells_.assign(capacity, Cell{});
  // Capacity 16 gives shift 28, leaving home 4 bits: 0 to 15.
  shift_ = 32 - std::countr_zero(capacity);
  for (const Cell& c : old) {
    if (c.id == kNone) continue;
    size_t i = home(c.hash);
    while (cells_[i].id != kNone) i = (i + 1) & mask();
    cells_[i] = c;
  }
}

}  // namespace morvel
