/*
 * Checks how wall-clock time becomes statement microseconds, and how a per-thread pin holds a
 * statement's time still. Pinning returns a flag that is true just for the call that set the time,
 * and the same flag must go back to the matching unpin, so that nested pins release nothing. A
 * guard object does the same pairing when an exception leaves its scope.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/calendar.h"
#include "sql/executor/evaluator/context.h"

namespace morvel::sql {
namespace {

TEST(StatementClock, wall_clock_micros_truncate_toward_zero) {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;  // 100 ns
  auto at = [](int64_t ticks) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Ticks(ticks)));
  };
  EXPECT_EQ(statement_micros_of(at(0)), 0);
  EXPECT_EQ(statement_micros_of(at(-1)), 0);
  // -15 ticks are -1.5 microseconds: truncation gives -1, where rounding down would give -2.
  EXPECT_EQ(statement_micros_of(at(-15)), -1);
  EXPECT_EQ(statement_micros_of(at(15)), 1);
  EXPECT_EQ(statement_micros_of(at(-10'000'005)), -1'000'000);
}

TEST(StatementClock, outermost_pin_owns_the_time) {
  ASSERT_FALSE(statement_time_pinned());
  const bool outer = pin_statement_time();
  ASSERT_TRUE(outer);
  const int64_t t = current_statement_time();
  const bool inner = pin_statement_time();
  EXPECT_FALSE(inner);
  EXPECT_EQ(current_statement_time(), t);
  unpin_statement_time(inner);
  EXPECT_TRUE(statement_time_pinned());
  EXPECT_EQ(current_statement_time(), t);
  // Another thread has its own, empty stack.
  bool other_pinned = true;
  // join() comes before the check, so the thread's write to other_pinned is finished when it is
  // read.
  std::thread([&] { other_pinned = statement_time_pinned(); }).join();
  EXPECT_FALSE(other_pinned);
  unpin_statement_time(outer);
  EXPECT_FALSE(statement_time_pinned());
  unpin_statement_time(true);  // nothing to pop: no effect
  EXPECT_FALSE(statement_time_pinned());
}

TEST(StatementClock, guard_unpins_on_unwinding) {
  try {
    StatementClockPin pin;
    EXPECT_TRUE(statement_time_pinned());
    throw std::runtime_error("statement failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(statement_time_pinned());
}

}  // namespace
}  // namespace morvel::sql
