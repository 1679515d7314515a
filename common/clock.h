// Monotonic and wall clocks. Monotonic time measures durations and time-outs; wall time is
// what gets stored and shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace morvel {

using MonoClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

inline MonoClock::time_point mono_now() { return MonoClock::now(); }
// Where a component reads monotonic time: mono_now unless a test hands in a clock it advances.
using MonoNowFn = std::function<MonoClock::time_point()>;
// Microseconds since 1970-01-01 00:00:00 UTC.
inline int64_t wall_now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(WallClock::now().time_since_epoch())
      .count();
}
inline int64_t wall_now_millis() { return wall_now_micros() / 1000; }

}  // namespace morvel
