/*
 * Draws each thread's number from an atomic counter on its first call, then returns the cached
 * copy.
 */
#include "common/thread_identity.h"

#include <atomic>

namespace morvel {
namespace {
std::atomic<uint64_t> next_thread_identity{1};
}  // namespace

uint64_t current_thread_identity() {
  // Relaxed order suffices, as uniqueness needs only the atomic increment.
  thread_local const uint64_t identity =
      next_thread_identity.fetch_add(1, std::memory_order_relaxed);
  return identity;
}

}  // namespace morvel
