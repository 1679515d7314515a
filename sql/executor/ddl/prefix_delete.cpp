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

// The plain LSM transaction's form of the noting deletion: one streamed scan notes each pair as
// it comes and keeps only the keys, in one buffer, instead of a collected copy of every pair;
// the keys are deleted once the scan has ended well, so that a failed read deletes nothing, as
// the collected scan's failure does.
StorageResult<void> note_and_delete_streamed(KvTransaction& txn, ByteView start, ByteView end,
                                             SqlDataSnapshot& changes) {
  Bytes bytes;
  std::vector<size_t> ends;
  {
    auto scan = MORVEL_TRY(txn.scan_range_streaming(start, end));
    for (;;) {
      const auto run = scan.next_views();
      if (run.empty()) break;
      for (const auto& [key, value] : run) {
        if (auto noted = changes.note_before(key, value); !noted) {
          return unexpected(StorageError(std::move(noted).error()));
        }
        bytes.insert(bytes.end(), key.begin(), key.end());
        ends.push_back(bytes.size());
      }
    }
    MORVEL_TRY_VOID(scan.status());
  }
  size_t at = 0;
  for (const size_t to : ends) {
    MORVEL_TRY_VOID(txn.delete_key_view(ByteView(bytes).subspan(at, to - at)));
    at = to;
  }
  return {};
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
  if (txn.as_memory() != nullptr && SqlDataSnapshot::is_key_group(prefix)) {
    // A table's rows or an index's entries: the record reads them from the store's snapshot
    // when it is written, so nothing is scanned or copied here, and no key joins the reads
    // (the commit checks every key of a deleted range that the snapshot held).
    MORVEL_TRY_VOID(txn.delete_range(prefix, end));
    changes->note_deleted_group(prefix);
    return {};
  }
  // The tracker keeps each key's value before the deletion: one scan hands them over, and each
  // key it found is deleted.
  const auto note = [&](ByteView key, ByteView value) -> StorageResult<void> {
    if (auto noted = changes->note_before(key, value); !noted) {
      return unexpected(StorageError(std::move(noted).error()));
    }
    return {};
  };
  if (txn.as_engine() != nullptr) return note_and_delete_streamed(txn, prefix, end, *changes);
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
