// Room for the large arrays of the operators' hash tables and row lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace morvel::sql {

// Reserves room for `count` elements of `v` (nothing when it has that room). An array of a few
// MiB or more asks for huge pages before its first touch: the probes of a large hash table are
// bound by address-translation misses, which huge pages make 512 times rarer, as they do the
// first-touch page faults of a fresh array. Advice only: without huge pages nothing changes.
template <class T>
void reserve_large(std::vector<T>& v, size_t count) {
  if (v.capacity() >= count) return;
  v.reserve(count);
#if defined(__linux__)
  constexpr size_t kHuge = size_t{2} << 20;
  if (count * sizeof(T) < 2 * kHuge) return;
  const auto begin = reinterpret_cast<uintptr_t>(v.data());
  const uintptr_t from = (begin + kHuge - 1) & ~uintptr_t{kHuge - 1};
  const uintptr_t to = (begin + count * sizeof(T)) & ~uintptr_t{kHuge - 1};
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

// `count` copies of `value` in a fresh array reserved as reserve_large does.
template <class T>
std::vector<T> large_filled(size_t count, const T& value) {
  std::vector<T> v;
  reserve_large(v, count);
  v.assign(count, value);
  return v;
}

}  // namespace morvel::sql
