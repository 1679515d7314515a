#include "core/kv/released_entries.h"

#include <malloc.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace morvel {
namespace {

constexpr size_t kTrimAfterFreeing = size_t{1} << 18;
constexpr auto kQuietBeforeTrim = std::chrono::milliseconds(100);

}  // namespace

struct FreedBatch {
  DetachedBlocks blocks;
  uint64_t bytes = 0;
  std::shared_ptr<QueuedFrees> queued;  // null: counted nowhere
  void counted() {
    if (queued) queued->add(bytes);
  }
  void done() {
    if (queued) queued->freed(bytes);
  }
};

namespace {

struct FreeQueue {
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable idle;
  std::deque<FreedBatch> batches;
  bool started = false;
  bool busy = false;  // the thread is freeing a batch taken off the queue
  bool held = false;
  size_t let_through = 0;  // batches freed while held
};

// Never destroyed: the thread may outlive static destruction at exit. A forked child has no
// freeing thread and may inherit the mutex held: it starts over with a queue of its own (the
// parent's batches stay unfreed in the child, whose copy of them the parent frees for itself).
FreeQueue* queue_state = new FreeQueue;
// Counts forks into children that started over: batches counted under an older generation
// are the parent's.
std::atomic<uint64_t> process_generation{0};

void start_over_in_child() {
  queue_state = new FreeQueue;
  process_generation.fetch_add(1, std::memory_order_acq_rel);
}

void free_batches(FreeQueue* q) {
  size_t untrimmed = 0;  // entries freed since the allocator last gave pages back
  std::unique_lock lock(q->mu);
  const auto ready = [&] { return !q->batches.empty() && (!q->held || q->let_through != 0); };
  for (;;) {
    if (untrimmed >= kTrimAfterFreeing && !ready()) {
#if defined(__GLIBC__)
      // As a large write set's release does (MemoryCharge): the allocator would otherwise keep
      // the freed blocks' pages, holding the process at its size before the deletion. Giving
      // them back holds the allocator's lock throughout, stalling every thread that allocates
      // meanwhile, so it waits for a pause in the deletions rather than meeting the next one.
      if (!q->work.wait_for(lock, kQuietBeforeTrim, ready)) {
        lock.unlock();
        malloc_trim(0);
        lock.lock();
        untrimmed = 0;
      }
#else
      untrimmed = 0;
#endif
      continue;
    }
    q->work.wait(lock, ready);
    FreedBatch batch = std::move(q->batches.front());
    q->batches.pop_front();
    if (q->held) --q->let_through;
    q->busy = true;
    lock.unlock();
    untrimmed += batch.blocks.held;
    CommittedMap::free_detached(batch.blocks);
    batch.done();
    batch.queued.reset();
    lock.lock();
    q->busy = false;
    if (q->batches.empty()) q->idle.notify_all();
  }
}

}  // namespace

uint64_t QueuedFrees::bytes() const {
  if (process_.load(std::memory_order_acquire) !=
      process_generation.load(std::memory_order_acquire)) {
    return 0;
  }
  return bytes_.load(std::memory_order_acquire);
}

// Called with the queue's lock held, so adds are ordered among themselves.
void QueuedFrees::add(uint64_t bytes) {
  const uint64_t now = process_generation.load(std::memory_order_acquire);
  if (process_.load(std::memory_order_acquire) != now) {
    bytes_.store(0, std::memory_order_release);
    process_.store(now, std::memory_order_release);
  }
  bytes_.fetch_add(bytes, std::memory_order_acq_rel);
}

// Every batch wakes the waiters: each waits for room of its own size, not for all of it.
void QueuedFrees::freed(uint64_t bytes) {
  bytes_.fetch_sub(bytes, std::memory_order_acq_rel);
  bytes_.notify_all();
}

void QueuedFrees::wait_until_at_most(uint64_t bytes) {
  waiting_.fetch_add(1, std::memory_order_acq_rel);
  for (;;) {
    const uint64_t seen = bytes_.load(std::memory_order_acquire);
    if (seen <= bytes || this->bytes() <= bytes) break;
    // Returns at once when the count has moved since it was read: no wake-up is missed.
    bytes_.wait(seen, std::memory_order_acquire);
  }
  waiting_.fetch_sub(1, std::memory_order_acq_rel);
}

void free_detached_later(DetachedBlocks blocks, uint64_t bytes,
                         const std::shared_ptr<QueuedFrees>& queued) noexcept {
  if (blocks.held >= kFreeEntriesLater) {
    FreeQueue* q = queue_state;
    try {
      std::lock_guard lock(q->mu);
      if (!q->started) {
        static const int registered = pthread_atfork(nullptr, nullptr, &start_over_in_child);
        (void)registered;
        std::thread(free_batches, q).detach();
        q->started = true;
      }
      q->batches.emplace_back(std::move(blocks), bytes, queued);
      q->batches.back().counted();
      q->work.notify_one();
      return;
    } catch (...) {
      // No thread or no room in the queue: the batch is still ours, freed below.
    }
  }
  CommittedMap::free_detached(blocks);
}

void free_entries_later(std::span<CommittedEntry* const> entries, uint64_t bytes,
                        const std::shared_ptr<QueuedFrees>& queued) noexcept {
  if (entries.size() >= kFreeEntriesLater) {
    try {
      DetachedBlocks blocks;
      blocks.entries.assign(entries.begin(), entries.end());
      blocks.held = entries.size();
      free_detached_later(std::move(blocks), bytes, queued);
      return;
    } catch (...) {
      // No room for the copy: freed here.
    }
  }
  CommittedMap::free_entries(entries);
}

void hold_freed_entries(bool hold) {
  FreeQueue* q = queue_state;
  std::lock_guard lock(q->mu);
  q->held = hold;
  q->let_through = 0;
  q->work.notify_all();
}

void free_held_batches(size_t batches) {
  FreeQueue* q = queue_state;
  std::lock_guard lock(q->mu);
  q->let_through += batches;
  q->work.notify_all();
}

void wait_for_freed_entries() {
  FreeQueue* q = queue_state;
  std::unique_lock lock(q->mu);
  q->idle.wait(lock, [&] { return q->batches.empty() && !q->busy; });
}

}  // namespace morvel
