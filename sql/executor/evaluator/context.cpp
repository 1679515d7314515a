#include "sql/executor/evaluator/context.h"

#include "common/calendar.h"

namespace morvel::sql {

int64_t statement_micros_of(std::chrono::system_clock::time_point t) {
  // duration_cast truncates toward zero, which is the magnitude rule for both signs.
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

bool pin_statement_time() {
  if (statement_time_pinned()) return false;
  push_statement_time(statement_micros_of(std::chrono::system_clock::now()));
  return true;
}

void unpin_statement_time(bool pinned) {
  if (pinned) pop_statement_time();
}

}  // namespace morvel::sql
