/*
 * Counts open entries and admits at most one block, under one lock and one condition variable.
 * enter() waits out a block, and block() waits until neither an entry nor a block is open. Their
 * handles give back what they hold through leave_one() and unblock_one(), which wake the waiters.
 */
#include "core/kv/snapshot_gate.h"

#include <limits>

namespace morvel {

GateEntry& GateEntry::operator=(GateEntry&& o) noexcept {
  if (this != &o) {
    // Given up first: overwriting gate_ alone would leave the old entry counted, and block() would
    // wait for it forever.
    leave();
    gate_ = std::move(o.gate_);
    thread_ = o.thread_;
  }
  return *this;
}

void GateEntry::leave() {
  if (auto g = std::move(gate_)) g->leave_one(thread_);
}

GateBlock& GateBlock::operator=(GateBlock&& o) noexcept {
  if (this != &o) {
    unblock();
    gate_ = std::move(o.gate_);
  }
  return *this;
}

void GateBlock::unblock() {
  if (auto g = std::move(gate_)) g->unblock_one();
}

GateEntry SnapshotGate::enter() {
  auto guard = state_.lock_or_throw();
  cv_.wait(guard.native(), [&] { return !guard->blocked; });
  // The wait releases the lock, so the state may have been poisoned since lock_or_throw() checked
  // it.
  if (state_.is_poisoned()) throw PoisonedLockFailure(state_.poison_message());
  return count_entry(*guard);
}

// Does not wait, so the count can rise while a block is held.
GateEntry SnapshotGate::enter_now() {
  auto guard = state_.lock_or_throw();
  return count_entry(*guard);
}

GateEntry SnapshotGate::count_entry(State& s) {
  if (s.count != std::numeric_limits<uint64_t>::max()) ++s.count;
  const auto me = std::this_thread::get_id();
  bool found = false;
  for (auto& [t, n] : s.holders) {
    if (t == me) {
      ++n;
      found = true;
      break;
    }
  }
  if (!found) s.holders.emplace_back(me, 1);
  return GateEntry(shared_from_this(), me);
}

GateBlock SnapshotGate::block() {
  auto guard = state_.lock_or_throw();
  // Waits for the caller's own entries too: a thread must leave the gate before it blocks it.
  cv_.wait(guard.native(), [&] { return !guard->blocked && guard->count == 0; });
  if (state_.is_poisoned()) throw PoisonedLockFailure(state_.poison_message());
  guard->blocked = true;
  return GateBlock(shared_from_this());
}

uint64_t SnapshotGate::open_count() { return state_.lock_or_throw()->count; }
bool SnapshotGate::blocked() { return state_.lock_or_throw()->blocked; }

bool SnapshotGate::entered_by_current_thread() {
  const auto me = std::this_thread::get_id();
  auto guard = state_.lock_or_throw();
  for (const auto& [t, n] : guard->holders) {
    if (t == me) return n > 0;
  }
  return false;
}

// `thread` is the one that entered, so an entry dropped on another thread still lowers the right
// holder's count.
void SnapshotGate::leave_one(std::thread::id thread) {
  {
    // Leaving runs in destructors; it must not throw, so it takes the lock even when poisoned.
    auto guard = state_.lock_ignoring_poison();
    if (guard->count > 0) --guard->count;
    auto& h = guard->holders;
    for (size_t i = 0; i < h.size(); ++i) {
      if (h[i].first != thread) continue;
      if (--h[i].second == 0) {
        h[i] = h.back();
        h.pop_back();
      }
      break;
    }
  }
  cv_.notify_all();
}

void SnapshotGate::unblock_one() {
  {
    auto guard = state_.lock_ignoring_poison();
    guard->blocked = false;
  }
  cv_.notify_all();
}

}  // namespace morvel
