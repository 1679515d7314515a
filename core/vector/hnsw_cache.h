// The per-database cache of committed HNSW indexes, by name. Searches outside transactions
// share a cached index; a writer takes the index out for the length of its transaction, so
// that searches never see its uncommitted changes (they load the committed index meanwhile),
// and after its commit publishes the index it changed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/poison_lock.h"
#include "common/random.h"
#include "core/vector/hnsw_index.h"

namespace morvel {

// Thread-safe: one reader-writer lock, never held during a load, a search or a change of an
// index. A poisoned lock ends the call with "hnsw cache lock poisoned".
class HnswCache {
 public:
  // A shared handle of the cached index, or null. A holder is not disturbed when the entry is
  // replaced or taken meanwhile.
  std::shared_ptr<HnswIndex> get(const std::string& name);
  // Caches the index under `name`, replacing (and releasing) an earlier one; returns it.
  std::shared_ptr<HnswIndex> insert(const std::string& name, std::shared_ptr<HnswIndex> index);
  void remove(const std::string& name);
  void clear();

  // An index taken out of the cache, and the cache's change count when it was.
  struct Checkout {
    std::shared_ptr<HnswIndex> index;
    uint64_t version = 0;
  };
  // Takes the entry of `name` out for changing; none when the cache does not hold it.
  std::optional<Checkout> take(const std::string& name);
  // Returns an index taken out and left as it was (unchanged, or rolled back): it is cached
  // again only when nothing in the cache changed since the take, since otherwise a newer
  // state may have been published or stored meanwhile; else it is released.
  void give_back(const std::string& name, Checkout checkout);

 private:
  struct Entries {
    SeededTextMap<std::shared_ptr<HnswIndex>> map;  // seeded: index names come from outside
    uint64_t version = 0;                           // moved by every change of the map
  };
  RwLock<Entries> entries_{LockMessage{"hnsw cache lock poisoned"}};
};

}  // namespace morvel
