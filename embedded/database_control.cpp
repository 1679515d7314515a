// The control record's checks and lifecycle steps.
#include "embedded/database_control.h"

#include <stdexcept>

#include "common/thread_identity.h"

namespace morvel::embedded {

std::string_view ControlError::code() const {
  return kind == Kind::ThreadModeViolation ? "thread_mode_violation" : "MORVEL-PY999";
}

std::string_view ControlError::message() const {
  // There is no default case, so a compiler that checks enum switches can point out a kind added
  // without a text. The return after the switch serves only a value outside the enumerators.
  switch (kind) {
    case Kind::ThreadModeViolation:
      return "database is restricted to its creating thread";
    case Kind::ControlLockPoisoned:
      return "database control lock poisoned";
    case Kind::Closing:
      return "database is closing";
    case Kind::Closed:
      return "database is closed";
    case Kind::CloseInProgress:
      return "database close is already in progress";
  }
  return "database control failure";
}

// Only mode 1 stores an owner; any other value leaves it empty, which turns the thread check off
// for the life of the object.
DatabaseControl::DatabaseControl(uint8_t thread_mode)
    : thread_mode_(thread_mode),
      owner_thread_(thread_mode == 1 ? std::optional(current_thread_identity()) : std::nullopt) {}

Result<void, ControlError> DatabaseControl::check_thread_mode() const {
  // Both operands are fixed at construction or belong to the calling thread, so no lock is needed.
  if (owner_thread_ && *owner_thread_ != current_thread_identity()) {
    return unexpected(ControlError{ControlError::Kind::ThreadModeViolation});
  }
  return {};
}

Result<Mutex<DatabaseLifecycle>::Guard, ControlError> DatabaseControl::lock() {
  auto guard = control_.lock();
  if (!guard) return unexpected(ControlError{ControlError::Kind::ControlLockPoisoned});
  // Moving the guard out passes the held lock to the caller, who keeps it until the returned
  // Result is destroyed.
  return std::move(*guard);
}

// The answer holds for the moment of the read only: a close may begin right after it. A call from
// the wrong thread gets ThreadModeViolation even when the database is closed, because that check
// comes first.
Result<void, ControlError> DatabaseControl::database_guard() {
  MORVEL_TRY_VOID(check_thread_mode());
  // Run before every call: the state is only read, with no guard kept.
  auto state = control_.load();
  if (!state) return unexpected(ControlError{ControlError::Kind::ControlLockPoisoned});
  switch (*state) {
    case DatabaseLifecycle::Closing:
      return unexpected(ControlError{ControlError::Kind::Closing});
    case DatabaseLifecycle::Closed:
      return unexpected(ControlError{ControlError::Kind::Closed});
    case DatabaseLifecycle::Open:
      break;
  }
  return {};
}

// Test and change happen under one guard, so of two racing calls only one finds Open and gets
// true. That caller must go on to mark_database_closed or abort_database_close; until then the
// state stays Closing and database_guard refuses.
Result<bool, ControlError> DatabaseControl::begin_close() {
  MORVEL_TRY_VOID(check_thread_mode());
  auto guard = lock();
  if (!guard) return unexpected(guard.error());
  switch (**guard) {
    case DatabaseLifecycle::Closing:
      return unexpected(ControlError{ControlError::Kind::CloseInProgress});
    case DatabaseLifecycle::Closed:
      return false;
    case DatabaseLifecycle::Open:
      **guard = DatabaseLifecycle::Closing;
      break;
  }
  return true;
}

Result<void, ControlError> DatabaseControl::mark_database_closed() {
  MORVEL_TRY_VOID(check_thread_mode());
  auto guard = lock();
  if (!guard) return unexpected(guard.error());
  **guard = DatabaseLifecycle::Closed;
  return {};
}

Result<void, ControlError> DatabaseControl::abort_database_close() {
  MORVEL_TRY_VOID(check_thread_mode());
  auto guard = lock();
  if (!guard) return unexpected(guard.error());
  // The test keeps a late abort from reopening a database that is already Closed.
  if (**guard == DatabaseLifecycle::Closing) **guard = DatabaseLifecycle::Open;
  return {};
}

// Unlike the close steps this makes no thread check, so a single-mode control answers here on
// other threads too.
Result<DatabaseLifecycle, ControlError> DatabaseControl::lifecycle() {
  auto guard = lock();
  if (!guard) return unexpected(guard.error());
  return **guard;
}

void DatabaseControl::poison_for_test() {
  try {
    // The exception leaves the block while the guard is alive, so the guard is destroyed during
    // unwinding, as when a real holder fails. Ignoring poison lets a second call get this far as
    // well.
    auto guard = control_.lock_ignoring_poison();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace morvel::embedded
