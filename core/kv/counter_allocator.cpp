#include "core/kv/counter_allocator.h"

#include <algorithm>
#include <array>

#include "common/endian.h"
#include "core/kv/kv_store.h"

namespace morvel {
namespace {

uint64_t counter_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

CounterAllocator::CounterAllocator(NewestRead newest)
    : newest_(std::move(newest)), highest_(LockMessage{"counter allocator lock poisoned"}) {}

uint64_t CounterAllocator::reserve(ByteView key, uint64_t stored, uint64_t count) {
  auto map = highest_.lock_or_throw();
  auto it = map->find(key);
  if (it == map->end()) it = map->emplace(Bytes(key.begin(), key.end()), 0).first;
  const uint64_t base = std::max(it->second, stored);
  const uint64_t first = counter_add(base, 1);
  it->second = counter_add(first, count == 0 ? 0 : count - 1);
  return first;
}

std::optional<uint64_t> CounterAllocator::highest(ByteView key) {
  auto map = highest_.lock_or_throw();
  auto it = map->find(key);
  if (it == map->end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> CounterAllocator::merge(ByteView key, uint64_t own, uint64_t stored) {
  auto map = highest_.lock_or_throw();
  auto it = map->find(key);
  if (it == map->end()) return std::nullopt;
  it->second = std::max({it->second, own, stored});
  return it->second;
}

void CounterAllocator::forget_if(const std::function<bool(ByteView key)>& deleted) {
  auto map = highest_.lock_or_throw();
  for (auto it = map->begin(); it != map->end();) {
    if (deleted(it->first)) {
      it = map->erase(it);
    } else {
      ++it;
    }
  }
}

void CounterAllocator::forget(ByteView key) {
  auto map = highest_.lock_or_throw();
  if (auto it = map->find(key); it != map->end()) map->erase(it);
}

void CounterAllocator::forget_range(ByteView begin, ByteView end) {
  if (compare_bytes(begin, end) >= 0) return;
  auto map = highest_.lock_or_throw();
  map->erase(map->lower_bound(begin), map->lower_bound(end));
}

size_t CounterAllocator::size() { return highest_.lock_or_throw()->size(); }

void CounterAllocator::forget_deleted(const WriteSet& writes, size_t deletes) {
  if (deletes == 0) return;
  if (deletes < size()) {
    for (const auto& [key, value] : writes) {
      if (!value) forget(key);
    }
    return;
  }
  forget_if([&](ByteView key) {
    auto w = writes.find(key);
    return w != writes.end() && !w->second;
  });
}

std::optional<Bytes> merged_counter_write(CounterAllocator& counters, ByteView key,
                                          std::optional<ByteView> value,
                                          const std::function<std::optional<Bytes>()>& stored) {
  if (!value || value->size() != 8 || !counters.highest(key)) return std::nullopt;
  const std::optional<Bytes> now = stored();
  std::optional<ByteView> view;
  if (now) view = ByteView(*now);
  const auto merged = merged_counter_write(counters, key, value, view);
  if (!merged) return std::nullopt;
  return Bytes(merged->begin(), merged->end());
}

std::optional<std::array<uint8_t, 8>> merged_counter_write(CounterAllocator& counters, ByteView key,
                                                           std::optional<ByteView> value,
                                                           std::optional<ByteView> stored) {
  if (!value || value->size() != 8) return std::nullopt;
  const uint64_t newest = stored && stored->size() == 8 ? load_be<uint64_t>(stored->data()) : 0;
  // merge is the test of whether the key is a counter, in the same lookup.
  const auto merged = counters.merge(key, load_be<uint64_t>(value->data()), newest);
  if (!merged) return std::nullopt;
  std::array<uint8_t, 8> out;
  store_be<uint64_t>(out.data(), *merged);
  return out;
}

namespace {

// The own write read (unless `no_own_write`: the caller found none), then the new value put.
CoreResult<CounterReservation> reserve_by_steps(KvTransaction& txn, ByteView key, uint64_t count,
                                                bool no_own_write) {
  CounterReservation out;
  CounterAllocator* counters = txn.counters();
  // The transaction's own write of the counter comes first (a delete starts it again, within
  // the transaction); else the newest committed value, not the snapshot's: values handed out
  // since the snapshot are above it anyway, and no read is recorded for a commit to check.
  std::optional<std::optional<Bytes>> own;
  if (!no_own_write) own = txn.own_write(key);
  std::optional<Bytes> stored;
  if (own) {
    stored = std::move(*own);
    if (!stored) counters = nullptr;  // deleted here: numbered afresh, not from the others
  } else if (counters) {
    stored = MORVEL_TRY(counters->newest(key));
  } else {
    stored = MORVEL_TRY(txn.get(key));
  }
  uint64_t last = 0;
  if (stored) {
    if (stored->size() != 8) {
      out.stored_size = stored->size();
      return out;
    }
    last = load_be<uint64_t>(stored->data());
  }
  if (counters) {
    out.first = counters->reserve(key, last, count);
  } else {
    out.first = counter_add(last, 1);
  }
  const uint64_t high = counter_add(out.first, count == 0 ? 0 : count - 1);
  std::array<uint8_t, 8> value;
  store_be<uint64_t>(value.data(), high);
  MORVEL_TRY_VOID(txn.put_view(key, value));
  return out;
}

}  // namespace

CoreResult<CounterReservation> reserve_counter(KvTransaction& txn, ByteView key, uint64_t count) {
  CounterAllocator* counters = txn.counters();
  if (counters == nullptr) return reserve_by_steps(txn, key, count, false);
  // The usual case after a transaction's first reservation: its own write of the counter is
  // advanced in place, in one search, as the steps would read and write it.
  CounterReservation out;
  const OwnOverwriteOutcome fast =
      txn.overwrite_own(key, [&](ByteView own, std::span<uint8_t> value) {
        if (own.size() != 8) return false;
        out.first = counters->reserve(key, load_be<uint64_t>(own.data()), count);
        store_be<uint64_t>(value.data(), counter_add(out.first, count == 0 ? 0 : count - 1));
        return true;
      });
  if (fast == OwnOverwriteOutcome::Written) return out;
  return reserve_by_steps(txn, key, count, fast == OwnOverwriteOutcome::NoOwnWrite);
}

CoreResult<CounterReservation> reserve_counter_by_steps(KvTransaction& txn, ByteView key,
                                                        uint64_t count) {
  return reserve_by_steps(txn, key, count, false);
}

}  // namespace morvel
