// Freeing the blocks of many committed entries off the path of the commit that removed them.
// A table's or an index's worth of blocks takes the allocator about as long as everything
// else the commit does; once out of the map nothing reads them, and the memory account has
// already left them out, so the commit hands them to a freeing thread and returns.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/kv/committed_map.h"

namespace morvel {

// Batches smaller than this are freed at once on the calling thread.
inline constexpr size_t kFreeEntriesLater = 16384;

// Frees `entries` (blocks detached from a CommittedMap): at once when the batch is small or no
// freeing thread can be had, else on a freeing thread shared by the process, started at first
// use. Never throws.
void free_entries_later(std::vector<CommittedEntry*> entries) noexcept;
// As above, copying a large batch for the freeing thread.
void free_entries_later(std::span<CommittedEntry* const> entries) noexcept;

// Waits until every batch handed over so far has been freed (for tests and measurements).
void wait_for_freed_entries();

}  // namespace morvel
