#include "core/kv/released_entries.h"

#include <malloc.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace morvel {
namespace {

constexpr size_t kTrimAfterFreeing = size_t{1} << 18;

struct FreeQueue {
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable idle;
  std::deque<std::vector<CommittedEntry*>> batches;
  bool started = false;
  bool busy = false;  // the thread is freeing a batch taken off the queue
};

// Never destroyed: the thread may outlive static destruction at exit. A forked child has no
// freeing thread and may inherit the mutex held: it starts over with a queue of its own (the
// parent's batches stay unfreed in the child, whose copy of them the parent frees for itself).
FreeQueue* queue_state = new FreeQueue;

void start_over_in_child() { queue_state = new FreeQueue; }

void free_batches(FreeQueue* q) {
  size_t untrimmed = 0;  // entries freed since the allocator last gave pages back
  std::unique_lock lock(q->mu);
  for (;;) {
    q->work.wait(lock, [&] { return !q->batches.empty(); });
    std::vector<CommittedEntry*> batch = std::move(q->batches.front());
    q->batches.pop_front();
    q->busy = true;
    lock.unlock();
    CommittedMap::free_entries(batch);
    untrimmed += batch.size();
    batch = {};
    lock.lock();
#if defined(__GLIBC__)
    // As a large write set's release does (MemoryCharge): the allocator would otherwise keep
    // the freed blocks' pages, holding the process at its size before the deletion.
    if (untrimmed >= kTrimAfterFreeing && q->batches.empty()) {
      lock.unlock();
      malloc_trim(0);
      untrimmed = 0;
      lock.lock();
    }
#endif
    q->busy = false;
    if (q->batches.empty()) q->idle.notify_all();
  }
}

}  // namespace

void free_entries_later(std::vector<CommittedEntry*> entries) noexcept {
  if (entries.size() >= kFreeEntriesLater) {
    FreeQueue* q = queue_state;
    try {
      std::lock_guard lock(q->mu);
      if (!q->started) {
        static const int registered = pthread_atfork(nullptr, nullptr, &start_over_in_child);
        (void)registered;
        std::thread(free_batches, q).detach();
        q->started = true;
      }
      q->batches.push_back(std::move(entries));
      q->work.notify_one();
      return;
    } catch (...) {
      // No thread or no room in the queue: the batch is still ours, freed below.
    }
  }
  CommittedMap::free_entries(entries);
}

void free_entries_later(std::span<CommittedEntry* const> entries) noexcept {
  if (entries.size() >= kFreeEntriesLater) {
    try {
      free_entries_later(std::vector<CommittedEntry*>(entries.begin(), entries.end()));
      return;
    } catch (...) {
      // No room for the copy: freed here.
    }
  }
  CommittedMap::free_entries(entries);
}

void wait_for_freed_entries() {
  FreeQueue* q = queue_state;
  std::unique_lock lock(q->mu);
  q->idle.wait(lock, [&] { return q->batches.empty() && !q->busy; });
}

}  // namespace morvel
