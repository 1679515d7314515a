// A reader-writer lock that lets a waiting writer in before any reader that arrives after it.
// glibc's std::shared_mutex admits new readers while a writer waits, so a steady stream of
// searches can keep an upsert out for as long as the stream lasts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace morvel {

// Meets the SharedMutex requirements used here (lock/unlock, lock_shared/unlock_shared), so
// std::unique_lock and std::shared_lock work with it. Not recursive.
class WriterPreferringLock {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    ++writers_waiting_;
    writer_cv_.wait(guard, [&] { return !writer_active_ && readers_ == 0; });
    --writers_waiting_;
    writer_active_ = true;
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      writer_active_ = false;
    }
    // Another writer first; readers wake too and wait again while one is queued.
    writer_cv_.notify_one();
    reader_cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock guard(mutex_);
    reader_cv_.wait(guard, [&] { return !writer_active_ && writers_waiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    bool wake_writer;
    {
      std::lock_guard guard(mutex_);
      wake_writer = --readers_ == 0 && writers_waiting_ > 0;
    }
    if (wake_writer) writer_cv_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable reader_cv_;
  std::condition_variable writer_cv_;
  uint64_t readers_ = 0;
  uint64_t writers_waiting_ = 0;
  bool writer_active_ = false;
};

}  // namespace morvel
