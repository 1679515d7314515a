// CommitLedger: which commits changed each table's rows or its catalog entry (indexes, shape,
// existence), numbered in commit order. The key-value store checks only the keys a transaction
// read or wrote, so a transaction whose rows an index build never saw, or a build that never saw
// a transaction's rows, would both commit and leave the index short. A transaction takes a stamp
// before its snapshot and its commit is refused when a commit after the stamp changed the
// catalog entry of a table it wrote, or the rows of a table whose entry it changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>

namespace morvel::sql {

class CommitLedger {
 public:
  // Taken before a transaction's snapshot: every commit numbered up to it is in the snapshot.
  uint64_t stamp() const { return last_.load(std::memory_order_acquire); }

  // Whether a committed index was created by a commit after `stamp` (never for an index
  // created before the ledger began).
  bool index_created_after(uint32_t index_id, uint64_t stamp) const;
  // Whether any index was created after `stamp`; a load, no lock.
  bool any_index_created_after(uint64_t stamp) const {
    return newest_index_.load(std::memory_order_acquire) > stamp;
  }

  // Whether the commit of a transaction stamped `stamp`, which writes rows of the tables
  // `rows_of` and changes the catalog entries of the tables `entries_of` (table ids), meets a
  // commit numbered after the stamp: one that changed the entry of a table in `rows_of`, or
  // the rows or the entry of a table in `entries_of`.
  bool meets_later_commit(uint64_t stamp, std::span<const uint32_t> rows_of,
                          std::span<const uint32_t> entries_of) const;

  // Numbers a commit that took effect, after its key-value commit and before it lets the
  // catalog go, so that no stamp counts it before its data is there. A commit that changes the
  // catalog or checks against it holds the catalog for writing; one that holds it for reading
  // only writes rows. `created` are the ids of the indexes it created.
  void record(std::span<const uint32_t> rows_of, std::span<const uint32_t> entries_of,
              std::span<const uint32_t> created);

 private:
  struct Marks {
    uint64_t rows = 0;
    uint64_t entry = 0;
  };
  mutable std::mutex mutex_;
  std::atomic<uint64_t> last_{0};
  std::atomic<uint64_t> newest_index_{0};
  std::unordered_map<uint32_t, Marks> tables_;
  std::unordered_map<uint32_t, uint64_t> created_;
};

}  // namespace morvel::sql
