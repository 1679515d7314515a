/*
 * Searches the committed map directly under the view's lock, treating the value-less entries that
 * deletions leave behind as absent keys.
 */
#include "core/kv/memory_read_view.h"

namespace morvel {

std::optional<ByteView> MemoryReadView::first_key(ByteView start, ByteView end) const {
  if (compare_bytes(start, end) >= 0) return std::nullopt;
  for (auto it = data_->map.lower_bound(start); it != data_->map.end(); ++it) {
    const ByteView key = it.key();
    if (compare_bytes(key, end) >= 0) break;
    // With b deleted and c live, a search of [a, d) steps over b and gives c.
    if (it.entry().has_value()) return key;
  }
  return std::nullopt;
}

std::optional<ByteView> MemoryReadView::get(ByteView key) const {
  auto it = data_->map.find(key);
  if (it == data_->map.end() || !it.entry().has_value()) return std::nullopt;
  // Points into the map's entry, so it must not be used once the view is gone.
  return it.entry().value();
}

}  // namespace morvel
