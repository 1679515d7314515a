#include "core/kv/memory_transaction.h"

#include <array>
#include <vector>

#include "common/endian.h"
#include "core/kv/counter_allocator.h"
#include "core/kv/memory_scan_iter.h"
#include "core/kv/memory_txn_state.h"

namespace morvel {
namespace {

// The scan's merge of the write set over the committed map in [start, end): committed entries
// and own writes in key order, a key both hold met once.
class RangeMerge {
 public:
  RangeMerge(const CommittedMap& map, const WriteSet& writes, ByteView start, ByteView end)
      : c_(map.lower_bound(start)),
        c_end_(map.lower_bound(end)),
        w_(writes.lower_bound(start)),
        writes_end_(writes.end()),
        end_(end) {}
  bool has_committed() const { return c_ != c_end_; }
  bool has_own() const { return w_ != writes_end_ && compare_bytes(w_->first, end_) < 0; }
  bool done() const { return !has_committed() && !has_own(); }
  // What comes next (not done()): < 0 the committed entry, > 0 the own write, 0 both.
  int order() const {
    if (!has_committed()) return 1;
    if (!has_own()) return -1;
    return compare_bytes(c_.key(), w_->first);
  }
  // Steps past what `order` (order()'s answer) said comes next.
  void step(int order) {
    if (order <= 0) ++c_;
    if (order >= 0) ++w_;
  }
  CommittedMap::iterator& committed() { return c_; }
  WriteEntry own() const { return *w_; }

  // Moves the merge on to [start, end). `from_here`: every key before where it stands is below
  // `start` (the range lies at or past the last one's end), so it steps forward a few keys
  // before searching.
  void restart(const CommittedMap& map, const WriteSet& writes, ByteView start, ByteView end,
               bool from_here) {
    c_ = step_to(c_, map.end(), start, from_here, [&](ByteView k) { return map.lower_bound(k); });
    c_end_ = step_to(c_, map.end(), end, true, [&](ByteView k) { return map.lower_bound(k); });
    w_ = step_to(w_, writes_end_, start, from_here,
                 [&](ByteView k) { return writes.lower_bound(k); });
    end_ = end;
  }

 private:
  static ByteView key_of(const CommittedMap::iterator& it) { return it.key(); }
  static ByteView key_of(const WriteSet::const_iterator& it) { return it->first; }
  template <class It, class Search>
  static It step_to(It it, It last, ByteView key, bool from_here, Search&& search) {
    constexpr int kSteps = 4;
    return step_or_search(
        it, last, from_here ? kSteps : 0,
        [&](const It& i) { return compare_bytes(key_of(i), key) < 0; },
        [&] { return search(key); });
  }

  CommittedMap::iterator c_;
  CommittedMap::iterator c_end_;
  WriteSet::const_iterator w_;
  const WriteSet::const_iterator writes_end_;
  ByteView end_;
};

// The scan's merge of the write set over the committed map (MemoryScanIter's steps) up to its
// first pair, without opening it: the committed keys it steps onto are recorded as read, and
// the keys changed after the snapshot that it passes over before that pair are recorded as
// stale, as the scan records them once asked for its first pair. The merge stays at that pair.
std::optional<ByteView> first_merged_key(MemoryTxnState& st, RangeMerge& merge,
                                         std::vector<ByteView>& stale) {
  const uint64_t snapshot = st.snapshot.version();
  while (true) {
    for (CommittedMap::iterator& c = merge.committed(); merge.has_committed(); ++c) {
      const CommittedEntry& entry = c.entry();
      if (entry.version() > snapshot) {
        if (!entry.absent_at(snapshot) && !st.write_set.contains(c.key())) {
          stale.push_back(c.key());
        }
        continue;
      }
      if (entry.has_value()) break;  // else a deletion kept for conflict checks
    }
    if (!stale.empty()) {
      for (ByteView key : stale) record_read(st.read_set, key);
      st.stale_read = true;
      stale.clear();
    }
    if (merge.done()) return std::nullopt;
    const int order = merge.order();
    if (order < 0) {
      const ByteView key = merge.committed().key();
      record_read(st.read_set, key);
      return key;
    }
    // An own write, over a committed key when order is 0.
    if (order == 0) record_read(st.read_set, merge.committed().key());
    const WriteEntry own = merge.own();
    if (own.second) return own.first;
    merge.step(order);  // an own delete: passed over
  }
}

}  // namespace

MemoryTransaction::MemoryTransaction(std::shared_ptr<MemoryKv> store, TxnMode mode)
    : state_(std::make_shared<MemoryTxnState>()) {
  state_->txn_id = store->take_txn_id();
  state_->snapshot = store->acquire_snapshot();
  state_->mode = mode;
  state_->store = std::move(store);
  state_->charge.bind(state_->store);
}

uint64_t MemoryTransaction::txn_id() const { return state_->txn_id; }
uint64_t MemoryTransaction::snapshot_version() const { return state_->snapshot.version(); }
TxnMode MemoryTransaction::mode() const { return state_->mode; }
bool MemoryTransaction::ended() const { return state_->finished != 0; }
const std::shared_ptr<MemoryKv>& MemoryTransaction::store() const { return state_->store; }
std::optional<std::optional<Bytes>> MemoryTransaction::own_write(ByteView key) {
  MemoryTxnState& st = *state_;
  if (st.finished != 0) return std::nullopt;
  if (auto it = st.write_set.find(key); it != st.write_set.end()) return it->owned_value();
  if (deleted_range_end(st.deleted_ranges, key) != nullptr) {
    return std::optional<std::optional<Bytes>>(std::optional<Bytes>{});
  }
  return std::nullopt;
}

std::optional<CoreResult<uint64_t>> MemoryTransaction::reserve_counter_here(ByteView key,
                                                                            uint64_t count) {
  MemoryTxnState& st = *state_;
  if (st.finished != 0 || st.mode != TxnMode::ReadWrite || !st.store) return std::nullopt;
  if (!st.deleted_ranges.empty() && deleted_range_end(st.deleted_ranges, key) != nullptr) {
    return std::nullopt;
  }
  CounterAllocator& counters = st.store->counters();
  const WriteSet::Spot spot = st.write_set.spot(key);
  uint64_t first = 0;
  if (const WriteEntry* own = spot.entry()) {
    if (!own->second || own->second->size() != 8) return std::nullopt;
    first = counters.reserve(key, load_be<uint64_t>(own->second->data()), count);
  } else if (const std::optional<uint64_t> known = counters.reserve_known(key, count)) {
    first = *known;
  } else {
    return std::nullopt;
  }
  // The last of the `count` values, as the counter's new value (saturating, as reserving does).
  const uint64_t more = count == 0 ? 0 : count - 1;
  std::array<uint8_t, 8> value;
  store_be<uint64_t>(value.data(), more > UINT64_MAX - first ? UINT64_MAX : first + more);
  if (auto room =
          st.charge.check_write(key.size(), key.size() + value.size() + kWriteEntryOverhead);
      !room) {
    return CoreResult<uint64_t>(unexpected(std::move(room).error()));
  }
  st.write_set.assign_at(spot, key, ByteView(value));
  st.charge.settle_to(st.write_set.held_bytes());
  return CoreResult<uint64_t>(first);
}

CounterAllocator* MemoryTransaction::counters() {
  return state_->finished != 0 || !state_->store ? nullptr : &state_->store->counters();
}

CoreResult<std::optional<Bytes>> MemoryTransaction::get(ByteView key) {
  MemoryTxnState& st = *state_;
  if (st.finished != 0) return unexpected(CoreError::TxnClosed{});
  if (auto it = st.write_set.find(key); it != st.write_set.end()) return it->owned_value();
  return get_unwritten(key);
}

CoreResult<void> MemoryTransaction::get_ascending(std::span<const ByteView> keys,
                                                  std::vector<std::optional<Bytes>>& out) {
  MemoryTxnState& st = *state_;
  if (st.finished != 0) return unexpected(CoreError::TxnClosed{});
  return st.write_set.read_ascending(keys, out, [&](ByteView key) { return get_unwritten(key); });
}

CoreResult<void> MemoryTransaction::get_ascending_views(std::span<const ByteView> keys,
                                                        std::span<std::optional<ByteView>> out,
                                                        std::span<Bytes> held) {
  MemoryTxnState& st = *state_;
  if (st.finished != 0) return unexpected(CoreError::TxnClosed{});
  if (keys.empty()) return {};
  const WriteSet& set = st.write_set;
  auto w = set.lower_bound(keys.front());
  for (size_t i = 0; i < keys.size(); ++i) {
    w = set.lower_bound_from(w, keys[i]);
    if (w != set.end()) {
      const WriteEntry own = *w;
      if (bytes_equal(own.first, keys[i])) {
        out[i] = own.second;
        continue;
      }
    }
    std::optional<Bytes> value = MORVEL_TRY(get_unwritten(keys[i]));
    out[i].reset();
    if (value) {
      held[i] = std::move(*value);
      out[i] = ByteView(held[i]);
    }
  }
  return {};
}

CoreResult<std::optional<Bytes>> MemoryTransaction::get_unwritten(ByteView key) {
  MemoryTxnState& st = *state_;
  const bool range_deleted = deleted_range_end(st.deleted_ranges, key) != nullptr;
  std::optional<Bytes> value;
  bool record = false;
  {
    auto data = st.store->committed().read_or_throw();
    auto it = data->map.find(key);
    if (it == data->map.end()) return std::nullopt;
    const uint64_t snapshot = st.snapshot.version();
    // A range deletion removes what the snapshot held; a key another transaction gave a value
    // since was never part of it (a scan would not have shown it) and stays readable.
    const CommittedEntry& entry = it.entry();
    if (range_deleted && !(entry.version() > snapshot && entry.absent_at(snapshot))) {
      return std::nullopt;
    }
    value = entry.owned_value();
    // A retained deletion newer than the snapshot is a change this transaction observed,
    // unless the key had no value at the snapshot either.
    record = value.has_value() || (entry.version() > snapshot && !entry.absent_at(snapshot));
  }
  // A read-only transaction never validates its reads.
  if (record && st.mode != TxnMode::ReadOnly) record_read(st.read_set, key);
  return value;
}

CoreResult<void> MemoryTransaction::put(ByteView key, ByteView value) {
  MemoryTxnState& st = *state_;
  if (st.finished != 0) return unexpected(CoreError::TxnClosed{});
  if (st.mode == TxnMode::ReadOnly) return unexpected(CoreError::TxnReadOnly{});
  if (auto room =
          st.charge.check_write(key.size(), key.size() + value.size() + kWriteEntryOverhead);
      !room) {
    return room;
  }
  st.write_set.put(key, value);
  st.charge.settle_to(st.write_set.held_bytes());
  return {};
}

CoreResult<std::span<uint8_t>> MemoryTransaction::put_room(ByteView key, size_t size) {
  MemoryTxnState& st = *state_;
  if (st.finished != 0) return unexpected(CoreError::TxnClosed{});
  if (st.mode == TxnMode::ReadOnly) return unexpected(CoreError::TxnReadOnly{});
  MORVEL_TRY_VOID(st.charge.check_write(key.size(), key.size() + size + kWriteEntryOverhead));
  const std::span<uint8_t> room = st.write_set.assign_room(key, size);
  st.charge.settle_to(st.write_set.held_bytes());
  return room;
}

uint8_t* MemoryTransaction::grow_value(size_t key_size, size_t more) {
  return state_->write_set.grow_open(key_size, more);
}

std::span<uint8_t> MemoryTransaction::value_so_far() { return state_->write_set.open_bytes(); }

CoreResult<void> MemoryTransaction::place_value(ByteView key, size_t skip) {
  MemoryTxnState& st = *state_;
  CoreResult<void> ok;
  if (st.finished != 0) {
    ok = unexpected(CoreError::TxnClosed{});
  } else if (st.mode == TxnMode::ReadOnly) {
    ok = unexpected(CoreError::TxnReadOnly{});
  } else {
    ok = st.charge.check_write(
        key.size(), key.size() + st.write_set.open_bytes().size() - skip + kWriteEntryOverhead);
  }
  if (!ok) {
    st.write_set.drop_open();
    return ok;
  }
  st.write_set.place_open(key, skip);
  st.charge.settle_to(st.write_set.held_bytes());
  return {};
}

void MemoryTransaction::drop_value() { state_->write_set.drop_open(); }

CoreResult<void> MemoryTransaction::delete_key(ByteView key) {
  MemoryTxnState& st = *state_;
  if (st.finished != 0) return unexpected(CoreError::TxnClosed{});
  if (st.mode == TxnMode::ReadOnly) return unexpected(CoreError::TxnReadOnly{});
  if (auto room = st.charge.check_write(key.size(), key.size() + kWriteEntryOverhead); !room)
    return room;
  st.write_set.put_delete(key);
  st.charge.settle_to(st.write_set.held_bytes());
  return {};
}

CoreResult<void> MemoryTransaction::delete_range(ByteView start, ByteView end) {
  MemoryTxnState& st = *state_;
  if (st.finished != 0) return unexpected(CoreError::TxnClosed{});
  if (st.mode == TxnMode::ReadOnly) return unexpected(CoreError::TxnReadOnly{});
  if (compare_bytes(start, end) >= 0) return {};
  // Own writes become tombstones rather than leaving the set: they still conflict as the
  // deletes of a scan would, and an open scan's place in the set stays valid.
  for (auto it = st.write_set.lower_bound(start);
       it != st.write_set.end() && compare_bytes(it->first, end) < 0; ++it) {
    st.write_set.make_delete(it);
  }
  // No committed entry in the range that the snapshot held, or that changed since: the scan and
  // deletes it stands for would find nothing and write nothing, so the transaction stays without
  // a write (a commit with none validates no reads). Traces and keys first given a value after
  // the snapshot read alike either way; the walk passes over them to the first other entry.
  {
    auto data = st.store->committed().read_or_throw();
    const uint64_t snapshot = st.snapshot.version();
    CommittedMap::iterator it = data->map.lower_bound(start);
    for (; it != data->map.end() && compare_bytes(it.key(), end) < 0; ++it) {
      const CommittedEntry& entry = it.entry();
      const bool absent =
          entry.version() <= snapshot ? !entry.has_value() : entry.absent_at(snapshot);
      if (!absent) break;
    }
    if (it == data->map.end() || compare_bytes(it.key(), end) >= 0) return {};
  }
  add_deleted_range(st.deleted_ranges, Bytes(start.begin(), start.end()),
                    Bytes(end.begin(), end.end()));
  return {};
}

CoreResult<void> MemoryTransaction::walk_range_states(ByteView start, ByteView end, void* fn,
                                                      RangeStatesVisit call) {
  MemoryTxnState& st = *state_;
  if (st.finished != 0) return unexpected(CoreError::TxnClosed{});
  if (compare_bytes(start, end) >= 0) return {};
  constexpr size_t kBatch = 1024;
  std::vector<RangeKeyState> batch;
  batch.reserve(kBatch);
  auto data = st.store->committed().read_or_throw();
  const CommittedMap& map = data->map;
  const uint64_t snapshot = st.snapshot.version();
  RangeMerge merge(map, st.write_set, start, end);
  // The end of the own deleted range holding the last committed key looked up, if any: keys in
  // ascending order search the ranges again only past it.
  const Bytes* covered_to = nullptr;
  const auto deleted = [&](ByteView key) {
    if (covered_to == nullptr || compare_bytes(key, *covered_to) >= 0) {
      covered_to = deleted_range_end(st.deleted_ranges, key);
    }
    return covered_to != nullptr;
  };
  while (!merge.done()) {
    const int order = merge.order();
    RangeKeyState s;
    if (order > 0) {
      const WriteEntry own = merge.own();
      s.key = own.first;
      s.now = own.second;
    } else {
      const CommittedMap::iterator c = merge.committed();
      const CommittedEntry& entry = c.entry();
      s.key = c.key();
      if (entry.version() > snapshot && !entry.absent_at(snapshot)) {
        // The snapshot's pair is gone: the commit's check of the deleted range meets it.
        st.stale_read = true;
        merge.step(order);
        continue;
      }
      if (entry.version() <= snapshot && entry.has_value()) s.before = entry.value();
      if (order == 0) {
        s.now = merge.own().second;
      } else if (!deleted(s.key)) {
        s.now = s.before;  // as a scan shows it
      }
    }
    merge.step(order);
    if (!s.before && !s.now) continue;
    batch.push_back(s);
    if (batch.size() == kBatch) {
      MORVEL_TRY_VOID(call(fn, batch));
      batch.clear();
    }
  }
  if (!batch.empty()) MORVEL_TRY_VOID(call(fn, batch));
  return {};
}

CoreResult<KvScanIterator> MemoryTransaction::scan_prefix(ByteView prefix) {
  if (state_->finished != 0) return unexpected(CoreError::TxnClosed{});
  auto guard = state_->store->committed().read_or_throw();
  Bytes p(prefix.begin(), prefix.end());
  return KvScanIterator(
      std::make_unique<MemoryScanIter>(state_, std::move(guard), p, std::nullopt, p));
}

CoreResult<KvScanIterator> MemoryTransaction::scan_range(ByteView start, ByteView end) {
  if (state_->finished != 0) return unexpected(CoreError::TxnClosed{});
  // A reversed range is treated as empty rather than an error.
  auto guard = state_->store->committed().read_or_throw();
  return KvScanIterator(
      std::make_unique<MemoryScanIter>(state_, std::move(guard), Bytes(start.begin(), start.end()),
                                       Bytes(end.begin(), end.end()), std::nullopt));
}

std::optional<CoreResult<std::optional<Bytes>>> MemoryTransaction::first_key(ByteView start,
                                                                             ByteView end) {
  MemoryTxnState& st = *state_;
  if (st.finished != 0) return CoreResult<std::optional<Bytes>>(unexpected(CoreError::TxnClosed{}));
  if (!st.deleted_ranges.empty()) return std::nullopt;
  if (st.mode != TxnMode::ReadOnly) return first_own_or_committed_key(start, end);
  if (!st.write_set.empty()) return std::nullopt;
  std::optional<Bytes> found;
  if (compare_bytes(start, end) < 0) {
    auto data = st.store->committed().read_or_throw();
    const uint64_t snapshot = st.snapshot.version();
    for (auto it = data->map.lower_bound(start); it != data->map.end(); ++it) {
      const ByteView key = it.key();
      if (compare_bytes(key, end) >= 0) break;
      const CommittedEntry& entry = it.entry();
      if (entry.version() > snapshot) {
        // As the scan: the snapshot's pair is gone, so the commit reports the conflict.
        if (!entry.absent_at(snapshot)) {
          record_read(st.read_set, key);
          st.stale_read = true;
        }
        continue;
      }
      if (entry.has_value()) {
        found.emplace(key.begin(), key.end());
        break;
      }
    }
  }
  return CoreResult<std::optional<Bytes>>(std::move(found));
}

CoreResult<std::optional<Bytes>> MemoryTransaction::first_own_or_committed_key(ByteView start,
                                                                               ByteView end) {
  MemoryTxnState& st = *state_;
  if (compare_bytes(start, end) >= 0) return std::optional<Bytes>();
  auto data = st.store->committed().read_or_throw();
  RangeMerge merge(data->map, st.write_set, start, end);
  std::vector<ByteView> stale;
  const std::optional<ByteView> key = first_merged_key(st, merge, stale);
  if (!key) return std::optional<Bytes>();
  return std::optional<Bytes>(Bytes(key->begin(), key->end()));
}

std::optional<CoreResult<size_t>> MemoryTransaction::first_range_with_key(
    std::span<const KeyRange> ranges) {
  MemoryTxnState& st = *state_;
  if (st.finished != 0) return CoreResult<size_t>(unexpected(CoreError::TxnClosed{}));
  if (!st.deleted_ranges.empty() || st.mode == TxnMode::ReadOnly) return std::nullopt;
  size_t i = 0;
  while (i < ranges.size() && compare_bytes(ranges[i].start, ranges[i].end) >= 0) ++i;
  if (i == ranges.size()) return CoreResult<size_t>(i);
  auto data = st.store->committed().read_or_throw();
  const CommittedMap& map = data->map;
  RangeMerge merge(map, st.write_set, ranges[i].start, ranges[i].end);
  std::vector<ByteView> stale;
  // The merge stops below the last range's end, and every key it passed over lies below it
  // too: a range from there on continues it.
  while (true) {
    if (first_merged_key(st, merge, stale)) return CoreResult<size_t>(i);
    const ByteView walked_to = ranges[i].end;
    do {
      if (++i == ranges.size()) return CoreResult<size_t>(i);
    } while (compare_bytes(ranges[i].start, ranges[i].end) >= 0);
    merge.restart(map, st.write_set, ranges[i].start, ranges[i].end,
                  compare_bytes(walked_to, ranges[i].start) <= 0);
  }
}

CoreResult<void> MemoryTransaction::commit() {
  MemoryTxnState& st = *state_;
  if (st.finished != 0) return unexpected(CoreError::TxnClosed{});
  if (st.open_scans != 0) {
    // The open iterator holds the committed read lock; committing would wait for it forever.
    st.finished = 2;
    st.snapshot.release();
    return unexpected(CoreError::TxnClosed{});
  }
  st.finished = 1;
  CoreResult<void> result;
  if (st.stale_read) {
    result = unexpected(CoreError::TxnConflict{});
  } else if (st.mode == TxnMode::ReadWrite &&
             (!st.write_set.empty() || !st.deleted_ranges.empty())) {
    result = st.store->commit_writes(st.snapshot, st.read_set, std::move(st.write_set),
                                     st.deleted_ranges);
  }
  st.write_set.clear();
  st.charge.release();
  st.deleted_ranges.clear();
  st.read_set.clear();
  st.snapshot.release();
  return result;
}

CoreResult<void> MemoryTransaction::rollback() {
  MemoryTxnState& st = *state_;
  if (st.finished != 0) return unexpected(CoreError::TxnClosed{});
  st.finished = 2;
  st.snapshot.release();
  // The sets are freed with the state: an open iterator may still be walking the write set.
  if (st.open_scans == 0) {
    st.write_set.clear();
    st.charge.release();
    st.deleted_ranges.clear();
    st.read_set.clear();
  }
  return {};
}

}  // namespace morvel
