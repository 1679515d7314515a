// Test helpers that run a check in a forked child process: with its address space capped, so
// that an allocation sized from a lying length fails the check instead of slowing the machine,
// and with a deadline, so that a hang fails the check instead of stopping the test run; and a
// child killed with SIGKILL part-way through its work, for crash tests.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace morvel::testutil {

// The sanitizer runtimes reserve terabytes of shadow memory, so no address-space cap can be
// set under them; the checks then run uncapped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kAddressSpaceCapAvailable = false;
#else
inline constexpr bool kAddressSpaceCapAvailable = true;
#endif

struct ChildLimits {
  size_t memory_headroom = 0;  // address space allowed beyond the child's size at start; 0 = none
  unsigned deadline_seconds = 0;  // CPU and wall-clock bound, 0 = none
};

// Runs `check` in a forked child under `limits`. Returns "ok" when it returned true, otherwise
// what went wrong (false, an exception, a signal, the deadline). Call it while the test
// process runs no other threads.
inline std::string run_in_child(const ChildLimits& limits, const std::function<bool()>& check) {
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    if (limits.memory_headroom != 0 && kAddressSpaceCapAvailable) {
      long pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                   limits.memory_headroom;
      rlimit limit{cap, cap};
      setrlimit(RLIMIT_AS, &limit);
    }
    // A hang (a deadlock sleeps, it does not burn CPU) ends with SIGALRM.
    if (limits.deadline_seconds != 0) alarm(limits.deadline_seconds);
    int code = 3;
    try {
      code = check() ? 0 : 1;
    } catch (const std::bad_alloc&) {
      code = 2;
    } catch (...) {
      code = 3;
    }
    _exit(code);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "waitpid failed";
  }
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status) == SIGALRM ? "deadline passed"
                                       : "ended by signal " + std::to_string(WTERMSIG(status));
  }
  switch (WEXITSTATUS(status)) {
    case 0:
      return "ok";
    case 1:
      return "check failed";
    case 2:
      return "out of memory";
    default:
      return "exception";
  }
}

// Forks a child that runs `work(ready)`: `work` calls `ready()` once it has reached the point
// from which on it may be killed, and never returns (it may _exit on a failure of its own). The
// parent waits for that, then for `delay`, kills the child with SIGKILL and reaps it. Returns
// "ok" when the child was ready and ended by the kill, otherwise what went wrong. Call it while
// the test process runs no other threads.
inline std::string kill_9_when_ready(
    std::chrono::milliseconds delay,
    const std::function<void(const std::function<void()>& ready)>& work) {
  int ready_pipe[2];
  if (pipe(ready_pipe) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(ready_pipe[0]);
    work([&] {
      if (::write(ready_pipe[1], "r", 1) != 1) _exit(3);
    });
    _exit(4);
  }
  close(ready_pipe[1]);
  char byte = 0;
  const bool ready = ::read(ready_pipe[0], &byte, 1) == 1;
  close(ready_pipe[0]);
  if (ready) std::this_thread::sleep_for(delay);
  if (kill(pid, SIGKILL) != 0) return "kill failed";
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "waitpid failed";
  }
  if (!ready) return "child ended before it was ready";
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return "child ended by itself";
  return "ok";
}

}  // namespace morvel::testutil
