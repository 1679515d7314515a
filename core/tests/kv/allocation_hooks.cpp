/*
 * Replaces the global new and delete for the whole binary, routing each form of new through one
 * function that counts, may fail on request, and otherwise calls malloc. The state is per thread,
 * so other threads neither disturb a count nor meet an armed failure.
 */
#include "core/tests/kv/allocation_hooks.h"

#include <cstdlib>
#include <new>

namespace {

thread_local long g_hook_allocations = 0;
thread_local long g_hook_fail_in = -1;
thread_local void (*g_hook_before_failure)() = nullptr;

void* hooked_allocation(size_t n) {
  ++g_hook_allocations;
  // The decrement happens even on the failing call: armed with 2, two allocations pass, the third
  // sees 0 and throws, leaving -1, which is disarmed.
  if (g_hook_fail_in >= 0 && g_hook_fail_in-- == 0) {
    if (g_hook_before_failure) g_hook_before_failure();
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like exhaustion, so one byte is asked for.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace morvel::kvtest {

long thread_allocations() { return g_hook_allocations; }
void fail_allocation_in(long n) { g_hook_fail_in = n < 0 ? -1 : n; }
void before_failed_allocation(void (*before)()) { g_hook_before_failure = before; }
long allocations_before_failure() { return g_hook_fail_in; }

}  // namespace morvel::kvtest

// Every form pairs malloc with free, so a sanitizer sees matched calls.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) { return hooked_allocation(n); }
void* operator new[](size_t n) { return hooked_allocation(n); }
// An armed failure reaches nothrow callers as null, as they expect.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return hooked_allocation(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
