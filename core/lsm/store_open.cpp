/*
 * Turns the chosen alternative of the open options into a KvStore, either memory-backed or wrapped
 * around an LsmKv engine held as a shared KvEngine.
 */
#include "core/lsm/store_open.h"

#include "core/lsm/lsm_kv.h"

namespace morvel {

CoreResult<KvStore> open_kv_store(const StoreOpenOptions& options) {
  if (auto* m = std::get_if<StoreOpenOptions::Memory>(&options.choice)) {
    return KvStore::in_memory(m->memory_limit);
  }
  const auto& d = std::get<StoreOpenOptions::Disk>(options.choice);
  auto store = MORVEL_TRY(lsm::LsmKv::open(d.path, d.options.value_or(lsm::LsmOptions{})));
  return KvStore(std::shared_ptr<KvEngine>(std::move(store)));
}

}  // namespace morvel
