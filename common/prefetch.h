// A cache-line prefetch the compiler keeps. g++ 12 drops a __builtin_prefetch whose address
// comes out of a branch (a row's start taken from one of two layouts), so a probe that meant to
// start loading its build row before reading it waited on the load instead.
#pragma once

namespace morvel {

// Starts loading the cache line holding `p` (a hint: never faults, whatever `p` is).
inline void prefetch_line(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 (%0)" : : "r"(p));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace morvel
