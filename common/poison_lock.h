// Mutexes and reader-writer locks that remember a holder failing: a guard released during
// stack unwinding marks its lock poisoned, and every later acquirer gets a PoisonError whose
// text is the lock's message (by default "<name> lock poisoned"). The data they protect lives
// inside them, reachable only through a guard.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "common/result.h"

namespace morvel {

struct PoisonError {
  std::string message;
};

// Thrown by the *_or_throw acquirers, for layers where a poisoned lock is a fatal failure that
// unwinds to the module boundary rather than an error value.
class PoisonedLockFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The lock's poisoned text: LockName{"stream registry"} gives "stream registry lock poisoned";
// LockMessage{"lsm commit_lock poisoned"} is taken as written.
struct LockName {
  std::string name;
};
struct LockMessage {
  std::string text;
};

namespace detail {
class PoisonFlag {
 public:
  explicit PoisonFlag(LockName n) : message_(std::move(n.name) + " lock poisoned") {}
  explicit PoisonFlag(LockMessage m) : message_(std::move(m.text)) {}
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void set() { poisoned_.store(true, std::memory_order_release); }
  void clear() { poisoned_.store(false, std::memory_order_release); }
  const std::string& message() const { return message_; }

 private:
  std::atomic<bool> poisoned_{false};
  std::string message_;
};

// Remembers how many exceptions were in flight at acquisition; more at release means the
// holder is unwinding.
class UnwindWatch {
 public:
  UnwindWatch() : count_(std::uncaught_exceptions()) {}
  bool unwinding() const { return std::uncaught_exceptions() > count_; }

 private:
  int count_;
};

// A reader's guard needs no watch: asking for the count costs a call into the runtime and a
// thread-local lookup at each acquisition.
struct NoUnwindWatch {};

template <class Lock>
inline constexpr bool kIsSharedLock = false;
template <class M>
inline constexpr bool kIsSharedLock<std::shared_lock<M>> = true;
}  // namespace detail

template <class T, class Lock>
class BasicGuard {
 public:
  BasicGuard(BasicGuard&&) noexcept = default;
  BasicGuard& operator=(BasicGuard&&) = delete;
  ~BasicGuard() {
    // A reader that fails cannot have left the data half-changed, so only writers poison.
    if constexpr (!detail::kIsSharedLock<Lock>) {
      if (lock_.owns_lock() && watch_.unwinding()) flag_->set();
    }
  }
  T& operator*() const { return *data_; }
  T* operator->() const { return data_; }
  // The underlying lock, for condition variables.
  Lock& native() { return lock_; }

 private:
  template <class, class>
  friend class BasicGuard;
  template <class>
  friend class Mutex;
  template <class, class>
  friend class RwLock;
  BasicGuard(Lock lock, T* data, detail::PoisonFlag* flag)
      : lock_(std::move(lock)), data_(data), flag_(flag) {}
  Lock lock_;
  T* data_;
  detail::PoisonFlag* flag_;
  [[no_unique_address]] std::conditional_t<detail::kIsSharedLock<Lock>, detail::NoUnwindWatch,
                                           detail::UnwindWatch>
      watch_;
};

struct NoData {};

template <class T = NoData>
class Mutex {
 public:
  using Guard = BasicGuard<T, std::unique_lock<std::mutex>>;

  template <class... Args>
  explicit Mutex(LockName name, Args&&... args)
      : flag_(std::move(name)), data_(std::forward<Args>(args)...) {}
  template <class... Args>
  explicit Mutex(LockMessage msg, Args&&... args)
      : flag_(std::move(msg)), data_(std::forward<Args>(args)...) {}

  // Blocks until held. Fails (after releasing it again) when the lock is poisoned.
  Result<Guard, PoisonError> lock() {
    std::unique_lock<std::mutex> l(mu_);
    if (flag_.poisoned()) return unexpected(PoisonError{flag_.message()});
    return Guard(std::move(l), &data_, &flag_);
  }
  // As lock(), but a poisoned lock throws PoisonedLockFailure.
  Guard lock_or_throw() {
    auto g = lock();
    if (!g) throw PoisonedLockFailure(g.error().message);
    return std::move(*g);
  }
  // Acquires even a poisoned lock, for recovery paths that rebuild the data.
  Guard lock_ignoring_poison() { return Guard(std::unique_lock<std::mutex>(mu_), &data_, &flag_); }
  // A copy of the data, taken under the lock without a guard: a copy cannot leave the data
  // half-changed, so no unwinding is watched. Fails as lock() does.
  Result<T, PoisonError> load() {
    std::lock_guard<std::mutex> l(mu_);
    if (flag_.poisoned()) return unexpected(PoisonError{flag_.message()});
    return data_;
  }

  bool is_poisoned() const { return flag_.poisoned(); }
  void clear_poison() { flag_.clear(); }
  const std::string& poison_message() const { return flag_.message(); }

 private:
  std::mutex mu_;
  detail::PoisonFlag flag_;
  T data_;
};

// `SharedMutex`: std::shared_mutex, or AnyThreadSharedMutex where a read guard may be released
// on another thread.
template <class T = NoData, class SharedMutex = std::shared_mutex>
class RwLock {
 public:
  using ReadGuard = BasicGuard<const T, std::shared_lock<SharedMutex>>;
  using WriteGuard = BasicGuard<T, std::unique_lock<SharedMutex>>;

  template <class... Args>
  explicit RwLock(LockName name, Args&&... args)
      : flag_(std::move(name)), data_(std::forward<Args>(args)...) {}
  template <class... Args>
  explicit RwLock(LockMessage msg, Args&&... args)
      : flag_(std::move(msg)), data_(std::forward<Args>(args)...) {}

  Result<ReadGuard, PoisonError> read() {
    std::shared_lock<SharedMutex> l(mu_);
    if (flag_.poisoned()) return unexpected(PoisonError{flag_.message()});
    return ReadGuard(std::move(l), &data_, &flag_);
  }
  Result<WriteGuard, PoisonError> write() {
    std::unique_lock<SharedMutex> l(mu_);
    if (flag_.poisoned()) return unexpected(PoisonError{flag_.message()});
    return WriteGuard(std::move(l), &data_, &flag_);
  }
  ReadGuard read_or_throw() {
    auto g = read();
    if (!g) throw PoisonedLockFailure(g.error().message);
    return std::move(*g);
  }
  WriteGuard write_or_throw() {
    auto g = write();
    if (!g) throw PoisonedLockFailure(g.error().message);
    return std::move(*g);
  }

  bool is_poisoned() const { return flag_.poisoned(); }
  void clear_poison() { flag_.clear(); }
  const std::string& poison_message() const { return flag_.message(); }

 private:
  SharedMutex mu_;
  detail::PoisonFlag flag_;
  T data_;
};

}  // namespace morvel
