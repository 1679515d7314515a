// MemoryReadView: a few reads of an in-memory store's newest committed state under one hold of
// its committed read lock. No commit lands while it is held, so the reads agree with each other
// as a snapshot's would, without a transaction's id, snapshot lease or read set: the cheap road
// of a read-only point lookup.
#pragma once

#include <optional>

#include "common/bytes.h"
#include "core/kv/memory_kv.h"

namespace morvel {

// Holds the read lock from construction to destruction: commits of the store wait meanwhile, so
// keep it for a few searches only, and take no other lock of the store while holding it. Views
// it gives are valid while it lives. A poisoned lock throws, as the store's transactions do. One
// thread.
class MemoryReadView {
 public:
  explicit MemoryReadView(MemoryKv& kv) : data_(kv.committed().read_or_throw()) {}

  // The first key in [start, end) that holds a value; none when there is none or start >= end.
  std::optional<ByteView> first_key(ByteView start, ByteView end) const;
  // The value of `key`; none when absent or deleted.
  std::optional<ByteView> get(ByteView key) const;

 private:
  CommittedLock::ReadGuard data_;
};

}  // namespace morvel
