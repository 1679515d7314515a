// The snapshot gate of a store (both engines have one): open owned scan cursors and writers
// (commits, flushes, checkpoints) exclude each other. Cursors enter (many at once); a writer
// blocks (waits until no cursor is open and no other writer holds the gate). Both sides hold
// RAII tokens that leave/unblock. The gate knows which threads entered it, so that a writer
// on a thread that holds an entry can be refused instead of waiting for itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "common/poison_lock.h"

namespace morvel {

class SnapshotGate;

// Held by an open cursor; leaving is idempotent and also happens on destruction.
class GateEntry {
 public:
  GateEntry() = default;
  GateEntry(GateEntry&&) noexcept = default;
  GateEntry& operator=(GateEntry&& o) noexcept;
  ~GateEntry() { leave(); }
  // Decrements the gate's open count once and wakes waiters. No-op after the first call.
  void leave();
  bool left() const { return gate_ == nullptr; }

 private:
  friend class SnapshotGate;
  GateEntry(std::shared_ptr<SnapshotGate> g, std::thread::id t) : gate_(std::move(g)), thread_(t) {}
  std::shared_ptr<SnapshotGate> gate_;
  std::thread::id thread_;  // the thread that entered
};

// Held by a committer; unblocking is idempotent and also happens on destruction.
class GateBlock {
 public:
  GateBlock() = default;
  GateBlock(GateBlock&&) noexcept = default;
  GateBlock& operator=(GateBlock&& o) noexcept;
  ~GateBlock() { unblock(); }
  void unblock();

 private:
  friend class SnapshotGate;
  explicit GateBlock(std::shared_ptr<SnapshotGate> g) : gate_(std::move(g)) {}
  std::shared_ptr<SnapshotGate> gate_;
};

// Thread-safe. A poisoned gate lock is fatal (by default "owned snapshot gate mutex
// poisoned"; the LSM store's gate says "lsm snapshot gate mutex poisoned").
class SnapshotGate : public std::enable_shared_from_this<SnapshotGate> {
 public:
  SnapshotGate() : state_(LockMessage{"owned snapshot gate mutex poisoned"}) {}
  explicit SnapshotGate(LockMessage message) : state_(std::move(message)) {}
  static std::shared_ptr<SnapshotGate> create() { return std::make_shared<SnapshotGate>(); }
  static std::shared_ptr<SnapshotGate> create(LockMessage message) {
    return std::make_shared<SnapshotGate>(std::move(message));
  }

  // Waits while a committer holds the gate, then counts one more open cursor.
  GateEntry enter();
  // Counts one more open cursor at once, even while a committer holds the gate: for a caller
  // that may hold a lock the committer is waiting for. A committer that already holds the gate
  // goes on; later ones wait for this cursor.
  GateEntry enter_now();
  // Waits until no cursor is open and the gate is not blocked, then blocks it.
  GateBlock block();

  // Current number of open cursors (for tests and diagnostics).
  uint64_t open_count();
  bool blocked();
  // True when the calling thread entered the gate and has not left it yet: a block() from
  // this thread would wait forever.
  bool entered_by_current_thread();

 private:
  friend class GateEntry;
  friend class GateBlock;
  struct State {
    uint64_t count = 0;
    bool blocked = false;
    std::vector<std::pair<std::thread::id, uint64_t>> holders;  // entries per thread
  };
  GateEntry count_entry(State& s);  // the caller holds the gate's lock
  void leave_one(std::thread::id thread);
  void unblock_one();

  Mutex<State> state_;
  std::condition_variable cv_;
};

}  // namespace morvel
