// CommitLedger: which commits changed each table's rows or its catalog entry (indexes, shape,
// existence), numbered in commit order. The key-value store checks only the keys a transaction
// read or wrote, so a transaction whose rows an index build never saw, or a build that never saw
// a transaction's rows, would both commit and leave the index short. A transaction holds a stamp
// from before its snapshot and its commit is refused when a commit after the stamp changed the
// catalog entry of a table it wrote, or the rows of a table whose entry it changes.
// The ledger keeps what the open stamps can still ask about: a mark no later than the oldest
// held stamp answers "no" to every one of them, as no mark at all does, so it goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace morvel::sql {

class CommitLedger {
 public:
  // A stamp taken before a transaction's snapshot (every commit numbered up to it is in the
  // snapshot), whose marks the ledger keeps until the hold ends. The ledger outlives it.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept
        : ledger_(std::exchange(other.ledger_, nullptr)), stamp_(other.stamp_) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        ledger_ = std::exchange(other.ledger_, nullptr);
        stamp_ = other.stamp_;
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    uint64_t stamp() const { return stamp_; }
    // Ends the hold (the stamp itself stays readable); a second release does nothing.
    void release() {
      if (ledger_ != nullptr) std::exchange(ledger_, nullptr)->let_go(stamp_);
    }

   private:
    friend class CommitLedger;
    Hold(CommitLedger* ledger, uint64_t stamp) : ledger_(ledger), stamp_(stamp) {}
    CommitLedger* ledger_ = nullptr;
    uint64_t stamp_ = 0;
  };

  Hold hold();

  // Whether a committed index was created by a commit after `stamp` (never for an index
  // created before the ledger began). `stamp` is a held one.
  bool index_created_after(uint32_t index_id, uint64_t stamp) const;
  // Whether any index was created after `stamp`; a load, no lock.
  bool any_index_created_after(uint64_t stamp) const {
    return newest_index_.load(std::memory_order_acquire) > stamp;
  }

  // Whether the commit of a transaction holding `stamp`, which writes rows of the tables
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

  // The marks kept (tables and created indexes).
  size_t entry_count() const;

 private:
  struct Marks {
    uint64_t rows = 0;
    uint64_t entry = 0;
  };
  // The ledger walks its marks to drop what no held stamp needs once it keeps at least this
  // many and half as many commits were numbered since its last walk, so each commit's share of
  // the walks stays constant: after a commit, and when the oldest hold ends.
  static constexpr size_t kLeastWalked = 64;

  void let_go(uint64_t stamp);
  void drop_unneeded_now_and_then();

  mutable std::mutex mutex_;
  std::atomic<uint64_t> last_{0};
  std::atomic<uint64_t> newest_index_{0};
  std::unordered_map<uint32_t, Marks> tables_;
  std::unordered_map<uint32_t, uint64_t> created_;
  // The held stamps with their counts, ascending (a hold takes the newest number).
  std::vector<std::pair<uint64_t, uint64_t>> held_;
  uint64_t numbered_since_walk_ = 0;
};

}  // namespace morvel::sql
