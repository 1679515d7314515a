// MemoryKv: the engine of a database opened in memory. Committed data lives in one B-tree map;
// transactions (plain MemoryTransaction and OwnedMemoryTransaction) buffer writes and are
// validated at commit against per-key versions. An optional memory limit bounds the stored
// key+value bytes at commit, and the memory account (the data as held, with its per-entry
// overheads, and open transactions' write sets) at every write. Nothing is written to disk.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/any_thread_shared_mutex.h"
#include "common/poison_lock.h"
#include "core/core_error.h"
#include "core/kv/committed_map.h"
#include "core/kv/counter_allocator.h"
#include "core/kv/owned_transaction.h"
#include "core/kv/snapshot_gate.h"
#include "core/kv/txn_types.h"

namespace morvel {

// A deletion trace: the version of the deletion and the key of its value-less entry in the map.
using DeletionTrace = std::pair<uint64_t, std::string>;
// A deletion trace as looked up: its version and key, the key not copied.
using TraceKey = std::pair<uint64_t, ByteView>;
// Deletion traces by version, then key; found by TraceKey as well.
struct DeletionTraceOrder {
  using is_transparent = void;
  static ByteView key_of(const std::string& k) { return as_bytes(k); }
  static ByteView key_of(ByteView k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    if (a.first != b.first) return a.first < b.first;
    return compare_bytes(key_of(a.second), key_of(b.second)) < 0;
  }
};
using DeletionTraces = std::set<DeletionTrace, DeletionTraceOrder>;

// Key ranges [begin, end) a transaction deleted whole, begin → end; disjoint, and ranges that
// touch are merged. Own writes made after a range deletion are kept in the write set and win.
using DeletedRanges = std::map<Bytes, Bytes, BytesLess>;

// The end of the deleted range holding `key`, or null.
const Bytes* deleted_range_end(const DeletedRanges& ranges, ByteView key);
// Adds [begin, end) (begin < end), merging it with the ranges it overlaps or touches.
void add_deleted_range(DeletedRanges& ranges, Bytes begin, Bytes end);

// What a committed entry is expected to take beyond its key and value bytes before it is in the
// map: its block (CommittedMap::kEntryOverhead) and its share of a leaf three quarters full. A
// commit's check adds it for each new entry; once applied, the account counts the map's own
// held_overhead, true at any fill of its leaves. A deletion trace also takes a node of the
// trace set besides its key copy.
inline constexpr uint64_t kCommittedEntryOverhead =
    CommittedMap::kEntryOverhead + CommittedMap::kLeafOverhead / (CommittedLeaf::kCapacity * 3 / 4);
inline constexpr uint64_t kDeletionTraceOverhead = 80;
// How far the memory account may pass the memory limit before writes are refused. A store's
// per-entry bookkeeping alone passes a limit of a few hundred bytes, which the commit's count of
// data bytes is held to exactly; past this allowance the account refuses writes, so that a load
// fails while the process holds at most about limit + allowance for the store.
inline constexpr uint64_t kMemoryAccountAllowance = uint64_t{16} << 20;

// Everything behind the committed lock.
struct CommittedData {
  CommittedMap map;
  // Every value-less entry of `map`, oldest deletion first: pruned from the front once no open
  // snapshot predates them, and dropped at once when a commit gives the key a value again, so
  // a key has at most one trace however often it is deleted.
  DeletionTraces traces;
};

// The committed lock. A plain scan iterator holds its read side for its whole life and may be
// released on another thread, hence a mutex that allows that.
using CommittedLock = RwLock<CommittedData, AnyThreadSharedMutex>;

class MemoryKv;
class QueuedFrees;

// An open streaming scan of an owned transaction, as commits see it. The scan reads in batches
// and holds no lock between them; a commit that is about to write or delete a key the scan has
// yet to reach first saves here what the scan would have read of it: the value it had at the
// scan's snapshot, or its absence (and whether the scan should then report a key it could not
// read). The scan thus reads every key as it stood when it began, and commits neither wait for
// it nor fail because of it. `passed` and `saved` are touched only
// under the committed lock: by commits under its write side, by the scan (their only reader)
// under its read side.
struct ScanWatch {
  ScanBounds bounds;
  uint64_t snapshot = 0;
  struct Saved {
    std::optional<Bytes> value;  // none: absent for the scan
    bool stale = false;          // absent, though it had a value at the snapshot
  };
  std::optional<Bytes> passed;  // the scan has read every key up to this one
  std::map<Bytes, Saved, BytesLess> saved;

  // True when `key` lies in the part of the range the scan has not read yet.
  bool ahead(ByteView key) const {
    if (compare_bytes(key, bounds.start) < 0 || !bounds.admits(key)) return false;
    return !passed || compare_bytes(key, *passed) > 0;
  }
};

// One open plain scan iterator as the store knows it: the thread that last used it (opened or
// stepped it). The iterator owns the record and registers it for its whole life, so a commit
// can tell whether its own thread holds the committed read lock through such an iterator.
struct OpenScanRecord {
  std::atomic<uintptr_t> holder{0};
};

// Registration of one open transaction's snapshot; releasing lets deletions recorded after it
// be forgotten. Move-only; releases on destruction.
class SnapshotLease {
 public:
  SnapshotLease() = default;
  SnapshotLease(SnapshotLease&& o) noexcept
      : store_(std::exchange(o.store_, nullptr)), version_(o.version_) {}
  SnapshotLease& operator=(SnapshotLease&& o) noexcept;
  ~SnapshotLease() { release(); }
  uint64_t version() const { return version_; }
  void release();

 private:
  friend class MemoryKv;
  SnapshotLease(MemoryKv* store, uint64_t v) : store_(store), version_(v) {}
  MemoryKv* store_ = nullptr;  // the holder keeps the store alive through a shared_ptr
  uint64_t version_ = 0;
};

// Shared by every handle, transaction and cursor over it; thread-safe.
// Lock order: snapshot gate, then the committed lock, then the memory-limit lock, the snapshot
// registry or the scan watch registry. A plain scan iterator holds the committed read lock for
// its whole life; owned scans take it once per batch and hold nothing between batches (they
// enter no gate: ScanWatch keeps their view), so commits never wait for them. A poisoned
// committed or limit lock is fatal (PoisonedLockFailure).
class MemoryKv {
 public:
  // An empty store; `memory_limit` absent = no limit. (The store's `new`.)
  static std::shared_ptr<MemoryKv> create(std::optional<uint64_t> memory_limit = std::nullopt);

  MemoryKv(std::optional<uint64_t> memory_limit);
  MemoryKv(const MemoryKv&) = delete;
  MemoryKv& operator=(const MemoryKv&) = delete;

  // Replaces the limit. Current usage is not checked; later commits that add bytes are.
  void set_memory_limit(std::optional<uint64_t> limit);
  std::optional<uint64_t> memory_limit();

  // Sum of key + value lengths over committed entries. Lock-free load.
  uint64_t used_bytes() const { return used_bytes_.load(std::memory_order_acquire); }

  // The memory account, lock-free loads. held: the committed data as held in memory (key and
  // value bytes, deletion traces and their copies, and the per-entry overheads above), as of
  // the last commit. pending: what the write sets of open transactions hold (their arenas),
  // charged by the transactions as they write.
  uint64_t held_bytes() const;
  uint64_t pending_bytes() const { return pending_bytes_.load(std::memory_order_acquire); }
  // queued: what the account charged for entries this store removed and handed to the freeing
  // thread (released_entries.h) that it has not yet freed. The account is held + pending +
  // queued; a write or commit the limit refuses only while entries are queued waits for them
  // to be freed and is checked again.
  uint64_t queued_bytes() const;
  const QueuedFrees& queued_frees() const { return *queued_frees_; }
  uint64_t account_bytes() const;
  // Whether the account may grow by `more`: MemoryLimitExceeded (limit, requested = account +
  // more) when a limit is set and that total passes limit + kMemoryAccountAllowance. Lock-free:
  // a write checks it before it buffers anything. Thread-safe.
  CoreResult<void> check_account(uint64_t more) const;
  // Charges or gives back write-set bytes of an open transaction. Thread-safe.
  void add_pending(uint64_t bytes) { pending_bytes_.fetch_add(bytes, std::memory_order_acq_rel); }
  void release_pending(uint64_t bytes) {
    pending_bytes_.fetch_sub(bytes, std::memory_order_acq_rel);
  }

  // Sum of key lengths over the deletion traces kept for older snapshots. The memory limit
  // applies to used_bytes() + deletion_trace_bytes(). Lock-free load.
  uint64_t deletion_trace_bytes() const { return trace_bytes_.load(std::memory_order_acquire); }
  // Number of applying commits so far.
  uint64_t commit_version() const { return commit_version_.load(std::memory_order_acquire); }
  // Takes the next transaction id (starts at 1).
  uint64_t take_txn_id() { return next_txn_id_.fetch_add(1, std::memory_order_relaxed); }

  // Registers a snapshot at the current commit version. The lease must not outlive the store.
  SnapshotLease acquire_snapshot();

  const std::shared_ptr<SnapshotGate>& snapshot_gate() const { return gate_; }
  CommittedLock& committed() { return committed_; }
  // The store's counters (core/kv/counter_allocator.h); commit_writes merges their writes.
  CounterAllocator& counters() { return counters_; }

  // Validates and applies one transaction's writes (called only for read-write transactions
  // with a non-empty write set): blocks the gate, takes the committed write lock, fails with
  // TxnConflict when a key of `reads` or `writes` was committed after the snapshot (deletions
  // included), with MemoryLimitExceeded when the bytes the store would hold (values and
  // deletion traces) grow past the limit; otherwise applies (moves) the writes under a new
  // commit version. Once validation has passed, the snapshot is released (deletion traces only
  // it needed are dropped). On failure the data is unchanged, also when an allocation fails
  // (std::bad_alloc is thrown once the locks are released, which it leaves usable).
  // TxnClosed when the calling thread still holds a plain scan iterator over this store (or has
  // entered the gate): the commit would wait for itself forever.
  CoreResult<void> commit_writes(SnapshotLease& snapshot, const ReadSet& reads, WriteSet writes);
  // As above, also deleting every committed key of `ranges` that no write names. The rule is
  // the one a scan of each range followed by key-by-key deletes would give: a key changed after
  // the snapshot that existed at it is a TxnConflict; a key that had no value at the snapshot
  // (inserted since by another transaction) is left as it is.
  CoreResult<void> commit_writes(SnapshotLease& snapshot, const ReadSet& reads, WriteSet writes,
                                 const DeletedRanges& ranges);

  // Registry of the plain scan iterators open on this store (they hold the committed read
  // lock). Opening records the calling thread as the holder; `note_scan_used` moves it to the
  // calling thread, so an iterator handed to another thread counts as that thread's once it
  // steps it. Closing may happen on any thread.
  void note_scan_opened(OpenScanRecord& scan);
  static void note_scan_used(OpenScanRecord& scan);
  void note_scan_closed(OpenScanRecord& scan);
  // True when an open scan iterator of this store was last used by the calling thread.
  bool thread_holds_scan();
  // True when any scan iterator of this store is open. Lock-free.
  bool any_scan_open() const { return open_scan_count_.load(std::memory_order_acquire) != 0; }

  // Registers an open streaming owned scan with the commits (see ScanWatch); unwatch_scan
  // forgets it and never throws. Once unwatched, no commit touches the record.
  void watch_scan(std::shared_ptr<ScanWatch> watch);
  void unwatch_scan(const ScanWatch* watch) noexcept;
  // Committed entries streaming owned scans have stepped over so far (a diagnostic: how much of
  // a range a scan read). Lock-free.
  uint64_t streamed_entries() const { return streamed_entries_.load(std::memory_order_relaxed); }
  void note_streamed(uint64_t n) { streamed_entries_.fetch_add(n, std::memory_order_relaxed); }

 private:
  friend class SnapshotLease;
  // Open snapshot versions, ascending, each with the number of transactions holding it. A begin
  // takes a version at least as high as any open one, so it lands at the end: a vector whose
  // room stays, where a map took a node (an allocation) for every autocommit statement.
  class OpenVersions {
   public:
    bool empty() const { return open_.empty(); }
    uint64_t oldest() const { return open_.front().first; }
    bool contains(uint64_t version) const {
      const auto it = find(version);
      return it != open_.end() && it->first == version;
    }
    void add(uint64_t version) {
      if (!open_.empty() && open_.back().first == version) {
        ++open_.back().second;
      } else if (open_.empty() || open_.back().first < version) {
        open_.emplace_back(version, 1);
      } else if (auto it = find(version); it->first == version) {
        ++it->second;
      } else {
        open_.emplace(it, version, 1);
      }
    }
    void drop(uint64_t version) {
      auto it = find(version);
      if (it != open_.end() && it->first == version && --it->second == 0) open_.erase(it);
    }

   private:
    using Entries = std::vector<std::pair<uint64_t, uint64_t>>;
    Entries::const_iterator find(uint64_t version) const {
      return std::lower_bound(open_.begin(), open_.end(), version,
                              [](const auto& e, uint64_t v) { return e.first < v; });
    }
    Entries::iterator find(uint64_t version) {
      return std::lower_bound(open_.begin(), open_.end(), version,
                              [](const auto& e, uint64_t v) { return e.first < v; });
    }
    Entries open_;
  };
  // Open snapshots. `applying`: the version a commit that has released the registry is
  // applying (0: none), which a snapshot registered meanwhile takes: it then reads the commit's
  // changes, as it cannot read before they are made.
  struct SnapshotRegistry {
    OpenVersions open;
    uint64_t applying = 0;
  };
  void release_snapshot(uint64_t version);
  static void drop_snapshot(SnapshotRegistry& registry, uint64_t version);
  // Drops the traces no snapshot older than them needs (`oldest`: the oldest open snapshot).
  // Caller holds the committed write lock.
  // True when it removed any trace.
  bool prune_deletions(CommittedData& data, std::optional<uint64_t> oldest);

  CommittedLock committed_{LockMessage{"memory committed map lock poisoned"}};
  CounterAllocator counters_;
  std::atomic<uint64_t> next_txn_id_{1};
  std::atomic<uint64_t> commit_version_{0};
  RwLock<std::optional<uint64_t>> memory_limit_;
  std::atomic<uint64_t> used_bytes_{0};
  std::atomic<uint64_t> trace_bytes_{0};  // changed only under the committed write lock
  // Entry and trace overheads of the account (see held_bytes), set under the committed write
  // lock from the map's and the trace set's sizes.
  std::atomic<uint64_t> held_overhead_{0};
  std::atomic<uint64_t> pending_bytes_{0};
  // The limit as one word for the writes' lock-free check; the largest u64 when there is none.
  std::atomic<uint64_t> limit_word_{std::numeric_limits<uint64_t>::max()};
  std::shared_ptr<QueuedFrees> queued_frees_;
  // Sets held_overhead_ from the sizes of `data`. Caller holds the committed write lock.
  void note_held(const CommittedData& data);
  std::shared_ptr<SnapshotGate> gate_;
  Mutex<std::vector<OpenScanRecord*>> open_scans_{
      LockMessage{"memory open scan registry lock poisoned"}};
  std::atomic<uint32_t> open_scan_count_{0};
  // Taken inside the committed write lock by commits, alone by registration.
  Mutex<std::vector<std::shared_ptr<ScanWatch>>> watches_{
      LockMessage{"memory scan watch registry lock poisoned"}};
  // Size of watches_, changed under its lock: commits skip the lock while no scan is watched.
  std::atomic<uint32_t> watch_count_{0};
  std::atomic<uint64_t> streamed_entries_{0};
  Mutex<SnapshotRegistry> snapshots_{LockMessage{"memory snapshot registry lock poisoned"}};
};

}  // namespace morvel
