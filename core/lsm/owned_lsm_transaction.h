// OwnedLsmTransaction: the owned transaction over the LSM store. It reads at a snapshot
// sequence, keeps its writes and savepoints in its state record, and opens streaming scans
// that merge its own writes with the memtables and tables step by step, without building the
// result in memory. An open scan holds an entry of the store's snapshot gate, so writers of
// the store wait until it ends (a writer on the scan's own thread is refused instead).
#pragma once

#include <memory>

#include "core/kv/owned_transaction.h"

namespace morvel::lsm {

class LsmKv;

// Begins an owned transaction on `store`: txn id from the store's counter, snapshot from its
// sequence counter. Never fails.
std::unique_ptr<OwnedTransaction> begin_owned_lsm_transaction(std::shared_ptr<LsmKv> store,
                                                              TxnMode mode);

}  // namespace morvel::lsm
