#include "core/lsm/lsm_transaction.h"

#include <algorithm>
#include <iterator>

#include "core/lsm/lsm_kv.h"

namespace morvel::lsm {

LsmTransaction::LsmTransaction(std::shared_ptr<LsmKv> store, TxnMode mode)
    : store_(std::move(store)), mode_(mode) {
  snapshot_seq_ = store_->begin_snapshot();
  txn_id_ = store_->take_txn_id();
}

LsmTransaction::~LsmTransaction() { store_->end_snapshot(snapshot_seq_); }

CoreResult<std::optional<Bytes>> LsmTransaction::get(ByteView key) {
  place_pending_through(key, key);
  if (auto it = write_set_.find(key); it != write_set_.end()) return it->owned_value();
  return get_unwritten(key);
}

CoreResult<std::optional<Bytes>> LsmTransaction::get_unwritten(ByteView key) {
  // A read-only transaction never validates its reads.
  if (mode_ != TxnMode::ReadOnly) record_read(*read_set_, key);
  auto found = MORVEL_TRY(store_->get_at_snapshot(key, snapshot_seq_));
  if (!found) return std::optional<Bytes>{};
  return std::move(found->value);
}

CoreResult<void> LsmTransaction::get_ascending(std::span<const ByteView> keys,
                                               std::vector<std::optional<Bytes>>& out) {
  if (!keys.empty()) place_pending_through(keys.front(), keys.back());
  return write_set_.read_ascending(keys, out, [&](ByteView key) { return get_unwritten(key); });
}

std::optional<CoreResult<std::optional<Bytes>>> LsmTransaction::first_key(ByteView start,
                                                                          ByteView end) {
  place_pending_for(start, end);
  // A read-only transaction never validates its reads.
  ReadSet* reads = mode_ == TxnMode::ReadOnly ? nullptr : read_set_.get();
  return store_->first_key_at(start, end, snapshot_seq_, write_set_, reads);
}

CoreResult<void> LsmTransaction::put(Bytes key, Bytes value) { return put_view(key, value); }

CoreResult<void> LsmTransaction::delete_key(Bytes key) { return delete_view(key); }

CoreResult<void> LsmTransaction::put_view(ByteView key, ByteView value) {
  if (mode_ == TxnMode::ReadOnly) return unexpected(CoreError::TxnReadOnly{});
  place_pending_before_write(key);
  // Possibly a counter's draw over a key delete_range passed over: the commit looks.
  if (value.size() == 8 && !deleted_ranges_.empty()) counter_after_range_ = true;
  write_set_.put(key, value);
  return {};
}

void LsmTransaction::record_deleted_range_counters() {
  // A commit stores a counter's 8-byte write without a conflict check unless the key was read.
  // delete_range leaves the keys it turned into tombstones out of the read set (their check as
  // writes finds the same), so a counter written over one of them is recorded here, as the
  // range's read would have recorded it.
  std::vector<Bytes> held;
  for (const auto& [start, end] : deleted_ranges_) {
    for (auto it = write_set_.lower_bound(start);
         it != write_set_.end() && compare_bytes(it->first, end) < 0; ++it) {
      if (!it->second || it->second->size() != 8 || read_set_->contains(it->first)) continue;
      auto found = store_->get_at_snapshot(it->first, snapshot_seq_);
      // A failed read records the key: the commit's check then meets the failure itself.
      if (!found || *found) held.emplace_back(it->first.begin(), it->first.end());
    }
  }
  for (const Bytes& key : held) record_read(*read_set_, key);
}

CoreResult<void> LsmTransaction::delete_view(ByteView key) {
  if (mode_ == TxnMode::ReadOnly) return unexpected(CoreError::TxnReadOnly{});
  place_pending_before_write(key);
  write_set_.put_delete(key);
  return {};
}

void LsmTransaction::record_reads(const LsmScanView& view) {
  std::vector<ByteView> keys;
  keys.reserve(view.size());
  for (const auto& pair : view) keys.push_back(pair.first);
  read_set_->insert_ascending(keys);
}

CoreResult<KvScanIterator> LsmTransaction::scan(ByteView lower, std::optional<ByteView> upper,
                                                std::optional<ByteView> prefix) {
  place_pending_for(lower, upper);
  LsmScanView view = MORVEL_TRY(store_->collect_range(lower, upper, snapshot_seq_));
  if (mode_ != TxnMode::ReadOnly) record_reads(view);
  // The write-set part of the range, applied over the committed view in key order: both are
  // sorted, so one merge pass replaces or removes the committed entries it shadows.
  auto first = write_set_.lower_bound(lower);
  auto last = first;
  for (; last != write_set_.end(); ++last) {
    if (upper && compare_bytes(last->first, *upper) >= 0) break;
    if (prefix && !starts_with(last->first, *prefix)) break;
    if (mode_ != TxnMode::ReadOnly) record_read(*read_set_, last->first);
  }
  if (first == last) return KvScanIterator::from_lsm_view(std::move(view));
  LsmScanView merged;
  merged.reserve(view.size() + static_cast<size_t>(std::distance(first, last)));
  auto v = view.begin();
  for (auto w = first; w != last; ++w) {
    while (v != view.end() && compare_bytes(v->first, w->first) < 0)
      merged.push_back(std::move(*v++));
    if (v != view.end() && bytes_equal(v->first, w->first)) ++v;  // shadowed by the own write
    if (w->second)
      merged.emplace_back(Bytes(w->first.begin(), w->first.end()),
                          w->owned_value());  // a tombstone removes it
  }
  std::move(v, view.end(), std::back_inserter(merged));
  return KvScanIterator::from_lsm_view(std::move(merged));
}

CoreResult<KvScanIterator> LsmTransaction::scan_prefix(ByteView prefix) {
  const Bytes end = prefix_successor(prefix);  // empty: no upper bound
  std::optional<ByteView> upper;
  if (!end.empty()) upper = ByteView(end);
  return scan(prefix, upper, prefix);
}

CoreResult<KvScanIterator> LsmTransaction::scan_range(ByteView start, ByteView end) {
  if (compare_bytes(start, end) >= 0) return KvScanIterator::from_lsm_view({});
  return scan(start, end, std::nullopt);
}

CoreResult<KvScanIterator> LsmTransaction::scan_range_streaming(ByteView start, ByteView end) {
  if (compare_bytes(start, end) >= 0) return KvScanIterator::from_lsm_view({});
  place_pending_for(start, end);
  std::vector<std::pair<Bytes, std::optional<Bytes>>> own;
  for (auto it = write_set_.lower_bound(start);
       it != write_set_.end() && compare_bytes(it->first, end) < 0; ++it) {
    own.emplace_back(Bytes(it->first.begin(), it->first.end()), it->owned_value());
  }
  // A read-only transaction never validates its reads.
  std::shared_ptr<ReadSet> reads = mode_ == TxnMode::ReadOnly ? nullptr : read_set_;
  auto stream =
      MORVEL_TRY(store_->open_scan_stream(start, end, snapshot_seq_, std::move(own), reads));
  return KvScanIterator::from_stream(std::move(stream));
}

CoreResult<void> LsmTransaction::delete_range(ByteView start, ByteView end) {
  if (mode_ == TxnMode::ReadOnly) return unexpected(CoreError::TxnReadOnly{});
  if (compare_bytes(start, end) >= 0) return {};
  // The keys and whether each has a value are all a deletion needs of the range.
  RangeKeys range = MORVEL_TRY(store_->collect_range_keys(start, end, snapshot_seq_));
  bool any_live = false;
  for (size_t i = 0; i < range.size() && !any_live; ++i) any_live = range.live(i);
  // The collected ranges wait while each new one with tombstones to write ends where the last
  // begins; otherwise theirs are written first, in the order the keys go (and before the own
  // writes of a range that meets theirs are made deletes).
  if (!pending_.empty() && (pending_meets(start, end, false) ||
                            (any_live && compare_bytes(end, pending_.back().start) > 0))) {
    place_pending_ranges();
  }
  // Own writes of the range first: each becomes a tombstone, as a scan's deletes would make it.
  std::vector<ByteView> own;
  for (auto it = write_set_.lower_bound(start);
       it != write_set_.end() && compare_bytes(it->first, end) < 0; ++it) {
    own.push_back(it->first);
    write_set_.make_delete(it);
  }
  read_set_->insert_ascending(own);
  // A key that gets a tombstone is checked by the commit as a write, which finds what checking
  // it as a read would: only the keys already deleted at the snapshot join the read set.
  std::vector<ByteView> gone;
  for (size_t i = 0; i < range.size(); ++i) {
    if (!range.live(i)) gone.push_back(range.key(i));
  }
  read_set_->insert_ascending(gone);
  if (range.size() == 0) return {};
  deleted_ranges_.emplace_back(Bytes(start.begin(), start.end()), Bytes(end.begin(), end.end()));
  if (any_live) {
    pending_.push_back(PendingRange{Bytes(start.begin(), start.end()),
                                    Bytes(end.begin(), end.end()), std::move(range)});
  }
  return {};
}

bool LsmTransaction::pending_meets(ByteView lo, std::optional<ByteView> hi,
                                   bool hi_included) const {
  return std::ranges::any_of(pending_, [&](const PendingRange& p) {
    if (compare_bytes(lo, p.end) >= 0) return false;
    if (!hi) return true;
    const int c = compare_bytes(p.start, *hi);
    return hi_included ? c <= 0 : c < 0;
  });
}

void LsmTransaction::place_pending_ranges() {
  // The last collected is the first in key order.
  for (auto p = pending_.rbegin(); p != pending_.rend(); ++p) {
    p->keys.drain([&](ByteView key, bool live) {
      // An own write (now a delete) stays as it is.
      if (live) write_set_.put_delete_if_absent(key);
    });
  }
  pending_.clear();
}

CoreResult<void> LsmTransaction::commit() {
  place_pending();
  if (mode_ != TxnMode::ReadWrite || write_set_.empty()) return {};
  if (counter_after_range_) record_deleted_range_counters();
  return store_->commit(snapshot_seq_, *read_set_, std::move(write_set_));
}

std::optional<std::optional<Bytes>> LsmTransaction::own_write(ByteView key) {
  place_pending_through(key, key);
  auto it = write_set_.find(key);
  if (it == write_set_.end()) return std::nullopt;
  return it->owned_value();
}

CounterAllocator* LsmTransaction::counters() { return store_ ? &store_->counters() : nullptr; }

}  // namespace morvel::lsm
