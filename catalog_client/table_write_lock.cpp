#include "catalog_client/table_write_lock.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace morvel::catalog_client {

struct TableWriteGuard::Slot {
  std::recursive_mutex table_write;  // "catalog table write lock"
  size_t users = 0;                  // holders and waiters; guarded by the map's lock
  std::tuple<std::string, std::string, std::string> key;
};

namespace table_write_lock_impl {
namespace {

using Key = std::tuple<std::string, std::string, std::string>;

// The map's lock is held only to find, count and drop slots, never while a slot is waited for.
struct SlotMap {
  std::mutex lock;  // "catalog table write slots"
  std::map<Key, std::unique_ptr<TableWriteGuard::Slot>> slots;
};

SlotMap& slot_map() {
  static SlotMap map;
  return map;
}

}  // namespace
}  // namespace table_write_lock_impl

TableWriteGuard::TableWriteGuard(const std::string& catalog, const std::string& ns,
                                 const std::string& table) {
  auto& map = table_write_lock_impl::slot_map();
  {
    std::lock_guard held(map.lock);
    auto key = std::make_tuple(catalog, ns, table);
    auto it = map.slots.find(key);
    if (it == map.slots.end()) {
      auto slot = std::make_unique<Slot>();
      slot->key = key;
      it = map.slots.emplace(std::move(key), std::move(slot)).first;
    }
    slot_ = it->second.get();
    ++slot_->users;
  }
  slot_->table_write.lock();
}

TableWriteGuard::~TableWriteGuard() {
  slot_->table_write.unlock();
  auto& map = table_write_lock_impl::slot_map();
  std::lock_guard held(map.lock);
  // The key is copied out first: erasing destroys the slot that holds it.
  if (--slot_->users == 0) map.slots.erase(table_write_lock_impl::Key(slot_->key));
}

}  // namespace morvel::catalog_client
