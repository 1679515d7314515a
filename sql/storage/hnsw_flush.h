// Writing one HNSW index's staged changes into a key-value transaction, so that they commit or
// roll back with the rows that caused them. Inserts and vector replacements rewrite the whole
// index; when the only changes are nodes marked deleted, only those node records are written
// again (the key entries and the metadata, whose checksum covers every node, always are).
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
