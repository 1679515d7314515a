// The tracker walk of Database.close and the transaction locks: released, finished, open and
// poisoned entries, and a lock that is tried while another thread holds it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "python/embedded/transaction.h"
#include "python/tests/binding/interpreter.h"

namespace morvel::py {
namespace transaction_tracking_test {

std::shared_ptr<TransactionShared> begun(embedded::EmbeddedDatabase& db) {
  auto txn = db.begin(true);
  if (!txn) throw std::runtime_error(txn.error().message());
  return std::make_shared<TransactionShared>(std::move(*txn));
}

template <class T>
void poison(TryLock<T>& lock) {
  try {
    auto held = lock.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

std::string failure_text(const LayerFailure& f) {
  if (const auto* coded = std::get_if<CodedFailure>(&f)) return coded->code + " " + coded->message;
  return "other";
}

TEST(TransactionTracking, close_walk_rolls_back_open_entries_and_keeps_failing_ones) {
  auto db = *embedded::EmbeddedDatabase::open_in_memory();
  auto gone = begun(*db);
  auto open = begun(*db);
  auto finished = begun(*db);
  auto poisoned = begun(*db);
  auto second_poisoned = begun(*db);
  (**finished->engine.lock()).reset();
  poison(poisoned->engine);
  poison(second_poisoned->engine);
  std::vector<std::weak_ptr<TransactionShared>> list = {gone, open, poisoned, finished,
                                                        second_poisoned};
  gone.reset();

  auto walked = close_tracked_transactions(list);
  ASSERT_FALSE(walked);
  EXPECT_EQ(failure_text(walked.error()), "MORVEL-PY999 transaction lock poisoned");
  // Every entry was decided; only the two that failed stay, in order.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].lock(), poisoned);
  EXPECT_EQ(list[1].lock(), second_poisoned);
  // The open one lost its engine transaction but keeps its lifecycle.
  EXPECT_EQ(**open->engine.lock(), nullptr);
  EXPECT_EQ(**open->state.lock(), TransactionLifecycle::Active);
  std::vector<std::weak_ptr<TransactionShared>> empty;
  EXPECT_TRUE(close_tracked_transactions(empty));
}

TEST(TransactionTracking, a_poisoned_lock_reports_its_own_text) {
  auto db = *embedded::EmbeddedDatabase::open_in_memory();
  auto shared = begun(*db);
  poison(shared->state);
  auto state = shared->state.lock_holding_interpreter();
  ASSERT_FALSE(state);
  EXPECT_EQ(failure_text(state.error()), "MORVEL-PY999 transaction state lock poisoned");
  EXPECT_TRUE(shared->engine.lock_holding_interpreter());
  // A copy of the data is refused alike; a sound lock gives it.
  auto loaded = shared->state.load_holding_interpreter();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(failure_text(loaded.error()), "MORVEL-PY999 transaction state lock poisoned");
  auto sound = begun(*db)->state.load_holding_interpreter();
  ASSERT_TRUE(sound);
  EXPECT_EQ(*sound, TransactionLifecycle::Active);
}

TEST(TransactionTracking, a_busy_lock_is_waited_for_without_the_interpreter) {
  auto db = *embedded::EmbeddedDatabase::open_in_memory();
  auto shared = begun(*db);
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    auto guard = shared->engine.lock();
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  // The waiter gives the interpreter lock up, so a Python thread can run meanwhile; here the
  // thread releasing the lock takes the interpreter lock once it is free.
  std::thread releaser([&] {
    PyGILState_STATE gil = PyGILState_Ensure();
    release = true;
    PyGILState_Release(gil);
  });
  auto guard = shared->engine.lock_holding_interpreter();
  EXPECT_TRUE(guard);
  holder.join();
  releaser.join();
}

}  // namespace transaction_tracking_test
}  // namespace morvel::py
