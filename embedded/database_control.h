// DatabaseControl: the record a Database shares with everything begun on it (transactions,
// streams, DataFrame objects): the thread mode, the creating thread in single mode, and the
// lifecycle Open → Closing → Closed under the control lock. database_guard runs first in every
// method but the constructors and close: the thread check, then the lifecycle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/poison_lock.h"
#include "common/result.h"

namespace morvel::embedded {

enum class DatabaseLifecycle : uint8_t { Open = 0, Closing = 1, Closed = 2 };

// Why a guard or a close step refused, with the code and message the caller raises it with.
struct ControlError {
  enum class Kind : uint8_t {
    ThreadModeViolation,  // "thread_mode_violation"
    ControlLockPoisoned,  // the others "MORVEL-PY999"
    Closing,
    Closed,
    CloseInProgress,
  };
  Kind kind;
  std::string_view code() const;
  std::string_view message() const;
};

class DatabaseControl {
 public:
  // `thread_mode` is the ThreadMode ordinal (0 multi, 1 single); a single-mode control records
  // the calling thread as its owner.
  explicit DatabaseControl(uint8_t thread_mode);

  uint8_t thread_mode() const { return thread_mode_; }
  std::optional<uint64_t> owner_thread() const { return owner_thread_; }

  // ThreadModeViolation when a single-mode control is used off its creating thread. Lock-free.
  Result<void, ControlError> check_thread_mode() const;

  // The database guard: the thread check, then under the control lock a poisoned lock, Closing
  // or Closed refuses. Holds no lock afterwards. Thread-safe.
  Result<void, ControlError> database_guard();

  // The first steps of close: the thread check, then Open becomes Closing (true), Closed is
  // left alone (false: close again does nothing), Closing refuses with CloseInProgress.
  Result<bool, ControlError> begin_close();
  // Closing (or anything) becomes Closed, after the thread check.
  Result<void, ControlError> mark_database_closed();
  // A failed close: Closing goes back to Open, after the thread check; other states stay.
  Result<void, ControlError> abort_database_close();

  // The current lifecycle, read under the lock (poisoned: the error).
  Result<DatabaseLifecycle, ControlError> lifecycle();

  // For tests of the poisoned paths: marks the control lock poisoned.
  void poison_for_test();

 private:
  Result<Mutex<DatabaseLifecycle>::Guard, ControlError> lock();

  const uint8_t thread_mode_;
  const std::optional<uint64_t> owner_thread_;
  Mutex<DatabaseLifecycle> control_{LockName{"database control"}, DatabaseLifecycle::Open};
};

}  // namespace morvel::embedded
