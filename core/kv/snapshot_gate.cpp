#include "core/kv/snapshot_gate.h"

#include <limits>

namespace morvel {

GateEntry& GateEntry::operator=(GateEntry&& o) noexcept {
  if (this != &o) {
    leave();
    gate_ = std::move(o.gate_);
  }
  return *this;
}

void GateEntry::leave() {
  if (auto g = std::move(gate_)) g->leave_one();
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
  if (state_.is_poisoned()) throw PoisonedLockFailure(state_.poison_message());
  if (guard->count != std::numeric_limits<uint64_t>::max()) ++guard->count;
  return GateEntry(shared_from_this());
}

GateEntry SnapshotGate::enter_now() {
  auto guard = state_.lock_or_throw();
  if (guard->count != std::numeric_limits<uint64_t>::max()) ++guard->count;
  return GateEntry(shared_from_this());
}

GateBlock SnapshotGate::block() {
  auto guard = state_.lock_or_throw();
  cv_.wait(guard.native(), [&] { return !guard->blocked && guard->count == 0; });
  if (state_.is_poisoned()) throw PoisonedLockFailure(state_.poison_message());
  guard->blocked = true;
  return GateBlock(shared_from_this());
}

uint64_t SnapshotGate::open_count() { return state_.lock_or_throw()->count; }
bool SnapshotGate::blocked() { return state_.lock_or_throw()->blocked; }

void SnapshotGate::leave_one() {
  {
    // Leaving runs in destructors; it must not throw, so it takes the lock even when poisoned.
    auto guard = state_.lock_ignoring_poison();
    if (guard->count > 0) --guard->count;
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
