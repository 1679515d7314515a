// MemoryTxnState: the fields of a MemoryTransaction, shared with its scan iterators. Internal to
// core/kv.
#pragma once

#include <cstdint>
#include <memory>

#include "core/kv/memory_charge.h"
#include "core/kv/memory_kv.h"
#include "core/kv/txn_types.h"

namespace morvel {

// The transaction's fields, shared with its open scan iterators so that they never outlive
// what they refer to. Used by one thread at a time (no lock).
struct MemoryTxnState {
  std::shared_ptr<MemoryKv> store;
  uint64_t txn_id = 0;
  SnapshotLease snapshot;  // snapshot_version = snapshot.version()
  // The write set's charge on the store's memory account; given back when the set is cleared
  // (declared first: at destruction too, after the set is freed).
  MemoryCharge charge;
  WriteSet write_set;
  // Ranges deleted whole; the write set wins over them (see delete_range).
  DeletedRanges deleted_ranges;
  ReadSet read_set = make_read_set();
  TxnMode mode = TxnMode::ReadOnly;
  uint8_t finished = 0;  // 0 active, 1 committed, 2 rolled back
  uint32_t open_scans = 0;
  // A scan passed over a key changed after the snapshot: the view it reported may miss a key
  // that existed at the snapshot, so commit must fail.
  bool stale_read = false;
};

}  // namespace morvel
