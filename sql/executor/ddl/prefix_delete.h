// Clearing a key range inside a transaction: a table's rows or row-id counter, an index's
// entries.
#pragma once

#include <cstddef>
#include <vector>

#include "common/bytes.h"
#include "core/kv/kv_store.h"
#include "sql/errors/storage_error.h"
#include "sql/storage/range_changes.h"

namespace morvel::sql {

inline constexpr size_t kPrefixDeleteBatch = 512;

// Deletes every key starting with `prefix` as `txn` sees it, as one range deletion of the
// transaction (the store hides the keys at once and removes them at commit, without visiting
// them one by one here). A prefix of 0xFF bytes only, which has no exclusive end, goes in passes
// of at most 512 keys from fresh scans. A failed scan or delete is returned as a StorageError.
// `changes`, when given, must hear of the keys removed, so that the rows and index entries reach
// the transaction's range-change record: in the plain in-memory transaction a table's or an
// index's whole prefix is noted as one deleted group (SqlDataSnapshot::note_deleted_group) and
// deleted as a range, with no read recorded (its commit checks every key of the range that the
// snapshot held); elsewhere one scan notes every key with its value, and each is deleted.
StorageResult<void> delete_keys_with_prefix(KvTransaction& txn, ByteView prefix,
                                            SqlDataSnapshot* changes = nullptr);

}  // namespace morvel::sql
