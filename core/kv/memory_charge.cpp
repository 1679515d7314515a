#include "core/kv/memory_charge.h"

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

void MemoryCharge::release() {
  if (store_ != nullptr && charged_ != 0) store_->release_pending(charged_);
  charged_ = 0;
}

}  // namespace morvel
