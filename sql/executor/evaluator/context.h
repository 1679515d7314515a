// The statement clock's pin and unpin: the dispatchers pin one time per statement on their
// thread, so every evaluation of the statement (current_statement_time in common/calendar.h)
// sees one instant, and nested statements (EXPLAIN ANALYZE's inner run) see the outer one.
#pragma once

#include <chrono>
#include <cstdint>

namespace morvel::sql {

// Pushes the wall clock's time when this thread has nothing pinned and returns true; otherwise
// leaves the pinned time in place and returns false. Never fails; thread-local.
bool pin_statement_time();
// Pops the pinned time when `pinned` (the matching pin_statement_time's result) is true; false
// does nothing, so a nested statement leaves the outer one's time in place.
void unpin_statement_time(bool pinned);

// Microseconds since 1970-01-01 00:00:00 UTC of a wall-clock reading: the distance's magnitude
// truncated to whole microseconds, negated before 1970 (one 100 ns tick before gives 0).
int64_t statement_micros_of(std::chrono::system_clock::time_point t);

// Pins on construction and unpins on destruction, also when the statement unwinds.
class StatementClockPin {
 public:
  StatementClockPin() : pinned_(pin_statement_time()) {}
  ~StatementClockPin() { unpin_statement_time(pinned_); }
  StatementClockPin(const StatementClockPin&) = delete;
  StatementClockPin& operator=(const StatementClockPin&) = delete;

 private:
  bool pinned_;
};

}  // namespace morvel::sql
