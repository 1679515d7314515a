// What the benchmarks share whatever they measure: a failure exit, wall-clock timers (one run,
// the best of several, ours and the peer's in turn), the peak memory of a forked run, and
// SQLite's status check and row loading for the benchmarks that run it as the peer.
#pragma once

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

namespace morvel::bench {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return seconds_since(start);
}

// The fastest of `reps` runs.
template <class F>
double best_seconds(int reps, F&& run) {
  double best = 1e300;
  for (int i = 0; i < reps; ++i) best = std::min(best, seconds_of(run));
  return best;
}

// The best times of `ours` and `peer` over `rounds`, run in turn so that a slow spell of the
// shared machine falls on both.
inline std::pair<double, double> best_seconds_in_turn(const std::function<void()>& ours,
                                                      const std::function<void()>& peer,
                                                      int rounds = 5) {
  std::pair<double, double> best{1e30, 1e30};
  for (int round = 0; round < rounds; ++round) {
    best.first = std::min(best.first, seconds_of(ours));
    best.second = std::min(best.second, seconds_of(peer));
  }
  return best;
}

// The peak resident kilobytes of a forked child that runs `run` (or nothing): what the parent
// holds is shared with it, so the difference of two children is what `run` itself held.
inline long child_peak_kb(const std::function<void()>& run) {
  const pid_t pid = fork();
  if (pid == 0) {
    run();
    _exit(0);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("memory child failed");
  }
  return usage.ru_maxrss;
}

inline void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    fail(std::string("sqlite ") + what + ": " + sqlite3_errmsg(db));
  }
}

// Rows 0 .. rows-1 through one prepared `insert_sql`, each bound by `bind(statement, i)`.
inline void sqlite_insert_rows(sqlite3* db, const char* insert_sql, int64_t rows,
                               const std::function<void(sqlite3_stmt*, int64_t)>& bind) {
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(db, insert_sql, -1, &ins, nullptr), db, "prep");
  for (int64_t i = 0; i < rows; ++i) {
    bind(ins, i);
    check(sqlite3_step(ins), db, "insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
}

}  // namespace morvel::bench
