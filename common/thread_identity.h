// Thread identities for the thread-mode check: one process-wide counter hands each thread a
// number the first time it asks, cached in a thread_local. Unlike an OS thread id, a number is
// never handed out again, so a database restricted to a thread that has ended stays refused to
// every later thread.
#pragma once

#include <cstdint>

namespace morvel {

// The calling thread's identity, 1 or more, the same on every call from one thread and never
// shared with another thread of the process. Thread-safe; needs no interpreter lock.
uint64_t current_thread_identity();

}  // namespace morvel
