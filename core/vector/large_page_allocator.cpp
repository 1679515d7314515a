/*
 * Rounds each request up to whole 2 MiB pages from the C heap and hints at huge pages;
 * free_large_pages must release what allocate_large_pages returned.
 */
#include "core/vector/large_page_allocator.h"

#include <sys/mman.h>

#include <cstdlib>

namespace morvel {

void* allocate_large_pages(size_t bytes) {
  const size_t rounded = (bytes + kLargePageBytes - 1) / kLargePageBytes * kLargePageBytes;
  void* p = std::aligned_alloc(kLargePageBytes, rounded);
  if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  (void)madvise(p, rounded, MADV_HUGEPAGE);
#endif
  return p;
}

void free_large_pages(void* p) { std::free(p); }

}  // namespace morvel
