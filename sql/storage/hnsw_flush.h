// Writing one HNSW index's staged changes into a key-value transaction, so that they commit or
// roll back with the rows that caused them. When the index knows the stored image of the entries
// the transaction sees, only the changed node records, the new keys' entries and the metadata are
// written (the checksum updated from the image); otherwise the whole index is rewritten. Either
// way the stored entries come out the same.
#pragma once

#include "core/core_error.h"
#include "core/kv/kv_store.h"
#include "core/vector/hnsw_index.h"
#include "core/vector/hnsw_txn_state.h"

namespace morvel::sql {

// On success the stored entries equal the in-memory graph and `staging` is reset; on failure
// `staging` is left as it was (what was written stays in `txn` for the caller to roll back).
// Holds the index's lock shared throughout, so searches go on beside it.
CoreResult<void> flush_hnsw_index(const HnswIndex& index, KvTransaction& txn,
                                  HnswTxnState& staging);

}  // namespace morvel::sql
