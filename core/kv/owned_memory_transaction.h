// OwnedMemoryTransaction: the owned transaction over a MemoryKv. It reads at the commit
// version of its begin, keeps writes and savepoints in its state record, opens streaming scan
// cursors that merge its writes over committed data, and commits first-committer-wins.
#pragma once

#include <memory>

#include "core/kv/memory_kv.h"
#include "core/kv/owned_transaction.h"

namespace morvel {

// Begins an owned transaction on `store` (txn id from the store's counter, snapshot = current
// commit version). Never fails.
std::unique_ptr<OwnedTransaction> begin_owned_memory_transaction(std::shared_ptr<MemoryKv> store,
                                                                 TxnMode mode);

}  // namespace morvel
