#include "core/kv/memory_kv.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "core/kv/released_entries.h"

namespace morvel {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kMaxU64 - a ? kMaxU64 : a + b; }

// True when the entry (a found key, or end) changed (value or deletion) after `snapshot`.
bool changed_after(CommittedMap::iterator it, const CommittedMap& map, uint64_t snapshot) {
  return it != map.end() && it.entry().version() > snapshot;
}

// Lookups of keys that mostly come in ascending order (a write set, a scan's read run): each
// starts from the previous one's position and steps a few entries before falling back to a
// search, so a commit of many neighbouring keys costs about one map walk. A step costs about a
// tenth of a search, and the keys of a small commit lie far apart (a row, its index entries,
// journal records): past kWalkSteps steps a search is the cheaper way.
constexpr int kWalkSteps = 4;

class MapWalker {
 public:
  // `keys`: how many keys the walk will look up. A handful lie in different key spaces (a row,
  // its index entries, a counter, a journal record), so each is searched for without steps.
  // `ascending`: each key looked up is above the one before, so the entries before the last
  // bound are known to lie below the next key.
  MapWalker(CommittedMap& map, size_t keys, bool ascending = false)
      : map_(map),
        at_(map.end()),
        steps_(keys >= kStepFrom ? kWalkSteps : 0),
        ascending_(ascending) {}

  // The first entry not below `key`.
  CommittedMap::iterator lower_bound(ByteView key) {
    const SlotProbe probe(key);
    // `at_` is the bound of an earlier key; when the entry before it sorts below `key`, so does
    // everything before it, and the bound for `key` lies at or after `at_`. The first lookup
    // searches: nothing is known of the map yet.
    const auto search = [&] { return map_.lower_bound(probe); };
    if (placed_ && steps_ == 0 && ascending_) {
      // A key in the same gap as the one before it (a unique index's probe and its entry) has
      // the same bound: one comparison instead of a search.
      if (at_ != map_.end() && at_.compare(probe) < 0) at_ = search();
    } else if (placed_ && steps_ != 0 &&
               (ascending_ || at_ == map_.begin() || std::prev(at_).compare(probe) < 0)) {
      at_ = step_or_search(
          at_, map_.end(), steps_,
          [&](const CommittedMap::iterator& i) { return i.compare(probe) < 0; }, search);
    } else {
      at_ = search();
    }
    placed_ = true;
    return at_;
  }
  CommittedMap::iterator find(ByteView key) {
    auto it = lower_bound(key);
    return it != map_.end() && bytes_equal(it.key(), key) ? it : map_.end();
  }
  // Inserts `key` just before `at` (its lower bound).
  CommittedMap::iterator insert_before(CommittedMap::iterator at, ByteView key,
                                       std::optional<ByteView> value = std::nullopt) {
    at_ = map_.insert_before(at, key, value);
    placed_ = true;
    return at_;
  }
  std::pair<CommittedMap::iterator, std::span<uint8_t>> insert_room_before(
      CommittedMap::iterator at, ByteView key, size_t size) {
    auto placed = map_.insert_room_before(at, key, size);
    at_ = placed.first;
    placed_ = true;
    return placed;
  }
  // Inserts `run` before `at`, its keys' lower bound (see CommittedMap::insert_run_before),
  // handing `each` the position of every inserted entry; the position is left after the run.
  template <class Each>
  void insert_run_before(CommittedMap::iterator at, std::span<const CommittedMap::RunEntry> run,
                         Each&& each) {
    auto it = map_.insert_run_before(at, run);
    for (size_t i = 0; i < run.size(); ++i, ++it) each(it);
    at_ = it;
    placed_ = true;
  }
  // Forgets the position, for a map changed other than through the walk.
  void forget() { placed_ = false; }
  // Erasing moves slots, so the position is taken from the erase itself.
  void erase(CommittedMap::iterator it) {
    at_ = map_.erase(it);
    placed_ = true;
  }
  // As erase, the entry's block left to the caller, who has taken it.
  void detach(CommittedMap::iterator it) {
    at_ = map_.detach(it);
    placed_ = true;
  }

 private:
  static constexpr size_t kStepFrom = 8;
  CommittedMap& map_;
  CommittedMap::iterator at_;
  int steps_;
  bool ascending_;
  bool placed_ = false;  // at_ is the bound of an earlier key
};

// What the map held for a written key when the commit looked it up, in one word: no entry, a
// value of some size, or a deletion trace of some version (kept so that the byte deltas can
// tell, after pruning, whether the trace is still there).
class PriorState {
 public:
  static PriorState none() { return PriorState(kNone); }
  static PriorState value_of(size_t size) { return PriorState(size); }
  static PriorState trace_at(uint64_t version) { return PriorState(kTrace | version); }
  bool absent() const { return word_ == kNone; }
  bool trace() const { return !absent() && (word_ & kTrace) != 0; }
  uint64_t trace_version() const { return word_ & ~kTrace; }
  uint64_t value_size() const { return word_; }

 private:
  static constexpr uint64_t kNone = UINT64_MAX;
  static constexpr uint64_t kTrace = uint64_t{1} << 63;
  explicit PriorState(uint64_t word) : word_(word) {}
  uint64_t word_;
};
// A small commit's states stay on the stack.
using PriorStates = absl::InlinedVector<PriorState, 16>;

PriorState prior_state(CommittedMap::iterator it, const CommittedMap& map) {
  if (it == map.end()) return PriorState::none();
  const CommittedEntry& entry = it.entry();
  return entry.has_value() ? PriorState::value_of(entry.value().size())
                           : PriorState::trace_at(entry.version());
}

// A value this large (a bulk load's journal record) is copied from the write set a piece at a
// time, each piece's pages given back as soon as it is copied: the set's block is freed only
// once the entry is in, and the value held whole twice would add itself to the commit's peak.
constexpr size_t kPiecewiseValue = size_t{16} << 20;

// Copies `from` to `out`, handing the whole pages of `from` behind each copied piece back to
// the system (they read as zeros afterwards; the write set never reads a consumed entry again,
// and pages wholly inside one value hold nothing else).
void copy_giving_back(uint8_t* out, ByteView from) {
  constexpr size_t kPiece = size_t{4} << 20;
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(from.data());
  uintptr_t released = (begin + page - 1) & ~(page - 1);
  // The copy's pages as huge pages where the system gives them on request: a fault per 4 KiB
  // page cost as much as the copy. Its whole pages lie inside the block, which holds nothing else.
  const auto to = reinterpret_cast<uintptr_t>(out);
  const uintptr_t to_first = (to + page - 1) & ~(page - 1);
  const uintptr_t to_last = (to + from.size()) & ~(page - 1);
  if (to_last > to_first) {
    ::madvise(reinterpret_cast<void*>(to_first), to_last - to_first, MADV_HUGEPAGE);
  }
  for (size_t done = 0; done < from.size();) {
    const size_t n = std::min(kPiece, from.size() - done);
    std::memcpy(out + done, from.data() + done, n);
    done += n;
    const uintptr_t upto = (begin + done) & ~(page - 1);
    if (upto > released) {
      ::madvise(reinterpret_cast<void*>(released), upto - released, MADV_DONTNEED);
      released = upto;
    }
  }
}

// The committed entries a commit's range deletions remove, in key order, as runs of entries
// next to each other in the map: the first key of each run and its length (a key: the map's
// iterators do not survive the pruning between finding and removing them; the pruning only
// removes entries without a value, never one inside a run). A run is removed with
// one detach from the map, not one erase per key, and its blocks (whole leaves where a leaf
// goes whole) are freed together.
struct VictimRun {
  Bytes first;
  size_t count = 0;
  size_t large = 0;  // entries holding a CommittedMap::large_value
};
struct RangeVictims {
  std::vector<VictimRun> runs;
};

// Entries a range's validation walk asks the cache for ahead of reading them: each lies in a
// block of its own, so a walk of a large range would otherwise wait on memory at every entry.
constexpr size_t kEntriesAhead = 8;

// The lower bounds of a commit's written keys in the map, in the writes' order.
using Positions = absl::InlinedVector<CommittedMap::iterator, 16>;

// A write set at most this large is applied in key order at the bounds its validation found;
// so is one of a few entries up to kFewEntriesBytes (a large value rewritten, which the other way
// would copy into a block of its own rather than rewrite in place, the set's copy being gone by
// then), the set held until the commit ends and charged for it. A larger one is applied block
// by block, each freed as it goes.
constexpr size_t kApplyAtBounds = size_t{64} << 10;
// A larger set rewrites a value of at most this many bytes in place, the entry saved first to be
// put back should the commit fail: cheaper than a block taken and one freed. A longer one goes
// to a block of its own, swapped in at once and the old one kept until the version is taken.
constexpr size_t kSavedInPlace = 64;
constexpr size_t kFewEntries = 64;
// A set of at most this many entries (an autocommit statement's: a row, its index entries, the
// counters and the change record) is listed on the stack once, and its passes read the list.
constexpr size_t kListedWrites = 16;
constexpr size_t kFewEntriesBytes = size_t{16} << 20;

// What applying one write does to the map, from the write (a value, or a delete) and what the
// map holds for its key. The one place both the apply pass and the choice of applying at
// validation's bounds read it, so that neither can move a slot the other takes as fixed.
enum class WriteStep : uint8_t {
  insert_value,  // a value for an absent key
  set_value,     // a value over a stored value or a deletion trace
  insert_trace,  // a delete of an absent key while a snapshot is open
  renew_trace,   // a delete over a trace while a snapshot is open
  nothing,       // a delete of an absent key or a trace, no snapshot open
  make_trace,    // a delete of a value while a snapshot is open
  erase,         // a delete of a value, no snapshot open
};

WriteStep write_step(bool value, bool present, bool has_value, bool keep_traces) {
  if (value) return present ? WriteStep::set_value : WriteStep::insert_value;
  if (!present) return keep_traces ? WriteStep::insert_trace : WriteStep::nothing;
  if (!has_value) return keep_traces ? WriteStep::renew_trace : WriteStep::nothing;
  return keep_traces ? WriteStep::make_trace : WriteStep::erase;
}

// The entries of one write-set block dealt into a few ascending lanes (a load writes rows and
// index entries interleaved, each kind ascending), each entry onto the lane whose last key is
// the nearest below it; an entry no lane takes is a stray. Applied lane by lane, a lane's new
// keys that share a lower bound in the map go in as one run.
class BlockLanes {
 public:
  static constexpr size_t kLanes = 4;
  // Room for blocks of up to `entries` entries, taken before a commit applies anything, so
  // that dealing never allocates.
  void reserve(size_t entries) {
    lane_of_.reserve(entries);
    order_.reserve(entries);
  }
  static size_t bytes_for(size_t entries) { return entries * (sizeof(uint8_t) + sizeof(uint32_t)); }
  void split(std::span<const WriteEntry> entries) {
    lane_of_.resize(entries.size());
    order_.resize(entries.size());
    ByteView last[kLanes];
    size_t counts[kLanes + 1] = {};
    used_ = 0;
    for (uint32_t i = 0; i < entries.size(); ++i) {
      const ByteView key = entries[i].first;
      size_t best = kLanes;
      for (size_t l = 0; l < used_; ++l) {
        if (compare_bytes(last[l], key) < 0 &&
            (best == kLanes || compare_bytes(last[l], last[best]) > 0)) {
          best = l;
        }
      }
      if (best == kLanes && used_ < kLanes) best = used_++;
      if (best != kLanes) last[best] = key;
      lane_of_[i] = static_cast<uint8_t>(best);
      ++counts[best];
    }
    // Each lane's entries in order, the strays last.
    size_t at[kLanes + 1];
    starts_[0] = 0;
    for (size_t l = 0; l <= kLanes; ++l) {
      at[l] = starts_[l];
      starts_[l + 1] = starts_[l] + counts[l];
    }
    for (uint32_t i = 0; i < entries.size(); ++i) order_[at[lane_of_[i]]++] = i;
  }
  size_t lanes() const { return used_; }
  std::span<const uint32_t> lane(size_t l) const {
    return std::span<const uint32_t>(order_).subspan(starts_[l], starts_[l + 1] - starts_[l]);
  }
  std::span<const uint32_t> strays() const { return lane(kLanes); }

 private:
  std::vector<uint8_t> lane_of_;
  std::vector<uint32_t> order_;
  size_t starts_[kLanes + 2] = {};
  size_t used_ = 0;
};

// What the apply pass of a commit too large to apply at its bounds works in, taken (and charged)
// before the commit takes its version: an allocation failing halfway would leave it half applied.
struct ApplyScratch {
  std::vector<WriteEntry> entries;  // a block's, as consume_blocks lists them
  BlockLanes lanes;
  std::vector<CommittedMap::RunEntry> run;
  static size_t entries_for(const WriteSet& writes) {
    return std::min(writes.size(), WriteSet::kMostBlockEntries);
  }
  static uint64_t bytes_for(const WriteSet& writes) {
    const size_t n = entries_for(writes);
    return n * (sizeof(WriteEntry) + sizeof(CommittedMap::RunEntry)) + BlockLanes::bytes_for(n);
  }
  void reserve(const WriteSet& writes) {
    const size_t n = entries_for(writes);
    entries.reserve(n);
    lanes.reserve(n);
    run.reserve(n);
  }
};

// `requested()` (an account counting the entries still being freed) once it is within
// `allowed`, or once waiting can bring it no lower: a write over the limit only because of
// entries an earlier commit removed waits until enough of them are freed, not all.
template <class Requested>
uint64_t requested_after_frees(QueuedFrees& queued, uint64_t allowed, Requested&& requested) {
  uint64_t now = requested();
  for (uint64_t held = queued.bytes(); now > allowed && held != 0; held = queued.bytes()) {
    const uint64_t over = now - allowed;
    queued.wait_until_at_most(over >= held ? 0 : held - over);
    now = requested();
  }
  return now;
}

// The blocks of the entries a commit erases, handed to the freeing thread once it is applied.
struct ErasedBlocks {
  absl::InlinedVector<CommittedEntry*, 8> blocks;
  uint64_t bytes = 0;  // what the account charged for them
  const std::shared_ptr<QueuedFrees>& queued;
  ~ErasedBlocks() { free_entries_later(blocks, bytes, queued); }
};

// A change of a stored entry a large commit makes before it takes its version, finished once
// nothing can fail: `slot` names the entry's key (inline, or through the block, which holds it)
// and its block as the change left it; `old` the block a change swapped out (freed then, or
// swapped back when the commit fails), `trace` the deletion trace it drops then (none: the
// trace set's end). An erase is made only then.
struct StoredChange {
  CommittedSlot slot;
  CommittedEntry* old;
  DeletionTraces::iterator trace;
  WriteStep step;
};

// Blocks taken for changes of stored entries that a commit has yet to make (null: made or in
// place), freed when the commit fails before making them.
template <class Blocks>
struct PreparedBlocks {
  Blocks& blocks;
  ~PreparedBlocks() {
    for (CommittedEntry* b : blocks) {
      if (b != nullptr) CommittedMap::free_entries(std::span<CommittedEntry* const>(&b, 1));
    }
  }
};

// A token for the calling thread: the address of a per-thread variable, unique among the
// threads alive at once.
uintptr_t this_thread_token() {
  thread_local char token;
  return reinterpret_cast<uintptr_t>(&token);
}

}  // namespace

const Bytes* deleted_range_end(const DeletedRanges& ranges, ByteView key) {
  if (ranges.empty()) return nullptr;
  auto it = ranges.upper_bound(key);
  if (it == ranges.begin()) return nullptr;
  --it;
  return compare_bytes(key, it->second) < 0 ? &it->second : nullptr;
}

void add_deleted_range(DeletedRanges& ranges, Bytes begin, Bytes end) {
  auto it = ranges.upper_bound(begin);
  if (it != ranges.begin()) {
    auto before = std::prev(it);
    if (compare_bytes(before->second, begin) >= 0) {
      begin = before->first;
      if (compare_bytes(before->second, end) > 0) end = before->second;
      it = ranges.erase(before);
    }
  }
  while (it != ranges.end() && compare_bytes(it->first, end) <= 0) {
    if (compare_bytes(it->second, end) > 0) end = it->second;
    it = ranges.erase(it);
  }
  ranges.emplace(std::move(begin), std::move(end));
}

void MemoryKv::note_scan_opened(OpenScanRecord& scan) {
  scan.holder.store(this_thread_token(), std::memory_order_release);
  open_scans_.lock_or_throw()->push_back(&scan);
  open_scan_count_.fetch_add(1, std::memory_order_acq_rel);
}

void MemoryKv::note_scan_used(OpenScanRecord& scan) {
  const uintptr_t me = this_thread_token();
  if (scan.holder.load(std::memory_order_relaxed) != me) {
    scan.holder.store(me, std::memory_order_release);
  }
}

void MemoryKv::note_scan_closed(OpenScanRecord& scan) {
  // Runs in destructors: it must not throw, so it takes the lock even when poisoned.
  auto scans = open_scans_.lock_ignoring_poison();
  for (size_t i = 0; i < scans->size(); ++i) {
    if ((*scans)[i] == &scan) {
      (*scans)[i] = scans->back();
      scans->pop_back();
      open_scan_count_.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
  }
}

void MemoryKv::watch_scan(std::shared_ptr<ScanWatch> watch) {
  auto watches = watches_.lock_or_throw();
  watches->push_back(std::move(watch));
  watch_count_.store(static_cast<uint32_t>(watches->size()), std::memory_order_release);
}

void MemoryKv::unwatch_scan(const ScanWatch* watch) noexcept {
  auto watches = watches_.lock_ignoring_poison();
  for (size_t i = 0; i < watches->size(); ++i) {
    if ((*watches)[i].get() == watch) {
      (*watches)[i] = std::move(watches->back());
      watches->pop_back();
      watch_count_.store(static_cast<uint32_t>(watches->size()), std::memory_order_release);
      return;
    }
  }
}

bool MemoryKv::thread_holds_scan() {
  if (!any_scan_open()) return false;
  const uintptr_t me = this_thread_token();
  auto scans = open_scans_.lock_or_throw();
  for (const OpenScanRecord* scan : *scans) {
    if (scan->holder.load(std::memory_order_acquire) == me) return true;
  }
  return false;
}

SnapshotLease& SnapshotLease::operator=(SnapshotLease&& o) noexcept {
  if (this != &o) {
    release();
    store_ = std::exchange(o.store_, nullptr);
    version_ = o.version_;
  }
  return *this;
}

void SnapshotLease::release() {
  if (auto* s = std::exchange(store_, nullptr)) s->release_snapshot(version_);
}

std::shared_ptr<MemoryKv> MemoryKv::create(std::optional<uint64_t> memory_limit) {
  return std::make_shared<MemoryKv>(memory_limit);
}

MemoryKv::MemoryKv(std::optional<uint64_t> memory_limit)
    : counters_([this](ByteView key) -> CoreResult<std::optional<Bytes>> {
        auto data = committed_.read_or_throw();
        auto it = data->map.find(key);
        if (it == data->map.end()) return std::optional<Bytes>{};
        return it.entry().owned_value();
      }),
      memory_limit_(LockMessage{"memory limit lock poisoned"}, memory_limit),
      limit_word_(memory_limit.value_or(kMaxU64)),
      queued_frees_(std::make_shared<QueuedFrees>()),
      gate_(SnapshotGate::create()) {}

void MemoryKv::set_memory_limit(std::optional<uint64_t> limit) {
  auto held = memory_limit_.write_or_throw();
  *held = limit;
  limit_word_.store(limit.value_or(kMaxU64), std::memory_order_release);
}

uint64_t MemoryKv::held_bytes() const {
  const uint64_t traces = deletion_trace_bytes();
  return saturating_add(saturating_add(used_bytes(), saturating_add(traces, traces)),
                        held_overhead_.load(std::memory_order_acquire));
}

uint64_t MemoryKv::queued_bytes() const { return queued_frees_->bytes(); }

uint64_t MemoryKv::account_bytes() const {
  return saturating_add(saturating_add(held_bytes(), pending_bytes()), queued_bytes());
}

CoreResult<void> MemoryKv::check_account(uint64_t more) const {
  const uint64_t limit = limit_word_.load(std::memory_order_acquire);
  if (limit == kMaxU64) return {};
  const uint64_t allowed = saturating_add(limit, kMemoryAccountAllowance);
  const uint64_t requested = requested_after_frees(
      *queued_frees_, allowed, [&] { return saturating_add(account_bytes(), more); });
  if (requested > allowed) return unexpected(CoreError::MemoryLimitExceeded{limit, requested});
  return {};
}

void MemoryKv::note_held(const CommittedData& data) {
  held_overhead_.store(
      saturating_add(data.map.held_overhead(), data.traces.size() * kDeletionTraceOverhead),
      std::memory_order_release);
}

std::optional<uint64_t> MemoryKv::memory_limit() { return *memory_limit_.read_or_throw(); }

SnapshotLease MemoryKv::acquire_snapshot() {
  // Reading the version under the registry lock orders this begin against a commit's pruning:
  // either the commit sees this snapshot, or this snapshot already includes the commit.
  auto reg = snapshots_.lock_or_throw();
  const uint64_t v = reg->applying != 0 ? reg->applying : commit_version();
  reg->open.add(v);
  return SnapshotLease(this, v);
}

void MemoryKv::release_snapshot(uint64_t version) {
  drop_snapshot(*snapshots_.lock_ignoring_poison(), version);
}

void MemoryKv::drop_snapshot(SnapshotRegistry& registry, uint64_t version) {
  registry.open.drop(version);
}

bool MemoryKv::prune_deletions(CommittedData& data, std::optional<uint64_t> oldest) {
  // A deletion at version d can only conflict with a snapshot below d; snapshots taken from
  // now on are at least the current version.
  const uint64_t horizon = oldest.value_or(kMaxU64);
  uint64_t freed = 0;
  bool pruned = false;
  while (!data.traces.empty() && data.traces.begin()->first <= horizon) {
    auto trace = data.traces.extract(data.traces.begin());
    freed += trace.value().second.size();
    data.map.erase(as_bytes(trace.value().second));
    pruned = true;
  }
  // The trace of an empty key frees no key bytes, but its entry's overhead all the same.
  if (pruned) {
    trace_bytes_.fetch_sub(freed, std::memory_order_acq_rel);
    note_held(data);
  }
  return pruned;
}

CoreResult<void> MemoryKv::commit_writes(SnapshotLease& snapshot, const ReadSet& reads,
                                         WriteSet writes) {
  return commit_writes(snapshot, reads, std::move(writes), DeletedRanges{});
}

CoreResult<void> MemoryKv::commit_writes(SnapshotLease& snapshot, const ReadSet& reads,
                                         WriteSet writes, const DeletedRanges& ranges) {
  // A scan of this thread (a plain one, or an owned cursor holding the gate) would make the
  // block below wait for ourselves.
  if (thread_holds_scan() || gate_->entered_by_current_thread()) {
    return unexpected(CoreError::TxnClosed{});
  }
  // What the commit keeps aside is taken before it locks the store where its size is known;
  // the rest, and every block the writes need, before it changes the map (see below).
  // A set at most kApplyAtBounds is applied at the bounds validation finds; a larger one block
  // by block, each freed as it goes, and its bounds would add to the commit's peak.
  const bool at_bounds = writes.held_bytes() <= kApplyAtBounds ||
                         (writes.size() <= kFewEntries && writes.held_bytes() <= kFewEntriesBytes);
  // One search per written key serves validation, the counters, the byte deltas and the
  // apply pass: what each key held before and where its entry goes, in the writes' order (see
  // PriorState).
  PriorStates prior;
  prior.reserve(writes.size());
  Positions bounds;
  // At the bounds: each write's step, the block prepared for it, and the stored entry it
  // meets (as validation found it).
  absl::InlinedVector<WriteStep, 16> steps;
  absl::InlinedVector<CommittedEntry*, 16> fresh_blocks;
  PreparedBlocks prepared{fresh_blocks};
  absl::InlinedVector<CommittedEntry*, 16> stored;
  ApplyScratch scratch;
  // A set of a few entries is walked once, its entries listed here for the passes that follow
  // (a step of the set's own walk costs more than the passes' work on a small commit's entry).
  const bool listed = at_bounds && writes.size() <= kListedWrites;
  absl::InlinedVector<WriteEntry, kListedWrites> listed_writes;
  absl::InlinedVector<ByteView, kListedWrites> deleted_keys;
  // fn(key, value) of each write in key order, from the list when there is one.
  auto for_each_write = [&](auto&& fn) {
    if (listed) {
      for (const WriteEntry& e : listed_writes) fn(e.first, e.second);
    } else {
      for (const auto& [key, value] : writes) fn(key, value);
    }
  };
  if (at_bounds) {
    bounds.reserve(writes.size());
    steps.reserve(writes.size());
    fresh_blocks.reserve(writes.size());
    stored.reserve(writes.size());
  } else {
    scratch.reserve(writes);
  }
  // Erased entries' blocks, freed together at the end, a large batch off the commit (as the
  // ranges' victims are). Only the pages of those erased are touched.
  ErasedBlocks erased{{}, 0, queued_frees_};
  erased.blocks.reserve(writes.size());

  // A throw under the locks (an allocation that failed) leaves the store as it was: it is
  // caught while they are held and thrown again once they are released, as on any failure, so
  // that they are not poisoned.
  std::exception_ptr failed;
  CoreResult<void> done;
  {
    GateBlock gate = gate_->block();
    auto data = committed_.write_or_throw();
    // Set while the registry names this commit's version as the one being applied.
    bool applying = false;
    try {
      done = [&]() -> CoreResult<void> {
        CommittedMap& map = data->map;
        const uint64_t snapshot_version = snapshot.version();
        // Versions move only under this lock: with no commit since the snapshot no entry is newer
        // than it, and no read can have gone stale.
        if (commit_version() != snapshot_version) {
          MapWalker walk(map, reads.size());
          for (ByteView key : reads) {
            if (changed_after(walk.find(key), map, snapshot_version)) {
              return unexpected(CoreError::TxnConflict{});
            }
          }
        }
        size_t deletes = 0;
        {
          MapWalker walk(map, writes.size(), true);
          // A small commit's counters are merged, noted and forgotten under one hold of the
          // allocator's lock; a large one takes it for each step, so that reservations do not
          // wait for its whole walk.
          CounterAllocator::CommitHold counter_hold(counters_);
          for (auto w = writes.begin(); w != writes.end(); ++w) {
            const auto [key, value] = *w;
            // The write paths refuse such keys; one that got past them fails here, before any
            // change.
            if (key.size() > CommittedMap::kMaxKeySize) {
              return unexpected(CoreError::invalid_format("key too long"));
            }
            if (!value) {
              ++deletes;
              if (listed) deleted_keys.push_back(key);
            }
            // The views stay valid: a merged counter below is rewritten in place.
            if (listed) listed_writes.push_back(WriteEntry{key, value});
            const auto bound = walk.lower_bound(key);
            const auto it = bound != map.end() && bytes_equal(bound.key(), key) ? bound : map.end();
            if (at_bounds) {
              bounds.push_back(bound);
              stored.push_back(it != map.end() ? &it.entry() : nullptr);
            }
            prior.push_back(prior_state(it, map));
            // A counter's write never meets another's: it is stored as the larger value.
            std::optional<ByteView> stored;
            if (it != map.end() && it.entry().has_value()) stored = it.entry().value();
            const auto merged = counter_hold.merged_write(key, value, stored);
            if (!listed) counter_hold.release();
            if (merged) {
              // Same size as the write it replaces: rewritten in place, the set's order unchanged.
              writes.overwrite(w, ByteView(merged->data(), merged->size()));
              continue;
            }
            if (changed_after(it, map, snapshot_version))
              return unexpected(CoreError::TxnConflict{});
          }
          // A deleted counter starts again from what is stored.
          if (listed) counter_hold.forget(deleted_keys);
        }
        for (const auto& [begin, end] : ranges) counters_.forget_range(begin, end);
        if (!listed) counters_.forget_deleted(writes, deletes);
        // The committed keys the ranges delete, checked as a scan of each range would have been.
        RangeVictims victims;
        uint64_t victim_bytes = 0, victim_key_bytes = 0;
        size_t victim_count = 0;
        for (const auto& [begin, end] : ranges) {
          auto w = writes.lower_bound(begin);
          const auto w_end = writes.lower_bound(end);
          const auto last = map.lower_bound(end);
          bool open = false;  // the last entry walked is the open run's last
          // A leaf's slots at a time, their entries asked for ahead.
          for (auto it = map.lower_bound(begin); it != last;) {
            const std::span<const CommittedSlot> slots = it.run_to(last);
            for (size_t i = 0; i < std::min(kEntriesAhead, slots.size()); ++i) {
              __builtin_prefetch(slots[i].entry);
            }
            it.prefetch_next_leaf();
            for (size_t i = 0; i < slots.size(); ++i) {
              if (i + kEntriesAhead < slots.size())
                __builtin_prefetch(slots[i + kEntriesAhead].entry);
              const CommittedSlot& slot = slots[i];
              if (w != w_end) {
                const ByteView key = slot.key();
                // A written key between two victims ends their run: the writes go in first.
                for (; w != w_end && compare_bytes(w->first, key) < 0; ++w) open = false;
                if (w != w_end && bytes_equal(w->first, key)) {  // the write decides
                  open = false;
                  continue;
                }
              }
              const CommittedEntry& entry = *slot.entry;
              if (entry.version() > snapshot_version) {
                if (entry.absent_at(snapshot_version)) {  // not there at the snapshot
                  open = false;
                  continue;
                }
                return unexpected(CoreError::TxnConflict{});
              }
              if (!entry.has_value()) {
                open = false;
                continue;
              }
              const ByteView key = slot.key();
              if (!open) victims.runs.push_back(VictimRun{Bytes(key.begin(), key.end()), 0});
              ++victims.runs.back().count;
              ++victim_count;
              victims.runs.back().large += CommittedMap::large_value(entry.value().size());
              open = true;
              victim_key_bytes = saturating_add(victim_key_bytes, key.size());
              victim_bytes =
                  saturating_add(victim_bytes, saturating_add(key.size(), entry.value().size()));
            }
            it.skip(slots.size());
          }
        }

        // Validation no longer needs this transaction's snapshot. The open snapshots decide
        // what the commit keeps for them (deletion traces, births); one registered after that
        // takes this commit's version (see SnapshotRegistry), so that it needs nothing kept.
        // The version is known already: versions move only under this lock.
        const uint64_t v = commit_version() + 1;
        std::optional<uint64_t> oldest;
        {
          auto registry = snapshots_.lock_or_throw();
          if (snapshot.store_ == this) {
            drop_snapshot(*registry, snapshot.version_);
            snapshot.store_ = nullptr;
          }
          if (!registry->open.empty()) oldest = registry->open.oldest();
          registry->applying = v;
        }
        applying = true;
        // Pruning erases only value-less entries, never a victim. Erasing moves slots: the bounds
        // found above then no longer hold.
        const bool pruned = prune_deletions(*data, oldest);
        // Every open snapshot predates this commit, so its deletions leave traces iff one is open.
        const bool keep_traces = oldest.has_value();

        // Signed byte deltas, kept as separate sums so that no step overflows: values, and traces.
        uint64_t added = 0, removed = 0, traces_added = 0, traces_removed = 0;
        uint64_t new_entries = 0;   // keys the map gains (values or traces)
        uint64_t large_values = 0;  // large values written (CommittedMap::kLargeValueSlack each)
        uint64_t saved_bytes = 0;   // what a large set's changes in place save to be undone
        {
          // The states seen before pruning: a trace the pruning removed is now no entry.
          const uint64_t horizon = oldest.value_or(kMaxU64);
          size_t i = 0;
          for_each_write([&](ByteView key, std::optional<ByteView> value) {
            const PriorState before = prior[i++];
            if (value) {
              added = saturating_add(added, saturating_add(key.size(), value->size()));
              large_values += CommittedMap::large_value(value->size());
            }
            const bool absent =
                before.absent() || (before.trace() && before.trace_version() <= horizon);
            // At the bounds, what applying the write does (a large set's apply pass finds it).
            if (at_bounds) {
              steps.push_back(
                  write_step(value.has_value(), !absent, !absent && !before.trace(), keep_traces));
            }
            if (absent) {
              if (!value && keep_traces) traces_added = saturating_add(traces_added, key.size());
              if (value || keep_traces) ++new_entries;
              return;
            }
            // A change in place saves the entry: a short value over a trace, or over a value it
            // may fit (within the allocator's rounding), or a delete that leaves a trace.
            if (before.trace()) {
              if ((value && value->size() <= kSavedInPlace) || (!value && keep_traces))
                saved_bytes += CommittedMap::SavedEntries::bytes_for(0);
            } else if ((value && value->size() <= kSavedInPlace) || (!value && keep_traces)) {
              const size_t old = before.value_size();
              if (!value || old <= kSavedInPlace + 32)
                saved_bytes =
                    saturating_add(saved_bytes, CommittedMap::SavedEntries::bytes_for(old));
            }
            if (!before.trace()) {
              removed = saturating_add(removed, saturating_add(key.size(), before.value_size()));
              if (!value && keep_traces) traces_added = saturating_add(traces_added, key.size());
            } else if (value) {
              traces_removed = saturating_add(traces_removed, key.size());
            }
          });
          prior = {};
        }
        removed = saturating_add(removed, victim_bytes);
        if (keep_traces) traces_added = saturating_add(traces_added, victim_key_bytes);
        // What the apply pass works in: its scratch (at the bounds, each write's step and blocks),
        // a large set's changes of stored entries, what they save to be undone and its inserts'
        // places, the blocks of the victims made traces, and the erased entries' blocks.
        const size_t inserts = new_entries;
        const uint64_t apply_bytes = saturating_add(
            at_bounds ? writes.size() * (sizeof(WriteStep) + 2 * sizeof(CommittedEntry*))
                      : saturating_add(ApplyScratch::bytes_for(writes) +
                                           (writes.size() - inserts) * sizeof(StoredChange),
                                       saved_bytes),
            (keep_traces ? victim_count : 0) * sizeof(CommittedEntry*) +
                deletes * sizeof(CommittedEntry*) +
                (at_bounds && writes.held_bytes() > kApplyAtBounds ? writes.held_bytes() : 0));
        const uint64_t used = used_bytes();
        const uint64_t new_used = added >= removed
                                      ? saturating_add(used, added - removed)
                                      : (removed - added > used ? 0 : used - (removed - added));
        const uint64_t traces = deletion_trace_bytes();
        const uint64_t new_traces =
            saturating_add(traces - std::min(traces, traces_removed), traces_added);
        if (saturating_add(added, traces_added) > saturating_add(removed, traces_removed)) {
          const uint64_t requested = saturating_add(new_used, new_traces);
          auto limit = memory_limit_.read_or_throw();
          if (limit->has_value() && requested > **limit) {
            return unexpected(CoreError::MemoryLimitExceeded{**limit, requested});
          }
        }
        if (new_entries != 0 || added > removed) {
          // The account once applied (removals left out: they only lower it), with the write sets
          // of the other open transactions. This one's is freed block by block as it is applied, so
          // the store's copies and what is left of the set never pass the larger of the account
          // before and after by more than a block.
          const uint64_t overhead = saturating_add(
              saturating_add(map.held_overhead(), new_entries * kCommittedEntryOverhead),
              data->traces.size() * kDeletionTraceOverhead +
                  large_values * CommittedMap::kLargeValueSlack);
          const uint64_t held = saturating_add(
              saturating_add(saturating_add(new_used, 2 * new_traces), overhead), apply_bytes);
          auto limit = memory_limit_.read_or_throw();
          auto requested_now = [&] {
            const uint64_t pending = pending_bytes();
            return saturating_add(
                saturating_add(held, pending - std::min<uint64_t>(pending, writes.held_bytes())),
                queued_bytes());
          };
          if (limit->has_value()) {
            const uint64_t allowed = saturating_add(**limit, kMemoryAccountAllowance);
            const uint64_t requested =
                requested_after_frees(*queued_frees_, allowed, requested_now);
            if (requested > allowed)
              return unexpected(CoreError::MemoryLimitExceeded{**limit, requested});
          }
        }

        // Open streaming scans keep what they have yet to read as it stood when they began: saved
        // before anything changes (what a scan is saved is what it would read now, so a commit that
        // fails after saving leaves the scans' view as it was).
        if (watch_count_.load(std::memory_order_acquire) != 0) {
          std::exception_ptr saving;
          {
            auto watches = watches_.lock_or_throw();
            try {
              for (const auto& watch : *watches) {
                ScanWatch& w = *watch;
                // What the scan reads of `key` (its entry `it`, or map.end()) as the map holds it
                // now.
                auto save = [&](ByteView key, CommittedMap::iterator it) {
                  if (w.saved.contains(key))
                    return;  // saved by an earlier commit: as the scan began
                  ScanWatch::Saved saved;
                  if (it != map.end()) {
                    const CommittedEntry& entry = it.entry();
                    if (entry.version() <= w.snapshot) {
                      saved.value = entry.owned_value();
                    } else {
                      saved.stale = !entry.absent_at(w.snapshot);
                    }
                  }
                  w.saved.emplace(Bytes(key.begin(), key.end()), std::move(saved));
                };
                for (const VictimRun& run : victims.runs) {
                  auto it = map.find(run.first);
                  for (size_t i = 0; i < run.count; ++i, ++it) {
                    if (w.ahead(it.key())) save(it.key(), it);
                  }
                }
                MapWalker walk(map, writes.size());
                for (const auto& [key, value] : writes) {
                  if (w.ahead(key)) save(key, walk.find(key));
                }
              }
            } catch (...) {
              saving = std::current_exception();  // thrown once the registry's lock is released
            }
          }
          if (saving) std::rethrow_exception(saving);
        }

        // Everything the writes need is taken before any of them changes the map, and what cannot
        // be taken ahead (the leaves and fences of inserted keys) is undone if it fails: the map
        // keeps its keys, values and versions until the version below is taken, and nothing fails
        // after.
        // The deletion traces this commit leaves, merged into the set once nothing can fail.
        DeletionTraces new_trace_set;
        auto leave_trace = [&](ByteView key) { new_trace_set.emplace(v, to_string(key)); };
        // The blocks the ranges' victims become as traces (null: cleared in place).
        std::vector<CommittedEntry*> victim_blocks;
        PreparedBlocks prepared_victims{victim_blocks};
        if (keep_traces) {
          victim_blocks.reserve(victim_count);
          for (const VictimRun& run : victims.runs) {
            auto it = map.find(run.first);
            for (size_t i = 0; i < run.count; ++i, ++it) {
              victim_blocks.push_back(map.prepare_trace(it.entry()));
              leave_trace(it.key());
            }
          }
        }
        // Until the version is taken the entries of version v are those this commit inserted or
        // changed so far; a failure puts back each entry changed in place (`saved`) or swapped
        // for a new block (`changes`), then erases what it inserted: the writes' inserted keys at
        // the bounds, the first entry of each insert (a run's) of a large set, whose keys are
        // gone with the set.
        CommittedMap::SavedEntries saved;
        // One place per insert (a run's first entry): not charged, as the runs are few where the
        // inserts are many (a load), and a place takes less than the write it comes from.
        std::vector<CommittedSlot> inserted;
        auto room_for_insert = [&] {
          if (!at_bounds && inserted.size() == inserted.capacity())
            inserted.reserve(std::max<size_t>(64, 2 * inserted.capacity()));
        };
        std::vector<StoredChange> changes;
        size_t bounds_done = 0;  // at the bounds: the writes whose inserts were tried
        auto undo = [&] {
          map.restore_entries(saved);
          for (auto c = changes.rbegin(); c != changes.rend(); ++c) {
            if (c->old == nullptr) continue;
            CommittedEntry* fresh = map.swap_block(map.find(c->slot.key()), c->old);
            CommittedMap::free_entries(std::span<CommittedEntry* const>(&fresh, 1));
          }
          changes.clear();
          // Each takes back the inserts around one key, the leaves they split joined again.
          if (at_bounds) {
            size_t i = 0;
            for_each_write([&](ByteView key, std::optional<ByteView>) {
              if (i < bounds_done &&
                  (steps[i] == WriteStep::insert_value || steps[i] == WriteStep::insert_trace))
                map.undo_inserts(key, v);
              ++i;
            });
          } else {
            // From the highest key down: each takes back the inserts from its key on, so the
            // places left to visit (a long key in its entry's block) stay readable.
            std::sort(inserted.begin(), inserted.end(),
                      [](const CommittedSlot& a, const CommittedSlot& b) {
                        return compare_bytes(a.key(), b.key()) < 0;
                      });
            for (auto s = inserted.rbegin(); s != inserted.rend(); ++s)
              map.undo_inserts(s->key(), v);
          }
          note_held(*data);
        };
        // Lower bounds found before the map changed shape hold until it does.
        bool shaped = !pruned;
        if (at_bounds && !shaped) {
          MapWalker again(map, writes.size(), true);
          size_t i = 0;
          for_each_write(
              [&](ByteView key, std::optional<ByteView>) { bounds[i++] = again.lower_bound(key); });
          shaped = true;
        }
        MapWalker walk(map, writes.size());
        auto step_at = [&](ByteView key, bool value, CommittedMap::iterator at) {
          const bool present = at != map.end() && bytes_equal(at.key(), key);
          return write_step(value, present, present && at.entry().has_value(), keep_traces);
        };
        // Inserts `key` at `at`, its lower bound: a value (`value`), or a deletion trace of this
        // version, absent for every open snapshot until this commit.
        auto insert_at = [&](CommittedMap::iterator at, ByteView key,
                             std::optional<ByteView> value) {
          CommittedMap::iterator it;
          room_for_insert();
          if (!value) {
            leave_trace(key);
            it = walk.insert_before(at, key);
            CommittedMap::renew_history(it.entry(), 0, v);
          } else if (value->size() >= kPiecewiseValue) {
            std::span<uint8_t> room;
            std::tie(it, room) = walk.insert_room_before(at, key, value->size());
            copy_giving_back(room.data(), *value);
          } else {
            it = walk.insert_before(at, key, *value);
          }
          it.entry().set_version(v);
          if (!at_bounds) inserted.push_back(it.slot_now());
        };
        // The prepared block for a value written over `entry` (null: in place, when it fits and
        // `in_place`).
        auto prepare_value = [&](const CommittedEntry& entry, ByteView value, bool in_place) {
          if (!entry.has_value()) {
            // A key over its deletion trace: absent from that deletion until this commit.
            return map.prepare_value(entry, value, v, keep_traces,
                                     CommittedMap::History{entry.version(), v}, in_place);
          }
          // A birth no open snapshot predates need not be kept (nor a history made for it).
          return map.prepare_value(entry, value, v, oldest && *oldest < entry.born(), std::nullopt,
                                   in_place);
        };
        // The deletion trace a change of `entry`, the stored entry of `key`, drops.
        auto trace_of = [&](const CommittedEntry& entry, ByteView key) {
          return data->traces.find(TraceKey{entry.version(), key});
        };
        // Makes the change `step` (not an erase) of `entry` with `fresh`, its prepared block (null:
        // in place; `value` the value written), at `position()` where a block is swapped. Returns
        // the block swapped out, or null.
        auto make_change = [&](CommittedEntry& entry, WriteStep step, CommittedEntry* fresh,
                               std::optional<ByteView> value, auto&& position) -> CommittedEntry* {
          switch (step) {
            case WriteStep::set_value:
              if (fresh != nullptr) return map.swap_block(position(), fresh);
              if (!entry.has_value()) {
                map.put_value(entry, *value, v, keep_traces,
                              CommittedMap::History{entry.version(), v});
              } else {
                map.put_value(entry, *value, v, oldest && *oldest < entry.born());
              }
              return nullptr;
            // Deleting an already deleted key stores nothing, but while an older snapshot is open
            // it leaves a trace of this version: a concurrent transaction that writes the key, or
            // deletes it too, meets this one as it would on a stored key.
            case WriteStep::renew_trace:
              CommittedMap::renew_history(entry, entry.version(), v);
              entry.set_version(v);
              return nullptr;
            case WriteStep::make_trace:
              if (fresh != nullptr) {
                fresh->set_version(v);
                return map.swap_block(position(), fresh);
              }
              map.put_trace(entry);
              entry.set_version(v);
              return nullptr;
            default:
              return nullptr;
          }
        };
        // Takes the entry of `key` at `it` out of the map through `w`, its block freed with the
        // others.
        // Counts the entry of `key`, its block `entry` out of the map, as erased: freed with the
        // others.
        auto note_erased = [&](ByteView key, CommittedEntry& entry) {
          erased.blocks.push_back(&entry);
          erased.bytes = saturating_add(
              erased.bytes,
              saturating_add(
                  key.size() + entry.value().size(),
                  CommittedMap::kEntryOverhead +
                      (CommittedMap::holds_large(entry) ? CommittedMap::kLargeValueSlack : 0)));
        };
        auto erase_entry = [&](ByteView key, CommittedMap::iterator it, MapWalker& w) {
          note_erased(key, it.entry());
          w.detach(it);
          shaped = false;
        };
        map.mark_inserts();
        try {
          if (at_bounds) {
            // In key order: each insert made at its bound (the first at the bound validation
            // found, the others looked up again), each change of a stored entry prepared.
            for_each_write([&](ByteView key, std::optional<ByteView> value) {
              const size_t i = bounds_done++;
              const WriteStep step = steps[i];
              CommittedEntry* fresh = nullptr;
              if (step == WriteStep::insert_value || step == WriteStep::insert_trace) {
                insert_at(shaped ? bounds[i] : walk.lower_bound(key), key, value);
                shaped = false;
              } else if (step == WriteStep::set_value) {
                fresh = prepare_value(*stored[i], *value, true);
              } else if (step == WriteStep::make_trace) {
                fresh = map.prepare_trace(*stored[i]);
              }
              fresh_blocks.push_back(fresh);  // held there before anything else can fail
              if (step == WriteStep::make_trace || step == WriteStep::renew_trace) leave_trace(key);
            });
          } else {
            // In the order the entries were written, each block of the write set freed once read:
            // the inserts made, every other change but an erase made too, what it changes in place
            // saved first, a block it swaps out kept.
            changes.reserve(writes.size() - inserts);
            BlockLanes& lanes = scratch.lanes;
            std::vector<CommittedMap::RunEntry>& run = scratch.run;
            auto prepare = [&](const WriteEntry& w, WriteStep step, CommittedMap::iterator at) {
              if (step == WriteStep::insert_value || step == WriteStep::insert_trace) {
                insert_at(at, w.first, w.second);
                return;
              }
              if (step == WriteStep::nothing) return;
              StoredChange c{at.slot_now(), nullptr, data->traces.end(), step};
              if (step != WriteStep::erase) {
                CommittedEntry& entry = at.entry();
                if (!entry.has_value()) c.trace = trace_of(entry, w.first);
                CommittedEntry* fresh = nullptr;
                if (step == WriteStep::set_value) {
                  fresh = prepare_value(entry, *w.second, w.second->size() <= kSavedInPlace);
                }
                if (step == WriteStep::make_trace) fresh = map.prepare_trace(entry);
                if (fresh == nullptr) saved.save(entry);
                c.old = make_change(entry, step, fresh, w.second, [&] { return at; });
                if (c.old != nullptr) c.slot.entry = fresh;
              }
              changes.push_back(c);  // reserved: recorded as soon as made
              if (step == WriteStep::make_trace || step == WriteStep::renew_trace)
                leave_trace(w.first);
            };
            writes.consume_blocks(
                [&](std::span<const WriteEntry> block) {
                  lanes.split(block);
                  for (size_t l = 0; l < lanes.lanes(); ++l) {
                    const std::span<const uint32_t> lane = lanes.lane(l);
                    for (size_t j = 0; j < lane.size();) {
                      const WriteEntry& w = block[lane[j]];
                      const CommittedMap::iterator at = walk.lower_bound(w.first);
                      const WriteStep step = step_at(w.first, w.second.has_value(), at);
                      if (step != WriteStep::insert_value || w.second->size() >= kPiecewiseValue) {
                        prepare(w, step, at);
                        ++j;
                        continue;
                      }
                      // The lane's keys after this one that lie below `at` are absent too, with the
                      // same lower bound: its values go in as one run, and its deletes store
                      // nothing while no snapshot is open (a unique index's probe keys between its
                      // entries).
                      run.clear();
                      size_t r = j;
                      for (; r < lane.size(); ++r) {
                        const WriteEntry& e = block[lane[r]];
                        if (r != j && at != map.end() && at.compare(SlotProbe(e.first)) <= 0) break;
                        if (!e.second) {
                          if (keep_traces) break;
                          continue;
                        }
                        if (e.second->size() >= kPiecewiseValue) break;
                        run.push_back(CommittedMap::RunEntry{e.first, *e.second});
                      }
                      if (run.size() == 1) {
                        prepare(w, step, at);
                      } else {
                        bool first = true;
                        room_for_insert();
                        walk.insert_run_before(at, run, [&](CommittedMap::iterator it) {
                          it.entry().set_version(v);
                          if (std::exchange(first, false)) inserted.push_back(it.slot_now());
                        });
                      }
                      j = r;
                    }
                  }
                  for (uint32_t i : lanes.strays()) {
                    const WriteEntry& w = block[i];
                    const CommittedMap::iterator at = walk.lower_bound(w.first);
                    prepare(w, step_at(w.first, w.second.has_value(), at), at);
                  }
                },
                scratch.entries);
          }
        } catch (...) {
          undo();
          throw;
        }

        // From here on nothing allocates.
        const uint64_t taken = commit_version_.fetch_add(1, std::memory_order_acq_rel) + 1;
        assert(taken == v);
        (void)taken;
        applying = false;
        snapshots_.lock_ignoring_poison()->applying = 0;
        if (!keep_traces) {
          DetachedBlocks detached;
          // The blocks and leaves detached are charged as queued until freed.
          const uint64_t overhead_before = map.held_overhead();
          for (const VictimRun& run : victims.runs) {
            map.detach(map.find(run.first), run.count, detached, run.large);
          }
          free_detached_later(std::move(detached),
                              saturating_add(victim_bytes, overhead_before - map.held_overhead()),
                              queued_frees_);
        } else {
          size_t j = 0;
          for (const VictimRun& run : victims.runs) {
            auto it = map.find(run.first);
            for (size_t i = 0; i < run.count; ++i, ++it) {
              map.put_trace(it, std::exchange(victim_blocks[j++], nullptr));
              it.entry().set_version(v);
            }
          }
        }
        if (!victims.runs.empty()) {
          shaped = false;
          walk.forget();
        }
        victims = {};
        if (at_bounds) {
          size_t i = 0;
          for_each_write([&](ByteView key, std::optional<ByteView> value) {
            const WriteStep step = steps[i];
            // A change in place reaches the entry through its block, wherever its slot now is.
            auto position = [&, i, key] { return shaped ? bounds[i] : walk.lower_bound(key); };
            if (step == WriteStep::erase) {
              erase_entry(key, position(), walk);
            } else if (step == WriteStep::set_value || step == WriteStep::renew_trace ||
                       step == WriteStep::make_trace) {
              CommittedEntry& entry = *stored[i];
              if (!entry.has_value()) {
                const auto t = trace_of(entry, key);
                if (t != data->traces.end()) data->traces.erase(t);
              }
              CommittedEntry* old = make_change(
                  entry, step, std::exchange(fresh_blocks[i], nullptr), value, position);
              if (old != nullptr)
                CommittedMap::free_entries(std::span<CommittedEntry* const>(&old, 1));
            }
            ++i;
          });
        } else {
          // The erases last, in the order read: each lane of a block ascends, so an erase lies a
          // few steps on from the one before, and where a lane ends the walk searches (sorting
          // them by key first cost more than the searches it saved).
          // The erases are gathered at the front, in the order read, as the other changes end.
          size_t erase_count = 0;
          for (StoredChange& c : changes) {
            if (c.step == WriteStep::erase) {
              changes[erase_count++] = c;
              continue;
            }
            if (c.trace != data->traces.end()) data->traces.erase(c.trace);
            if (c.old != nullptr)
              CommittedMap::free_entries(std::span<CommittedEntry* const>(&c.old, 1));
          }
          // Each ascending stretch goes in one pass over its leaves.
          for (size_t first = 0; first < erase_count;) {
            size_t last = first + 1;
            while (last < erase_count &&
                   compare_bytes(changes[last - 1].slot.key(), changes[last].slot.key()) < 0)
              ++last;
            map.detach_ascending(
                last - first,
                [&](size_t i) -> const CommittedSlot& { return changes[first + i].slot; },
                [&](const CommittedSlot& slot) { note_erased(slot.key(), *slot.entry); });
            first = last;
          }
          if (erase_count != 0) {
            shaped = false;
            walk.forget();
          }
          changes.clear();
        }
        data->traces.merge(new_trace_set);
        used_bytes_.store(new_used, std::memory_order_release);
        trace_bytes_.store(new_traces, std::memory_order_release);
        note_held(*data);
        return {};
      }();
    } catch (...) {
      failed = std::current_exception();
    }
    if (applying) {
      // The commit failed after snapshots could take its version: one that did reads a version
      // with no changes, so the version is taken all the same (a later commit's changes must be
      // newer than it); with none, the version is not used.
      auto registry = snapshots_.lock_ignoring_poison();
      const uint64_t v = registry->applying;
      if (registry->open.contains(v)) commit_version_.fetch_add(1, std::memory_order_acq_rel);
      registry->applying = 0;
    }
  }
  if (failed) std::rethrow_exception(failed);
  return done;
}

}  // namespace morvel
