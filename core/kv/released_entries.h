// Freeing the blocks of many committed entries off the path of the commit that removed them.
// A table's or an index's worth of blocks takes the allocator about as long as everything
// else the commit does; once out of the map nothing reads them, and the memory account has
// already left them out, so the commit hands them to a freeing thread and returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/kv/committed_map.h"

namespace morvel {

// Batches smaller than this are freed at once on the calling thread.
inline constexpr size_t kFreeEntriesLater = 16384;

// The bytes of one store's batches handed to the freeing thread and not yet freed: its memory
// account counts them until they are, so that a commit is not admitted while the data it
// replaces is still allocated. Shared with the thread, which may free a batch after the store
// is gone. Thread-safe.
// A forked child has no freeing thread and never frees the batches queued in the parent at the
// fork: it counts none of them. Waits are on the count itself, no lock that a fork could leave
// held in the child.
class QueuedFrees {
 public:
  uint64_t bytes() const;
  // Blocks until the batches counted here that are not yet freed hold at most `bytes`.
  void wait_until_at_most(uint64_t bytes);
  // The threads blocked in wait_until_at_most (for tests).
  uint32_t waiting() const { return waiting_.load(std::memory_order_acquire); }

 private:
  friend struct FreedBatch;
  void add(uint64_t bytes);
  void freed(uint64_t bytes);
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> process_{0};  // the process generation bytes_ counts for
  std::atomic<uint32_t> waiting_{0};
};

// Frees `blocks` (taken out of a CommittedMap): at once when the batch is small or no freeing
// thread can be had, else on a freeing thread shared by the process, started at first use,
// counting `bytes` (what the account charged for them) in `queued` until they are freed.
// Never throws.
void free_detached_later(DetachedBlocks blocks, uint64_t bytes = 0,
                         const std::shared_ptr<QueuedFrees>& queued = nullptr) noexcept;
// As above for loose blocks, copying a large batch for the freeing thread.
void free_entries_later(std::span<CommittedEntry* const> entries, uint64_t bytes = 0,
                        const std::shared_ptr<QueuedFrees>& queued = nullptr) noexcept;

// Waits until every batch handed over so far has been freed (for tests and measurements).
void wait_for_freed_entries();
// While held, the freeing thread frees nothing (for tests: batches stay queued, and their
// bytes counted, until released).
void hold_freed_entries(bool hold);
// While held, lets the freeing thread free `batches` more of the queued batches (for tests).
void free_held_batches(size_t batches);

}  // namespace morvel
