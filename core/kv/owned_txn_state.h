// The state record of an owned transaction (both engines use it) and the rules that are the
// same for both: the refusal checks and the savepoint stack.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/core_error.h"
#include "core/kv/owned_transaction.h"
#include "core/kv/txn_types.h"

namespace morvel {

// Guarded by the owning transaction's state lock.
struct OwnedTxnState {
  std::vector<std::pair<SavepointId, WriteSet>> savepoints;  // oldest first
  ReadSet read_set = make_read_set();
  uint64_t txn_id = 0;
  uint64_t snapshot_seq = 0;
  WriteSet write_set;
  SavepointId next_savepoint_id = 1;
  TxnMode mode = TxnMode::ReadOnly;
  bool cursor_open = false;
  uint8_t finished = 0;  // 0 active, 1 commit started, 2 rolled back
  // A read passed over a key changed after the snapshot (the engine keeps only the newest
  // version), so what it reported may miss a key that existed at the snapshot.
  bool stale_read = false;
};

// TxnClosed when finished; for put/delete then TxnReadOnly, then TxnClosed with a cursor open.
CoreResult<void> check_writable(const OwnedTxnState& s);
// TxnClosed when finished or a cursor is open (savepoints, scans, commit, rollback).
CoreResult<void> check_idle(const OwnedTxnState& s);

// Savepoint rules; the caller has made check_idle first.
CoreResult<SavepointId> push_savepoint(OwnedTxnState& s);
CoreResult<void> rollback_to_savepoint(OwnedTxnState& s, SavepointId id);
CoreResult<void> release_savepoint(OwnedTxnState& s, SavepointId id);

}  // namespace morvel
