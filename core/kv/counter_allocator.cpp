#include "core/kv/counter_allocator.h"

#include <algorithm>
#include <array>

#include "absl/container/inlined_vector.h"
#include "common/endian.h"
#include "core/kv/kv_store.h"
#include "core/kv/memory_transaction.h"

namespace morvel {
namespace {

uint64_t counter_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

CounterAllocator::CounterAllocator(NewestRead newest, bool tracks_newest)
    : newest_(std::move(newest)),
      tracks_newest_(tracks_newest),
      highest_(LockMessage{"counter allocator lock poisoned"}) {}

uint64_t CounterAllocator::shape_bit(ByteView key) {
  const size_t h = key.size() * 31 + (key.empty() ? 0 : key[0]);
  return uint64_t{1} << (h & 63);
}

CounterAllocator::Counter& CounterAllocator::entry(Counters& counters, ByteView key) {
  auto it = counters.map.find(key);
  if (it == counters.map.end()) {
    shapes_.fetch_or(shape_bit(key));
    it = counters.map.emplace(Bytes(key.begin(), key.end()), Counter{}).first;
  }
  return it->second;
}

namespace {

// Reserves `count` values of `c` following the larger of `stored` and its highest.
uint64_t take(uint64_t& highest, uint64_t stored, uint64_t count) {
  const uint64_t base = std::max(highest, stored);
  const uint64_t first = counter_add(base, 1);
  highest = counter_add(first, count == 0 ? 0 : count - 1);
  return first;
}

}  // namespace

uint64_t CounterAllocator::reserve(ByteView key, uint64_t stored, uint64_t count) {
  auto held = highest_.lock_or_throw();
  return take(entry(*held, key).highest, stored, count);
}

std::optional<uint64_t> CounterAllocator::reserve_known(ByteView key, uint64_t count) {
  if (!tracks_newest_) return std::nullopt;
  auto held = highest_.lock_or_throw();
  auto it = held->map.find(key);
  if (it == held->map.end() || !it->second.covers_newest) return std::nullopt;
  return take(it->second.highest, 0, count);
}

uint64_t CounterAllocator::watch(ByteView key) {
  // Set before the value is read: a commit that writes another size over it after the read
  // began sees the bit and moves the mark.
  shapes_.fetch_or(shape_bit(key));
  return highest_.lock_or_throw()->other_writes;
}

uint64_t CounterAllocator::reserve_newest(ByteView key, uint64_t stored, uint64_t count,
                                          uint64_t mark) {
  auto held = highest_.lock_or_throw();
  Counter& c = entry(*held, key);
  const uint64_t first = take(c.highest, stored, count);
  if (tracks_newest_ && held->other_writes == mark) c.covers_newest = true;
  return first;
}

void CounterAllocator::note_other_write(ByteView key) {
  if ((shapes_.load() & shape_bit(key)) == 0) return;
  note_other_held(*highest_.lock_or_throw(), key);
}

void CounterAllocator::note_other_held(Counters& held, ByteView key) {
  ++held.other_writes;
  if (auto it = held.map.find(key); it != held.map.end()) it->second.covers_newest = false;
}

std::optional<uint64_t> CounterAllocator::highest(ByteView key) {
  auto held = highest_.lock_or_throw();
  auto it = held->map.find(key);
  if (it == held->map.end()) return std::nullopt;
  return it->second.highest;
}

std::optional<uint64_t> CounterAllocator::merge(ByteView key, uint64_t own, uint64_t stored,
                                                bool stored_sound) {
  return merge_held(*highest_.lock_or_throw(), key, own, stored, stored_sound);
}

std::optional<uint64_t> CounterAllocator::merge_held(Counters& held, ByteView key, uint64_t own,
                                                     uint64_t stored, bool stored_sound) {
  auto it = held.map.find(key);
  if (it == held.map.end()) {
    // Stored as written: a reservation that read the key before this write must not take its
    // read for the newest value.
    if (shapes_.load() & shape_bit(key)) ++held.other_writes;
    return std::nullopt;
  }
  Counter& c = it->second;
  c.highest = std::max({c.highest, own, stored});
  // Whether or not the commit goes through, the newest value is then at most the highest: the
  // sound value it had, or the merged one.
  if (stored_sound && tracks_newest_) c.covers_newest = true;
  return c.highest;
}

void CounterAllocator::forget_if(const std::function<bool(ByteView key)>& deleted) {
  auto held = highest_.lock_or_throw();
  auto& map = held->map;
  for (auto it = map.begin(); it != map.end();) {
    if (deleted(it->first)) {
      ++held->other_writes;
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

void CounterAllocator::forget(ByteView key) { forget_held(*highest_.lock_or_throw(), key); }

void CounterAllocator::forget_held(Counters& held, ByteView key) {
  if (auto it = held.map.find(key); it != held.map.end()) {
    held.map.erase(it);
    ++held.other_writes;
  }
}

void CounterAllocator::forget_range(ByteView begin, ByteView end) {
  if (compare_bytes(begin, end) >= 0) return;
  auto held = highest_.lock_or_throw();
  const auto first = held->map.lower_bound(begin), last = held->map.lower_bound(end);
  if (first == last) return;
  held->map.erase(first, last);
  ++held->other_writes;
}

size_t CounterAllocator::size() { return highest_.lock_or_throw()->map.size(); }

void CounterAllocator::forget_deleted(const WriteSet& writes, size_t deletes) {
  if (deletes == 0) return;
  if (deletes < size()) {
    // The deleted keys gathered first, then forgotten under one hold of the lock.
    absl::InlinedVector<ByteView, 8> deleted;
    deleted.reserve(deletes);
    for (const auto& [key, value] : writes) {
      if (!value) deleted.push_back(key);
    }
    CommitHold(*this).forget(deleted);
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
  if (value && value->size() != 8) counters.note_other_write(key);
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
  return CounterAllocator::CommitHold(counters).merged_write(key, value, stored);
}

CounterAllocator::Counters& CounterAllocator::CommitHold::held() {
  if (!guard_) guard_.emplace(counters_.highest_.lock_or_throw());
  return **guard_;
}

std::optional<std::array<uint8_t, 8>> CounterAllocator::CommitHold::merged_write(
    ByteView key, std::optional<ByteView> value, std::optional<ByteView> stored) {
  if (!value) return std::nullopt;
  if (value->size() != 8) {
    if (counters_.shapes_.load() & shape_bit(key)) counters_.note_other_held(held(), key);
    return std::nullopt;
  }
  const bool sound = !stored || stored->size() == 8;
  const uint64_t newest = stored && sound ? load_be<uint64_t>(stored->data()) : 0;
  // merge is the test of whether the key is a counter, in the same lookup.
  const auto merged =
      counters_.merge_held(held(), key, load_be<uint64_t>(value->data()), newest, sound);
  if (!merged) return std::nullopt;
  std::array<uint8_t, 8> out;
  store_be<uint64_t>(out.data(), *merged);
  return out;
}

void CounterAllocator::CommitHold::forget(std::span<const ByteView> deleted) {
  if (deleted.empty()) return;
  Counters& counters = held();
  for (ByteView key : deleted) forget_held(counters, key);
}

namespace {

// Buffers the counter's new value, the last of the `count` values from `out.first`.
CoreResult<CounterReservation> put_counter_value(KvTransaction& txn, ByteView key,
                                                 CounterReservation out, uint64_t count) {
  std::array<uint8_t, 8> value;
  store_be<uint64_t>(value.data(), counter_add(out.first, count == 0 ? 0 : count - 1));
  MORVEL_TRY_VOID(txn.put_view(key, value));
  return out;
}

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
  std::optional<uint64_t> mark;  // set when `stored` is the newest committed value
  if (own) {
    stored = std::move(*own);
    if (!stored) counters = nullptr;  // deleted here: numbered afresh, not from the others
  } else if (counters) {
    if (const std::optional<uint64_t> first = counters->reserve_known(key, count)) {
      // The newest committed value lies at or below what was handed out: not read.
      out.first = *first;
      return put_counter_value(txn, key, out, count);
    }
    mark = counters->watch(key);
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
  if (counters && mark) {
    out.first = counters->reserve_newest(key, last, count, *mark);
  } else if (counters) {
    out.first = counters->reserve(key, last, count);
  } else {
    out.first = counter_add(last, 1);
  }
  return put_counter_value(txn, key, out, count);
}

}  // namespace

CoreResult<CounterReservation> reserve_counter(KvTransaction& txn, ByteView key, uint64_t count) {
  if (MemoryTransaction* memory = txn.as_memory()) {
    // A plain in-memory transaction's steps in one search of its write set.
    if (std::optional<CoreResult<uint64_t>> here = memory->reserve_counter_here(key, count)) {
      if (!*here) return unexpected(std::move(*here).error());
      CounterReservation out;
      out.first = **here;
      return out;
    }
  }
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
