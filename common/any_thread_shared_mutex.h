// A reader-writer mutex whose shared hold may be released by another thread than the one that
// took it (a scan iterator that holds the read lock may move between threads). It prefers
// readers, as the platform's default reader-writer lock does: a waiting writer does not hold
// back new readers, so a thread that already holds a shared lock can take another one. Meets
// the SharedMutex requirements used by std::shared_lock and std::unique_lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace morvel {

class AnyThreadSharedMutex {
 public:
  AnyThreadSharedMutex() = default;
  AnyThreadSharedMutex(const AnyThreadSharedMutex&) = delete;
  AnyThreadSharedMutex& operator=(const AnyThreadSharedMutex&) = delete;

  void lock() {
    uint32_t seen = 0;
    while (!state_.compare_exchange_weak(seen, kWriter, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      if (seen != 0) state_.wait(seen, std::memory_order_relaxed);
      seen = 0;
    }
  }
  bool try_lock() {
    uint32_t seen = 0;
    return state_.compare_exchange_strong(seen, kWriter, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() {
    state_.store(0, std::memory_order_release);
    state_.notify_all();
  }

  void lock_shared() {
    uint32_t seen = state_.load(std::memory_order_relaxed);
    while (true) {
      if (seen & kWriter) {
        state_.wait(seen, std::memory_order_relaxed);
        seen = state_.load(std::memory_order_relaxed);
      } else if (state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
        return;
      }
    }
  }
  bool try_lock_shared() {
    uint32_t seen = state_.load(std::memory_order_relaxed);
    while (!(seen & kWriter)) {
      if (state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  // Any thread may release a shared hold; the last one out wakes waiting writers.
  void unlock_shared() {
    if (state_.fetch_sub(1, std::memory_order_release) == 1) state_.notify_all();
  }

 private:
  static constexpr uint32_t kWriter = 1u << 31;  // below it: the number of shared holders
  std::atomic<uint32_t> state_{0};
};

}  // namespace morvel
