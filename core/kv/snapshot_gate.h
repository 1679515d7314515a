// The in-memory store's snapshot gate: open owned scan cursors and committing writers exclude
// each other. Cursors enter (many at once); a committer blocks (waits until no cursor is open
// and no other committer holds the gate). Both sides hold RAII tokens that leave/unblock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>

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
  explicit GateEntry(std::shared_ptr<SnapshotGate> g) : gate_(std::move(g)) {}
  std::shared_ptr<SnapshotGate> gate_;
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

// Thread-safe. A poisoned gate lock is fatal ("owned snapshot gate mutex poisoned").
class SnapshotGate : public std::enable_shared_from_this<SnapshotGate> {
 public:
  static std::shared_ptr<SnapshotGate> create() { return std::make_shared<SnapshotGate>(); }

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

 private:
  friend class GateEntry;
  friend class GateBlock;
  struct State {
    uint64_t count = 0;
    bool blocked = false;
  };
  void leave_one();
  void unblock_one();

  Mutex<State> state_{LockMessage{"owned snapshot gate mutex poisoned"}};
  std::condition_variable cv_;
};

}  // namespace morvel
