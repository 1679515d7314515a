// OwnedMemoryTransaction: the owned transaction over a MemoryKv. It reads at the commit
// version of its begin, keeps writes and savepoints in its state record, opens streaming scan
// cursors that merge its writes over committed data in bounded batches, and commits
// first-committer-wins.
#pragma once

#include <memory>
#include <optional>

#include "core/kv/kv_scan_iterator.h"
#include "core/kv/memory_kv.h"
#include "core/kv/owned_transaction.h"

namespace morvel {

// Begins an owned transaction on `store` (txn id from the store's counter, snapshot = current
// commit version). Never fails.
std::unique_ptr<OwnedTransaction> begin_owned_memory_transaction(std::shared_ptr<MemoryKv> store,
                                                                 TxnMode mode);

// The store of `txn` when it is an owned in-memory transaction, else null.
std::shared_ptr<MemoryKv> owned_memory_store(OwnedTransaction& txn);

// The plain scan of `txn` over `bounds` when it is an owned in-memory transaction (else none):
// read in bounded batches, showing the transaction's view as it stood at the call however the
// store and the transaction change later. TxnClosed when the transaction has finished or has a
// cursor open. The transaction stays idle meanwhile; the iterator may outlive its end.
std::optional<CoreResult<KvScanIterator>> open_owned_memory_batches(OwnedTransaction& txn,
                                                                    ScanBounds bounds);

}  // namespace morvel
