// An allocator for the graph's big arrays (node blocks, norms): a buffer of 2 MiB or more is
// aligned to 2 MiB and offered to the kernel for transparent huge pages, so a search's random
// walk over a large index costs one TLB entry per 2 MiB instead of one per 4 KiB. Smaller
// buffers come from the ordinary heap. Only the placement differs: the bytes are the same.
#pragma once

#include <cstddef>
#include <new>

namespace morvel {

// Allocates `bytes` (≥ kLargePageBytes) rounded up to whole large pages and advises the kernel
// to back them with huge pages (advice only: without it the memory is ordinary). Throws
// std::bad_alloc when the heap is exhausted.
void* allocate_large_pages(size_t bytes);
void free_large_pages(void* p);

inline constexpr size_t kLargePageBytes = size_t(2) << 20;

template <class T>
struct LargePageAllocator {
  using value_type = T;

  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n * sizeof(T) < kLargePageBytes) {
      return static_cast<T*>(
          ::operator new(n * sizeof(T), std::align_val_t(alignof(T) < 64 ? 64 : alignof(T))));
    }
    return static_cast<T*>(allocate_large_pages(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kLargePageBytes) {
      ::operator delete(p, std::align_val_t(alignof(T) < 64 ? 64 : alignof(T)));
    } else {
      free_large_pages(p);
    }
  }
  template <class U>
  bool operator==(const LargePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace morvel
