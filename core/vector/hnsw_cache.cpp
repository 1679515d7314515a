/*
 * Keeps index handles in a map under one lock, with a change count that ties a take to its
 * give_back. The count moves with each change to the map, whatever the name.
 */
#include "core/vector/hnsw_cache.h"

#include <utility>

namespace morvel {

// Replaced and removed handles are released after the lock is let go: the last holder of a
// large index frees it, which need not stall other lookups.

std::shared_ptr<HnswIndex> HnswCache::get(const std::string& name) {
  auto entries = entries_.read_or_throw();
  auto it = entries->map.find(name);
  return it == entries->map.end() ? nullptr : it->second;
}

std::shared_ptr<HnswIndex> HnswCache::insert(const std::string& name,
                                             std::shared_ptr<HnswIndex> index) {
  std::shared_ptr<HnswIndex> replaced;
  {
    auto entries = entries_.write_or_throw();
    // Creates a null slot for a new name, in which case there is nothing to release.
    std::shared_ptr<HnswIndex>& slot = entries->map[name];
    replaced = std::move(slot);
    slot = index;
    ++entries->version;
  }
  return index;
}

void HnswCache::remove(const std::string& name) {
  // Declared before the lock guard because locals are destroyed in reverse order: the lock goes
  // first, then the index.
  std::shared_ptr<HnswIndex> removed;
  auto entries = entries_.write_or_throw();
  auto it = entries->map.find(name);
  if (it == entries->map.end()) return;
  removed = std::move(it->second);
  entries->map.erase(it);
  ++entries->version;
}

void HnswCache::clear() {
  SeededTextMap<std::shared_ptr<HnswIndex>> old;  // released after the lock
  auto entries = entries_.write_or_throw();
  old.swap(entries->map);
  ++entries->version;
}

std::optional<HnswCache::Checkout> HnswCache::take(const std::string& name) {
  auto entries = entries_.write_or_throw();
  auto it = entries->map.find(name);
  if (it == entries->map.end()) return std::nullopt;
  Checkout out{std::move(it->second), 0};
  entries->map.erase(it);
  // The recorded count includes the take itself: from 7 it becomes 8. An insert meanwhile makes it
  // 9, and give_back then drops the index.
  out.version = ++entries->version;
  return out;
}

void HnswCache::give_back(const std::string& name, Checkout checkout) {
  auto entries = entries_.write_or_throw();
  if (entries->version != checkout.version) return;
  // An equal count means `name` is still absent, so emplace does insert.
  entries->map.emplace(name, std::move(checkout.index));
  ++entries->version;
}

}  // namespace morvel
