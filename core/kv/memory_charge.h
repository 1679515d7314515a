// MemoryCharge: what one holder of memory for an in-memory store (a transaction's write set, a
// statement's change notes) has charged to the store's memory account (core/kv/memory_kv.h), so
// that the store's memory limit bounds it while it is held. Kept apart from memory_kv.h so that
// the layers above can charge without including the store's map.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "core/core_error.h"

namespace morvel {

class MemoryKv;

// `check` asks whether the account may grow by `more` before the holder takes it; `add` charges
// what it took. Everything charged is given back on release, on rebinding and on destruction.
// Unbound (no store: a store on disk), it charges nothing and every check passes. One thread
// at a time (the store's account itself is thread-safe).
class MemoryCharge {
 public:
  MemoryCharge() = default;
  // A copy starts unbound: what a copied holder takes stays uncharged (holders copy only for a
  // short while, as a commit that may be retried copies its change notes).
  MemoryCharge(const MemoryCharge&) {}
  MemoryCharge& operator=(const MemoryCharge& o) {
    if (this != &o) release();
    store_.reset();
    return *this;
  }
  MemoryCharge(MemoryCharge&& o) noexcept
      : store_(std::move(o.store_)), charged_(std::exchange(o.charged_, 0)) {}
  MemoryCharge& operator=(MemoryCharge&& o) noexcept;
  ~MemoryCharge() { release(); }

  // Charges `store` (null: nothing) from now on, after giving back what was charged.
  void bind(std::shared_ptr<MemoryKv> store);
  bool bound() const { return store_ != nullptr; }
  // MemoryLimitExceeded (limit, requested) when the account plus `more` passes what the store's
  // limit allows (MemoryKv::check_account).
  CoreResult<void> check(uint64_t more) const;
  // As check, for a write of a key of `key_size` bytes: InvalidFormat "key too long" first when
  // the store cannot hold the key (CommittedMap::kMaxKeySize), so that the commit never meets it.
  CoreResult<void> check_write(size_t key_size, uint64_t more) const;
  void add(uint64_t bytes);
  // check, then add.
  CoreResult<void> charge(uint64_t bytes);
  // Charges up to `total`, the holder's whole size now (a size that only grows).
  void settle_to(uint64_t total) {
    if (total > charged_) add(total - charged_);
  }
  // Gives back `bytes` of what was charged (at most all of it), for a holder that freed part.
  void give_back(uint64_t bytes);
  // Gives back what was charged. Called once the holder has freed its memory: past
  // kTrimAfterRelease bytes the allocator is asked to return its free pages to the system.
  void release();
  static constexpr uint64_t kTrimAfterRelease = uint64_t{64} << 20;
  uint64_t charged() const { return charged_; }

 private:
  std::shared_ptr<MemoryKv> store_;
  uint64_t charged_ = 0;
};

// What a write-set entry takes beside its key and value bytes: its 40-byte index node and its
// record's 16-byte header.
inline constexpr uint64_t kWriteEntryOverhead = 56;

// The allocator's block for `n` bytes, its header and rounding included; 0 for none.
inline uint64_t heap_block_bytes(uint64_t n) {
  if (n == 0) return 0;
  const uint64_t rounded = (n + 8 + 15) & ~uint64_t{15};
  return rounded < 32 ? 32 : rounded;
}

}  // namespace morvel
