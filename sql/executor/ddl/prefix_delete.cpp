#include "sql/executor/ddl/prefix_delete.h"

#include <optional>

namespace morvel::sql {
namespace {

// Up to kPrefixDeleteBatch keys under `prefix` after `after` (from the first when absent), with
// the scan closed before returning. The prefix has no exclusive end, so the scan covers it whole
// and passes over what is before the resume point.
StorageResult<std::vector<Bytes>> collect_prefix_batch(KvTransaction& txn, ByteView prefix,
                                                       const std::optional<Bytes>& after) {
  std::vector<Bytes> keys;
  // The smallest key above `after` is `after` followed by a zero byte.
  Bytes start;
  if (after) {
    start = *after;
    start.push_back(0);
  }
  auto scan = MORVEL_TRY(txn.scan_prefix(prefix));
  while (keys.size() < kPrefixDeleteBatch) {
    auto pair = scan.next();
    if (!pair) break;
    if (after && compare_bytes(pair->first, start) < 0) continue;
    keys.push_back(std::move(pair->first));
  }
  return keys;
}

// A prefix of 0xFF bytes only has no exclusive end: passes of at most kPrefixDeleteBatch keys,
// each from a fresh scan resuming after the last key deleted.
StorageResult<void> delete_unbounded_prefix(KvTransaction& txn, ByteView prefix,
                                            SqlDataSnapshot* changes) {
  std::optional<Bytes> after;
  for (;;) {
    std::vector<Bytes> keys = MORVEL_TRY(collect_prefix_batch(txn, prefix, after));
    if (keys.empty()) return {};
    after = keys.back();
    for (Bytes& key : keys) {
      if (changes) {
        if (auto noted = changes->note_write(txn, key); !noted) {
          return unexpected(StorageError(std::move(noted).error()));
        }
      }
      MORVEL_TRY_VOID(txn.delete_key(std::move(key)));
    }
  }
}

}  // namespace

StorageResult<void> delete_keys_with_prefix(KvTransaction& txn, ByteView prefix,
                                            SqlDataSnapshot* changes) {
  const Bytes end = prefix_successor(prefix);
  if (end.empty()) return delete_unbounded_prefix(txn, prefix, changes);
  if (!changes) {
    MORVEL_TRY_VOID(txn.delete_range(prefix, end));
    return {};
  }
  // The tracker keeps each key's value before the deletion: one scan hands them over.
  // A range deletion reads and deletes as that scan and a delete of each key it found do. Only
  // the plain in-memory transaction deletes a range without visiting its keys, once the scan
  // is closed (it writes nothing meanwhile, so the pairs go to the tracker as they come); the
  // others would collect the range a second time, so they delete the keys the scan found.
  const auto note = [&](ByteView key, ByteView value) -> StorageResult<void> {
    if (auto noted = changes->note_before(key, value); !noted) {
      return unexpected(StorageError(std::move(noted).error()));
    }
    return {};
  };
  if (txn.as_memory() != nullptr) {
    {
      // The notes copy what they keep, so the pairs are read in place.
      auto scan = MORVEL_TRY(txn.scan_range_streaming(prefix, end));
      while (const auto pair = scan.next_view()) MORVEL_TRY_VOID(note(pair->first, pair->second));
      MORVEL_TRY_VOID(scan.status());
    }
    MORVEL_TRY_VOID(txn.delete_range(prefix, end));
    return {};
  }
  std::vector<KvPair> seen;
  {
    auto scan = MORVEL_TRY(txn.scan_range(prefix, end));
    while (auto pair = scan.next()) seen.push_back(std::move(*pair));
  }
  for (auto& [key, value] : seen) {
    MORVEL_TRY_VOID(note(key, value));
    MORVEL_TRY_VOID(txn.delete_key(std::move(key)));
  }
  return {};
}

}  // namespace morvel::sql
