// The core tests' replacement of the global allocation functions: a count of the calling
// thread's allocations, for code that must take no memory, and an armed failure, for code that
// must stay whole when an allocation throws. One definition serves the whole test binary.
#pragma once

namespace morvel::kvtest {

// Allocations through operator new made on the calling thread so far.
long thread_allocations();

// Arms the calling thread's allocation that `n` more come before (0: the next one) to throw
// std::bad_alloc; a negative `n` disarms.
void fail_allocation_in(long n);

// Runs `before` (null: nothing) on the calling thread when its armed failure comes, before it
// throws; the failure is disarmed by then, so `before` may allocate.
void before_failed_allocation(void (*before)());

// How many allocations are left before the armed failure; negative once it has thrown or when
// none is armed.
long allocations_before_failure();

}  // namespace morvel::kvtest
