#include "core/kv/memory_scan_iter.h"

namespace morvel {

MemoryScanIter::MemoryScanIter(std::shared_ptr<MemoryTxnState> state,
                               CommittedLock::ReadGuard guard, Bytes start,
                               std::optional<Bytes> end, std::optional<Bytes> prefix)
    : state_(std::move(state)),
      guard_(std::move(guard)),
      end_(std::move(end)),
      prefix_(std::move(prefix)),
      snapshot_(state_->snapshot.version()),
      record_reads_(state_->mode != TxnMode::ReadOnly) {
  ++state_->open_scans;
  state_->store->note_scan_opened(scan_record_);
  const CommittedMap& map = guard_->map;
  // The smallest key past the bounds, if any.
  std::optional<Bytes> bound = end_;
  if (prefix_) {
    Bytes past = prefix_successor(*prefix_);  // empty: no key is past the prefix
    if (!past.empty() && (!bound || compare_bytes(past, *bound) < 0)) bound = std::move(past);
  }
  if (bound && compare_bytes(start, *bound) >= 0) {
    cit_ = cend_ = map.end();  // nothing in range (a reversed range too)
  } else {
    cit_ = map.lower_bound(start);
    cend_ = bound ? map.lower_bound(*bound) : map.end();
  }
  wit_ = state_->write_set.lower_bound(start);
  refill_committed();
  refill_write();
}

MemoryScanIter::~MemoryScanIter() {
  // Reads that cannot be recorded (an allocation failed) must not let the transaction commit
  // without them: it then fails to commit as one whose reads went stale.
  try {
    record_handed_out();
  } catch (...) {
    state_->stale_read = true;
  }
  --state_->open_scans;
  state_->store->note_scan_closed(scan_record_);
}

bool MemoryScanIter::in_bounds(ByteView key) const {
  if (end_ && compare_bytes(key, *end_) >= 0) return false;
  if (prefix_ && !starts_with(key, *prefix_)) return false;
  return true;
}

void MemoryScanIter::refill_committed() {
  const bool ranges = !state_->deleted_ranges.empty();
  while (cit_ != cend_) {
    const ByteView key = cit_.key();
    const CommittedEntry& entry = cit_.entry();
    if (ranges) {
      if (const Bytes* end = deleted_range_end(state_->deleted_ranges, key)) {
        // Deleted whole by this transaction: its commit checks these keys, so they are passed
        // over unread. The range may end past the scan's own bounds.
        auto to = guard_->map.lower_bound(*end);
        if (to == guard_->map.end() || !in_bounds(to.key())) break;
        cit_ = to;
        continue;
      }
    }
    if (entry.version() > snapshot_) {
      // Changed after the snapshot: the committed map no longer holds what the snapshot saw.
      // Record it so that commit reports the conflict instead of accepting a view that is
      // missing the key (unless it was absent at the snapshot as well). An own write of the
      // key shadows it anyway.
      // Noted when the caller steps past it: positioning on the next visible key is no read
      // of the keys between, and a caller that stops here never saw them.
      if (!entry.absent_at(snapshot_) && !state_->write_set.contains(key)) {
        stale_ahead_.emplace_back(key.begin(), key.end());
      }
      ++cit_;
      continue;
    }
    if (entry.has_value()) return;
    ++cit_;  // deletion kept for conflict checks
  }
  committed_done_ = true;
}

void MemoryScanIter::refill_write() {
  if (wit_ != state_->write_set.end() && in_bounds(wit_->first)) return;
  write_done_ = true;
}

void MemoryScanIter::note_stale_ahead() {
  for (const Bytes& key : stale_ahead_) record_read(state_->read_set, key);
  state_->stale_read = true;
  stale_ahead_.clear();
}

void MemoryScanIter::record_handed_out() {
  if (!record_reads_ || gathered_pos_ <= recorded_pos_) return;
  std::array<ByteView, kGather> keys;
  const size_t n = gathered_pos_ - recorded_pos_;
  for (size_t i = 0; i < n; ++i) keys[i] = gathered_[recorded_pos_ + i].first;
  state_->read_set.insert_ascending(std::span<const ByteView>(keys.data(), n));
  recorded_pos_ = gathered_pos_;
}

std::optional<MemoryScanIter::StepView> MemoryScanIter::step() {
  MemoryKv::note_scan_used(scan_record_);
  if (!stale_ahead_.empty()) note_stale_ahead();
  const bool have_c = !committed_done_;
  const bool have_w = !write_done_;
  if (!have_c && !have_w) return std::nullopt;
  int order = 0;
  if (have_c && have_w) order = compare_bytes(cit_.key(), wit_->first);
  // Nodes stay where they are while the iterator advances: the views outlive the step.
  if (!have_c || (have_w && order > 0)) {
    StepView e{wit_->first, wit_->second};
    ++wit_;
    refill_write();
    return e;
  }
  // A read-only transaction never validates its reads.
  if (record_reads_) record_read(state_->read_set, cit_.key());
  if (have_w && order == 0) {
    StepView e{wit_->first, wit_->second};
    ++wit_;
    refill_write();
    ++cit_;
    refill_committed();
    return e;
  }
  StepView e{cit_.key(), cit_.entry().value()};
  ++cit_;
  refill_committed();
  return e;
}

// Flattened: the map's iterator steps are otherwise left as calls in this large unit, and this
// walk is where every pair of a row scan passes. It reads the slots a leaf at a time.
[[gnu::flatten]] bool MemoryScanIter::gather() {
  if (!stale_ahead_.empty()) note_stale_ahead();
  if (committed_done_ || !write_done_ || !state_->deleted_ranges.empty()) return false;
  record_handed_out();
  gathered_pos_ = recorded_pos_ = 0;
  // cit_ holds a pair the snapshot has; the walk leaves cit_ on the first entry not gathered.
  // Locals, so that the stores into the run do not make the compiler reload the iterator.
  CommittedMap::const_iterator it = cit_;
  const CommittedMap::const_iterator end = cend_;
  const uint64_t snapshot = snapshot_;
  std::pair<ByteView, ByteView>* const out = gathered_.data();
  constexpr size_t kAhead = 12;
  size_t n = 0;
  while (it != end && n < kGather) {
    const std::span<const CommittedSlot> run = it.run_to(end);
    const size_t take = std::min(run.size(), kGather - n);
    it.prefetch_next_leaf();
    size_t i = 0;
    for (; i < take; ++i) {
      // The walk waits on the first load of each block: asked for a few slots ahead.
      if (i + kAhead < run.size()) __builtin_prefetch(run[i + kAhead].entry);
      const CommittedSlot& slot = run[i];
      const CommittedEntry& entry = *slot.entry;
      if (entry.version() > snapshot) break;
      if (entry.has_value()) out[n++] = {slot.key(), entry.value()};
    }
    it.skip(i);
    if (i < take) break;
  }
  cit_ = it;
  gathered_count_ = n;
  return n != 0;
}

std::optional<std::pair<ByteView, ByteView>> MemoryScanIter::take_gathered() {
  const auto e = hand_out();
  if (gathered_pos_ == gathered_count_) {
    record_handed_out();
    gathered_count_ = recorded_pos_ = 0;
    gathered_pos_ = 0;
    refill_committed();
  }
  return e;
}

std::optional<KvEntry> MemoryScanIter::next_entry() {
  if (gathered_pos_ < gathered_count_ || gather()) {
    const auto e = take_gathered();
    return KvEntry{Bytes(e->first.begin(), e->first.end()),
                   Bytes(e->second.begin(), e->second.end())};
  }
  const auto e = step();
  if (!e) return std::nullopt;
  Bytes key(e->key.begin(), e->key.end());
  if (!e->value) return KvEntry{std::move(key), std::nullopt};
  return KvEntry{std::move(key), Bytes(e->value->begin(), e->value->end())};
}

std::optional<KvPair> MemoryScanIter::next() {
  if (gathered_pos_ < gathered_count_ || gather()) {
    const auto e = take_gathered();
    return KvPair{Bytes(e->first.begin(), e->first.end()),
                  Bytes(e->second.begin(), e->second.end())};
  }
  while (auto e = step()) {
    if (e->value) {
      return KvPair{Bytes(e->key.begin(), e->key.end()), Bytes(e->value->begin(), e->value->end())};
    }
  }
  return std::nullopt;
}

std::optional<std::pair<ByteView, ByteView>> MemoryScanIter::next_view_slow() {
  if (gathered_pos_ < gathered_count_ || gather()) return take_gathered();
  while (auto e = step()) {
    if (e->value) return std::pair<ByteView, ByteView>(e->key, *e->value);
  }
  return std::nullopt;
}

}  // namespace morvel
