#include "core/kv/memory_charge.h"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/kv/memory_kv.h"

namespace morvel {

MemoryCharge& MemoryCharge::operator=(MemoryCharge&& o) noexcept {
  if (this != &o) {
    release();
    store_ = std::move(o.store_);
    charged_ = std::exchange(o.charged_, 0);
  }
  return *this;
}

void MemoryCharge::bind(std::shared_ptr<MemoryKv> store) {
  release();
  store_ = std::move(store);
}

CoreResult<void> MemoryCharge::check(uint64_t more) const {
  if (store_ == nullptr) return {};
  return store_->check_account(more);
}

CoreResult<void> MemoryCharge::check_write(size_t key_size, uint64_t more) const {
  if (store_ == nullptr) return {};
  if (key_size > CommittedMap::kMaxKeySize) {
    return unexpected(CoreError::invalid_format("key too long"));
  }
  return store_->check_account(more);
}

void MemoryCharge::add(uint64_t bytes) {
  if (store_ == nullptr || bytes == 0) return;
  store_->add_pending(bytes);
  charged_ += bytes;
}

CoreResult<void> MemoryCharge::charge(uint64_t bytes) {
  if (auto room = check(bytes); !room) return room;
  add(bytes);
  return {};
}

void MemoryCharge::give_back(uint64_t bytes) {
  bytes = std::min(bytes, charged_);
  if (store_ == nullptr || bytes == 0) return;
  store_->release_pending(bytes);
  charged_ -= bytes;
}

void MemoryCharge::release() {
  if (store_ != nullptr && charged_ != 0) {
    store_->release_pending(charged_);
#if defined(__GLIBC__)
    // A large holder is freed by now (a bulk load's write set, its change notes): the allocator
    // keeps such memory for reuse, which holds the process's size at its peak after the load.
    // Handing the free pages back costs some milliseconds per few hundred megabytes.
    if (charged_ >= kTrimAfterRelease) malloc_trim(0);
#endif
  }
  charged_ = 0;
}

}  // namespace morvel
