// The Transaction class: a lock-protected shell around one engine transaction, its shared
// record (transaction lock over the engine transaction, state lock over the public lifecycle)
// and the database's tracker of weak references that Database.close rolls back.
//
// Lock order: tracking lock, then a state lock, then a transaction lock, the session's own
// lock innermost. A thread holding the interpreter lock never blocks on a state or transaction
// lock: it tries first and, when busy, waits for the lock to come free with the interpreter
// lock released, so a long engine call on another thread never freezes every Python thread.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/poison_lock.h"
#include "embedded/coded_failure.h"
#include "embedded/database.h"
#include "embedded/embedded_error.h"
#include "embedded/owned_session/transaction.h"
#include "python/binding/entry.h"
#include "python/embedded/database_control.h"

namespace morvel::embedded {
struct StreamRegistry;
}  // namespace morvel::embedded

namespace morvel::py {

using embedded::StreamRegistry;

// An error of the Python layer to raise once the interpreter lock is held again: a MorvelError
// with a code and message, or an engine error for engine_error_to_py.
using embedded::CodedFailure;
using LayerFailure = std::variant<CodedFailure, ControlError, embedded::EmbeddedError>;
template <class T>
using LayerResult = Result<T, LayerFailure>;

// Raises `f` as its Python exception; returns null. Interpreter lock held.
PyObject* layer_failure_to_py(const LayerFailure& f);

// A mutex over `T` that a holder failing (unwinding) poisons, and that can be tried.
template <class T>
class TryLock {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept = default;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->data_; }
    T* operator->() const { return &owner_->data_; }

   private:
    friend class TryLock;
    Guard(std::unique_lock<std::mutex> l, TryLock* owner)
        : lock_(std::move(l)), owner_(owner), uncaught_(std::uncaught_exceptions()) {}
    std::unique_lock<std::mutex> lock_;
    TryLock* owner_;
    int uncaught_;
  };

  template <class... Args>
  explicit TryLock(const char* poisoned_text, Args&&... args)
      : poisoned_text_(poisoned_text), data_(std::forward<Args>(args)...) {}

  // Blocks; the poisoned text as a failure. Call without the interpreter lock, or from a place
  // no other holder can be waiting on the interpreter.
  LayerResult<Guard> lock() { return checked(std::unique_lock<std::mutex>(mu_)); }
  // Without the interpreter lock's holder blocking: tries, and when busy waits for the lock to
  // come free with the interpreter lock released, then tries again with it held. Never holds
  // this lock while waiting for the interpreter lock.
  LayerResult<Guard> lock_holding_interpreter();
  // As lock_holding_interpreter, but only a copy of the data, taken without a guard: a copy
  // cannot leave the data half-changed, so no unwinding is watched.
  LayerResult<T> load_holding_interpreter();

 private:
  LayerResult<Guard> checked(std::unique_lock<std::mutex> l) {
    if (poisoned_) return unexpected(poisoned_failure());
    return Guard(std::move(l), this);
  }
  LayerFailure poisoned_failure() const {
    return LayerFailure(CodedFailure{"MORVEL-PY999", poisoned_text_});
  }
  // The lock, taken as lock_holding_interpreter says.
  std::unique_lock<std::mutex> take_holding_interpreter();
  std::mutex mu_;
  bool poisoned_ = false;  // read and written with mu_ held
  const char* poisoned_text_;
  T data_;
};

template <class T>
std::unique_lock<std::mutex> TryLock<T>::take_holding_interpreter() {
  for (;;) {
    std::unique_lock<std::mutex> l(mu_, std::try_to_lock);
    if (l.owns_lock()) return l;
    ReleasedInterpreter released;
    std::lock_guard<std::mutex> wait_for_free(mu_);
  }
}

template <class T>
LayerResult<typename TryLock<T>::Guard> TryLock<T>::lock_holding_interpreter() {
  return checked(take_holding_interpreter());
}

template <class T>
LayerResult<T> TryLock<T>::load_holding_interpreter() {
  const std::unique_lock<std::mutex> l = take_holding_interpreter();
  if (poisoned_) return unexpected(poisoned_failure());
  return data_;
}

// A method table entry for an operation taking positional and keyword arguments.
template <PyObject* (*Op)(PyObject*, PyObject*, PyObject*)>
PyCFunction kw_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_entry<Op>));
}

enum class TransactionLifecycle : uint8_t { Active = 0, Committed = 1, RolledBack = 2 };

struct TransactionShared {
  explicit TransactionShared(std::unique_ptr<embedded::EmbeddedTransaction> t)
      : engine("transaction lock poisoned", std::move(t)) {}
  TryLock<std::unique_ptr<embedded::EmbeddedTransaction>> engine;
  TryLock<TransactionLifecycle> state{"transaction state lock poisoned",
                                      TransactionLifecycle::Active};
};

struct TrackedTransactions {
  std::vector<std::weak_ptr<TransactionShared>> list;
  // begin drops the entries of released transactions once the list reaches this length, so a
  // database that runs many transactions keeps a list as long as the live ones, not all ever.
  size_t prune_at = 64;
};

struct TransactionTracker {
  Mutex<TrackedTransactions> entries{LockName{"transaction tracking"}};
};

// Database.close's walk over the tracker (its lock held by the caller, interpreter lock held):
// rolls back every live open transaction and removes its entry; entries whose transaction is
// gone or finished are removed; an entry whose lock or rollback fails stays. The first failure
// is returned after every entry has been visited. Lifecycles are not touched.
LayerResult<void> close_tracked_transactions(std::vector<std::weak_ptr<TransactionShared>>& list);

// The native state of a Transaction object. Releasing it while the transaction is active rolls
// the engine transaction back (errors discarded).
struct TransactionObject {
  static constexpr const char* class_name = "Transaction";
  static constexpr const char* qualified_name = "builtins.Transaction";
  static PyObject* python_type();

  TransactionObject(std::shared_ptr<DatabaseControl> c, std::shared_ptr<TransactionShared> s,
                    std::shared_ptr<StreamRegistry> r)
      : control(std::move(c)), shared(std::move(s)), streams(std::move(r)) {}
  TransactionObject(TransactionObject&&) noexcept = default;
  ~TransactionObject();

  std::shared_ptr<DatabaseControl> control;
  std::shared_ptr<TransactionShared> shared;
  // The database's SQL stream registry, where the transaction's streams are registered.
  std::shared_ptr<StreamRegistry> streams;
};

// The database guard, then an Active lifecycle under the state lock ("transaction is closed"
// otherwise). Interpreter lock held.
LayerResult<void> transaction_guard(TransactionObject& t);

// Database.begin's steps from the tracking lock on: takes it, runs the guard again, begins the
// engine transaction in `read_write` mode, tracks it and builds the Transaction object. Null
// with the exception set. Interpreter lock held.
PyObject* begin_transaction(const std::shared_ptr<DatabaseControl>& control,
                            TransactionTracker& tracker, std::shared_ptr<StreamRegistry> streams,
                            const std::shared_ptr<embedded::EmbeddedDatabase>& engine,
                            bool read_write);

}  // namespace morvel::py
