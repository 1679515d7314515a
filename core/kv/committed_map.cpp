#include "core/kv/committed_map.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>

namespace morvel {

int CommittedSlot::compare(ByteView other) const {
  if (inline_size != kLong) return compare_bytes(ByteView(head, inline_size), other);
  // A long key's head decides unless `other` starts with it.
  const size_t n = std::min(kInline, other.size());
  if (const int c = n == 0 ? 0 : std::memcmp(head, other.data(), n); c != 0) return c;
  if (other.size() <= kInline) return 1;  // `other` is a prefix of this longer key
  return compare_bytes(key(), other);
}

CommittedEntry* CommittedMap::new_block(ByteView long_key, size_t room, bool history) {
  const size_t head = sizeof(CommittedEntry) + (history ? CommittedEntry::kHistoryBytes : 0);
  // Through operator new, which a test can make fail; it throws bad_alloc itself.
  void* p = ::operator new(head + long_key.size() + room);
  auto* e = new (p) CommittedEntry();
  e->info_ = static_cast<uint32_t>(long_key.size()) | (history ? CommittedEntry::kHistory : 0);
  if (history) e->set_history(0, 0);
  if (!long_key.empty()) std::memcpy(e->tail(), long_key.data(), long_key.size());
  return e;
}

CommittedEntry* CommittedMap::copy_block(const CommittedEntry& e, size_t room, bool history) {
  CommittedEntry* fresh = new_block(ByteView(e.tail(), e.key_size()), room, history);
  fresh->version_ = e.version_;
  if (history) {
    fresh->set_history(e.absent_from(), e.born());
  } else {
    fresh->info_ |= e.info_ & CommittedEntry::kBornEarly;
  }
  return fresh;
}

void CommittedMap::free_leaf(CommittedLeaf* leaf) {
  for (uint32_t i = 0; i < leaf->count; ++i) free_block(leaf->slots[i].entry);
  delete leaf;
}

void CommittedMap::free_block(CommittedEntry* e) {
  e->~CommittedEntry();
  ::operator delete(e);
}

CommittedSlot CommittedMap::make_slot(ByteView key, CommittedEntry* long_block) {
  CommittedSlot slot{};
  if (!key.empty())
    std::memcpy(slot.head, key.data(), std::min(key.size(), CommittedSlot::kInline));
  const bool long_key = key.size() > CommittedSlot::kInline;
  slot.inline_size = long_key ? CommittedSlot::kLong : static_cast<uint8_t>(key.size());
  slot.entry = long_block;
  return slot;
}

CommittedSlot CommittedMap::make_fence(ByteView first) {
  if (first.size() <= CommittedSlot::kInline) return make_slot(first, nullptr);
  CommittedSlot fence = make_slot(first, new_block(first, 0));
  fence_block_bytes_ += first.size() + kEntryOverhead;
  return fence;
}

void CommittedMap::release_fence(const CommittedSlot& fence, DetachedBlocks* out) {
  if (fence.inline_size != CommittedSlot::kLong) return;
  fence_block_bytes_ -= fence.entry->key_size() + kEntryOverhead;
  if (out != nullptr) {
    keep_detached(*out, fence.entry);
  } else {
    free_block(fence.entry);
  }
}

CommittedMap::iterator& CommittedMap::iterator::operator--() {
  if (leaf_ != nullptr && pos_ > 0) {
    --pos_;
    return *this;
  }
  --at_;
  leaf_ = at_->second;
  pos_ = leaf_->count - 1;
  return *this;
}

CommittedMap::iterator CommittedMap::bound(const SlotProbe& key, bool past_equal) const {
  if (fences_.empty()) return end();
  auto at = fences_.upper_bound(key);
  if (at != fences_.begin()) --at;
  const CommittedLeaf& leaf = *at->second;
  uint32_t lo = 0;
  uint32_t hi = leaf.count;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    const int c = compare_slot(leaf.slots[mid], key);
    if (c < 0 || (past_equal && c == 0)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  iterator it(&fences_, at, lo);
  if (lo == leaf.count) it.next_leaf();
  return it;
}

CommittedMap::iterator CommittedMap::insert_slot_before(iterator at, ByteView key,
                                                        std::optional<size_t> value_size) {
  if (value_size && *value_size >= CommittedEntry::kNoValue) {
    throw std::length_error("committed value too long");
  }
  if (key.size() >= CommittedEntry::kBornEarly) throw std::length_error("committed key too long");
  const bool long_key = key.size() > CommittedSlot::kInline;
  // A deletion trace has a history from the start.
  CommittedEntry* block =
      new_block(long_key ? key : ByteView(), value_size.value_or(0), !value_size.has_value());
  if (value_size) block->value_size_ = static_cast<uint32_t>(*value_size);
  const CommittedSlot slot = make_slot(key, block);
  iterator placed;
  try {
    if (fences_.empty()) {
      auto leaf = std::make_unique<CommittedLeaf>();
      leaf->stamp = stamp_;
      fences_.emplace(make_slot(ByteView(), nullptr), leaf.get());
      leaf.release();
      placed = place(fences_.begin(), 0, slot);
    } else if (at.leaf_ == nullptr) {
      const auto last = std::prev(fences_.end());
      placed = place(last, last->second->count, slot);
    } else if (at.pos_ == 0 && at.at_ != fences_.begin() && at.at_->first.compare(key) > 0) {
      // A key below the leaf's fence belongs at the end of the leaf before.
      const auto before = std::prev(at.at_);
      placed = place(before, before->second->count, slot);
    } else {
      placed = place(at.at_, at.pos_, slot);
    }
  } catch (...) {
    free_block(block);
    throw;
  }
  if (value_size && large_value(*value_size)) ++large_values_;
  return placed;
}

CommittedMap::iterator CommittedMap::place(Fences::const_iterator at, uint32_t pos,
                                           const CommittedSlot& slot) {
  CommittedLeaf* leaf = at->second;
  constexpr uint32_t kCap = CommittedLeaf::kCapacity;
  if (leaf->count < kCap) {
    std::memmove(leaf->slots + pos + 1, leaf->slots + pos,
                 (leaf->count - pos) * sizeof(CommittedSlot));
    leaf->slots[pos] = slot;
    ++leaf->count;
    ++size_;
    return iterator(&fences_, at, pos);
  }
  // Full: the upper half moves to a new leaf. A slot appended at the end moves nothing, so
  // ascending inserts (row ids) fill their leaves whole.
  const uint32_t split = pos == kCap ? kCap : kCap / 2;
  const ByteView right_first = split == kCap ? slot.key() : leaf->slots[split].key();
  auto right = std::make_unique<CommittedLeaf>();
  right->stamp = stamp_;
  const CommittedSlot fence = make_fence(right_first);
  Fences::const_iterator right_at;
  try {
    right_at = fences_.emplace_hint(std::next(at), fence, right.get());
  } catch (...) {
    release_fence(fence, nullptr);
    throw;
  }
  CommittedLeaf* r = right.release();
  if (split == kCap) {
    r->slots[0] = slot;
    r->count = 1;
    ++size_;
    return iterator(&fences_, right_at, 0);
  }
  std::memcpy(r->slots, leaf->slots + split, (kCap - split) * sizeof(CommittedSlot));
  r->count = kCap - split;
  leaf->count = split;
  if (pos <= split) return place(std::prev(right_at), pos, slot);
  return place(right_at, pos - split, slot);
}

void CommittedMap::place_run(Fences::const_iterator at, uint32_t pos,
                             std::span<const CommittedSlot> slots) {
  constexpr uint32_t kCap = CommittedLeaf::kCapacity;
  CommittedLeaf* leaf = at->second;
  const uint32_t tail = leaf->count - pos;
  // The leaf's slots before `pos`, the run, then the leaf's slots from `pos`, dealt out a
  // leaf at a time: this leaf first, then new ones behind it.
  const size_t total = size_t{leaf->count} + slots.size();
  const auto combined = [&](size_t s) -> const CommittedSlot& {
    if (s < pos) return leaf->slots[s];
    if (s < pos + slots.size()) return slots[s - pos];
    return leaf->slots[s - slots.size()];
  };
  const size_t leaves = (total + kCap - 1) / kCap;
  // The new leaves and their fences first: until all are linked, no slot has moved, and a
  // failure unlinks them again.
  std::vector<CommittedLeaf*> added;
  added.reserve(leaves - 1);
  std::vector<CommittedSlot> fences;
  fences.reserve(leaves - 1);
  try {
    auto hint = std::next(at);
    for (size_t j = 1; j < leaves; ++j) {
      fences.push_back(make_fence(combined(j * kCap).key()));
      auto fresh = std::make_unique<CommittedLeaf>();
      fresh->stamp = stamp_;
      hint = std::next(fences_.emplace_hint(hint, fences.back(), fresh.get()));
      added.push_back(fresh.release());
    }
  } catch (...) {
    for (size_t j = 0; j < fences.size(); ++j) {
      if (j < added.size()) {
        fences_.erase(fences[j]);
        delete added[j];
      }
      release_fence(fences[j], nullptr);
    }
    throw;
  }
  CommittedSlot moved[kCap];
  std::memcpy(moved, leaf->slots + pos, tail * sizeof(CommittedSlot));
  const auto slot_at = [&](size_t s) -> const CommittedSlot& {
    return s < pos + slots.size() ? slots[s - pos] : moved[s - pos - slots.size()];
  };
  for (size_t s = pos; s < total; ++s) {
    CommittedLeaf* to = s < kCap ? leaf : added[s / kCap - 1];
    to->slots[s % kCap] = slot_at(s);
  }
  leaf->count = static_cast<uint32_t>(std::min<size_t>(total, kCap));
  for (size_t j = 1; j < leaves; ++j) {
    added[j - 1]->count = static_cast<uint32_t>(std::min<size_t>(total - j * kCap, kCap));
  }
  size_ += slots.size();
}

CommittedMap::iterator CommittedMap::insert_run_before(iterator at, std::span<const RunEntry> run) {
  if (run.empty()) return at;
  for (const RunEntry& e : run) {
    if (e.value.size() >= CommittedEntry::kNoValue) {
      throw std::length_error("committed value too long");
    }
    if (e.key.size() >= CommittedEntry::kBornEarly) {
      throw std::length_error("committed key too long");
    }
  }
  std::vector<CommittedSlot> slots;
  slots.reserve(run.size());
  size_t placed_from = run.size();  // the map owns the slots from here on
  try {
    for (const RunEntry& e : run) {
      const bool long_key = e.key.size() > CommittedSlot::kInline;
      CommittedEntry* block = new_block(long_key ? e.key : ByteView(), e.value.size());
      block->value_size_ = static_cast<uint32_t>(e.value.size());
      if (!e.value.empty()) std::memcpy(block->value_data(), e.value.data(), e.value.size());
      slots.push_back(make_slot(e.key, block));
    }
    if (fences_.empty()) {
      auto leaf = std::make_unique<CommittedLeaf>();
      leaf->stamp = stamp_;
      fences_.emplace(make_slot(ByteView(), nullptr), leaf.get());
      leaf.release();
      try {
        place_run(fences_.begin(), 0, slots);
      } catch (...) {
        drop_leaf(fences_.begin());
        throw;
      }
    } else if (at.leaf_ == nullptr) {
      const auto last = std::prev(fences_.end());
      place_run(last, last->second->count, slots);
    } else {
      // Keys below the leaf's fence belong at the end of the leaf before, the rest at the
      // leaf's start.
      size_t below = 0;
      if (at.pos_ == 0 && at.at_ != fences_.begin()) {
        const CommittedSlot& fence = at.at_->first;
        below = static_cast<size_t>(std::partition_point(slots.begin(), slots.end(),
                                                         [&](const CommittedSlot& s) {
                                                           return fence.compare(s.key()) > 0;
                                                         }) -
                                    slots.begin());
      }
      const CommittedSlot fence = at.at_->first;
      if (below < slots.size()) {
        place_run(at.at_, at.pos_, std::span<const CommittedSlot>(slots).subspan(below));
        placed_from = below;
      }
      if (below != 0) {
        const auto before = std::prev(fences_.find(fence));
        place_run(before, before->second->count,
                  std::span<const CommittedSlot>(slots).first(below));
      }
    }
    placed_from = 0;
    for (const RunEntry& e : run) large_values_ += large_value(e.value.size());
  } catch (...) {
    // A part placed before another part's placement failed comes out again.
    for (size_t i = placed_from; i < slots.size(); ++i) {
      const iterator it = find(SlotProbe(slots[i].key()));
      remove_slots(it.at_, it.pos_, 1);
    }
    free_entries_of(slots);
    throw;
  }
  return find(SlotProbe(run.front().key));
}

CommittedMap::Fences::const_iterator CommittedMap::drop_leaf(Fences::const_iterator at,
                                                             DetachedBlocks* out) {
  // A long fence's block goes with the leaf to `out`.
  if (out != nullptr) {
    keep_detached(*out, at->second);
  } else {
    delete at->second;
  }
  if (at == fences_.begin()) {
    // The first leaf's fence is the empty key, below every key a later leaf may take: the next
    // leaf moves under it and its own fence goes. Nothing here allocates, so a commit dropping
    // leaves cannot fail halfway.
    const auto head = fences_.begin();
    const auto next = std::next(head);
    if (next == fences_.end()) {
      fences_.erase(head);
      return fences_.end();
    }
    head->second = next->second;
    release_fence(next->first, out);
    fences_.erase(next);
    return fences_.begin();
  }
  release_fence(at->first, out);
  return fences_.erase(at);
}

CommittedMap::iterator CommittedMap::settle(Fences::const_iterator at, uint32_t pos) {
  constexpr uint32_t kCap = CommittedLeaf::kCapacity;
  CommittedLeaf* leaf = at->second;
  if (leaf->count == 0) return iterator(&fences_, drop_leaf(at), 0);
  // A sparse leaf joins a neighbour when both fit in three quarters of one, so that erases
  // leave leaves at least a quarter full and a join is not soon split again. A leaf still
  // sparse after one join tries the other side too.
  while (at->second->count < kCap / 4) {
    leaf = at->second;
    const auto next = std::next(at);
    if (next != fences_.end() && leaf->count + next->second->count <= kCap * 3 / 4) {
      CommittedLeaf* right = next->second;
      std::memcpy(leaf->slots + leaf->count, right->slots, right->count * sizeof(CommittedSlot));
      leaf->count += right->count;
      right->count = 0;
      at = std::prev(drop_leaf(next));
    } else if (at != fences_.begin() &&
               std::prev(at)->second->count + leaf->count <= kCap * 3 / 4) {
      CommittedLeaf* left = std::prev(at)->second;
      std::memcpy(left->slots + left->count, leaf->slots, leaf->count * sizeof(CommittedSlot));
      pos += left->count;
      left->count += leaf->count;
      leaf->count = 0;
      at = std::prev(drop_leaf(at));
    } else {
      break;
    }
  }
  iterator it(&fences_, at, pos);
  if (pos == at->second->count) it.next_leaf();
  return it;
}

CommittedMap::iterator CommittedMap::insert_before(iterator at, ByteView key,
                                                   std::optional<ByteView> value) {
  const iterator it =
      insert_slot_before(at, key, value ? std::optional<size_t>(value->size()) : std::nullopt);
  if (value && !value->empty()) std::memcpy(it.entry().value_data(), value->data(), value->size());
  return it;
}

std::pair<CommittedMap::iterator, std::span<uint8_t>> CommittedMap::insert_room_before(
    iterator at, ByteView key, size_t size) {
  const iterator it = insert_slot_before(at, key, size);
  return {it, std::span<uint8_t>(it.entry().value_data(), size)};
}

void CommittedMap::set_value(iterator it, ByteView value, uint64_t version, bool birth_matters) {
  CommittedEntry* fresh = prepare_value(it.entry(), value, version, birth_matters);
  if (fresh != nullptr) {
    put_value(it, fresh);
  } else {
    put_value(it.entry(), value, version, birth_matters);
  }
}

CommittedEntry* CommittedMap::prepare_value(const CommittedEntry& e, ByteView value,
                                            uint64_t version, bool birth_matters,
                                            std::optional<History> history, bool in_place) const {
  if (value.size() >= CommittedEntry::kNoValue) throw std::length_error("committed value too long");
  const Birth birth = birth_after(e, version, birth_matters);
  const bool with_history = e.has_history() || birth == Birth::in_history;
  // A value that fills the room as a fresh block would (within the allocator's rounding, which
  // the account's per-entry charge covers) is written in place, so that rewriting an entry with
  // a value of its old size frees and takes nothing; any other gets a block of its own.
  // A large value's block is whole pages, so a fresh one may hold up to a page beyond it.
  const size_t size = value.size();
  if (in_place && with_history == e.has_history()) {
    const size_t room =
        malloc_usable_size(const_cast<CommittedEntry*>(&e)) - e.head_bytes() - e.key_size();
    const size_t slack = large_value(size) ? kLargeValueSlack : 16;
    if (size <= room && room - size < slack) return nullptr;
  }
  CommittedEntry* fresh = copy_block(e, size, with_history);
  if (birth == Birth::early) fresh->info_ |= CommittedEntry::kBornEarly;
  if (history) fresh->set_history(history->absent_from, history->born);
  if (size != 0) std::memcpy(fresh->value_data(), value.data(), size);
  fresh->value_size_ = static_cast<uint32_t>(size);
  fresh->version_ = version;
  return fresh;
}

void CommittedMap::put_value(iterator it, CommittedEntry* fresh) {
  free_block(swap_block(it, fresh));
}

void CommittedMap::put_value(CommittedEntry& e, ByteView value, uint64_t version,
                             bool birth_matters, std::optional<History> history) {
  if (birth_after(e, version, birth_matters) == Birth::early) e.info_ |= CommittedEntry::kBornEarly;
  if (history) e.set_history(history->absent_from, history->born);
  const size_t size = value.size();
  large_values_ += int64_t{large_value(size)} - holds_large(e);
  if (size != 0) std::memmove(e.value_data(), value.data(), size);
  e.value_size_ = static_cast<uint32_t>(size);
  e.version_ = version;
}

CommittedEntry* CommittedMap::swap_block(iterator it, CommittedEntry* fresh) {
  CommittedEntry* e = it.slot().entry;
  large_values_ += int64_t{holds_large(*fresh)} - holds_large(*e);
  // The slot's order depends on the key alone, which the new block keeps.
  it.slot().entry = fresh;
  return e;
}

void CommittedMap::SavedEntries::save(const CommittedEntry& e) {
  const size_t history = e.has_history() ? CommittedEntry::kHistoryBytes : 0;
  const size_t value = e.has_value() ? e.value_size_ : 0;
  const size_t n =
      sizeof(CommittedEntry*) + sizeof(CommittedEntry) + history + ((value + 7) & ~size_t{7});
  if (chunks_.empty() || chunks_.back().size - chunks_.back().used < n) {
    constexpr size_t kChunk = (size_t{64} << 10) - 64;
    const size_t size = std::max(kChunk, n);
    chunks_.push_back(Chunk{std::unique_ptr<uint8_t[]>(new uint8_t[size]), 0, size});
  }
  Chunk& chunk = chunks_.back();
  uint8_t* out = chunk.bytes.get() + chunk.used;
  const CommittedEntry* address = &e;
  std::memcpy(out, &address, sizeof address);
  out += sizeof address;
  std::memcpy(out, &e, sizeof e + history);
  if (value != 0) std::memcpy(out + sizeof e + history, e.value_data(), value);
  chunk.used += n;
}

void CommittedMap::restore_entries(const SavedEntries& saved) {
  for (const SavedEntries::Chunk& chunk : saved.chunks_) {
    for (const uint8_t* in = chunk.bytes.get(); in != chunk.bytes.get() + chunk.used;) {
      CommittedEntry* e;
      std::memcpy(&e, in, sizeof e);
      in += sizeof e;
      large_values_ -= holds_large(*e);
      // The header first: it says whether a history and a value follow. A change in place keeps
      // the block's layout (the history's presence and the key), so the bytes go where they were.
      std::memcpy(static_cast<void*>(e), in, sizeof *e);
      const size_t history = e->has_history() ? CommittedEntry::kHistoryBytes : 0;
      std::memcpy(reinterpret_cast<uint8_t*>(e + 1), in + sizeof *e, history);
      const size_t value = e->has_value() ? e->value_size_ : 0;
      if (value != 0) std::memcpy(e->value_data(), in + sizeof *e + history, value);
      in += sizeof *e + history + ((value + 7) & ~size_t{7});
      large_values_ += holds_large(*e);
    }
  }
}

void CommittedMap::set_history(iterator it, uint64_t absent_from, uint64_t born) {
  CommittedEntry* e = it.slot().entry;
  if (!e->has_history()) {
    CommittedEntry* fresh = copy_block(*e, e->value().size(), true);
    fresh->value_size_ = e->value_size_;
    if (e->has_value() && e->value_size_ != 0) {
      std::memcpy(fresh->value_data(), e->value_data(), e->value_size_);
    }
    it.slot().entry = fresh;
    free_block(e);
    e = fresh;
  }
  renew_history(*e, absent_from, born);
}

void CommittedMap::clear_value(iterator it) { put_trace(it, prepare_trace(it.entry())); }

CommittedEntry* CommittedMap::prepare_trace(const CommittedEntry& e) const {
  // A trace has a history and keeps no room for a value: a large value's bytes go back now.
  if (!e.has_history() ||
      malloc_usable_size(const_cast<CommittedEntry*>(&e)) >= e.head_bytes() + e.key_size() + 16) {
    return copy_block(e, 0, true);  // without a value
  }
  return nullptr;
}

void CommittedMap::put_trace(iterator it, CommittedEntry* fresh) {
  if (fresh == nullptr) return put_trace(it.entry());
  free_block(swap_block(it, fresh));
}

void CommittedMap::put_trace(CommittedEntry& e) {
  large_values_ -= holds_large(e);
  e.value_size_ = CommittedEntry::kNoValue;
}

void CommittedMap::forget_block(const CommittedEntry& e) { large_values_ -= holds_large(e); }

void CommittedMap::undo_inserts(ByteView key, uint64_t version) {
  constexpr uint32_t kCap = CommittedLeaf::kCapacity;
  const auto inserted = [&](const CommittedSlot& s) { return s.entry->version() == version; };
  // The key is read here alone: its entry's block may go below.
  const iterator start = lower_bound(SlotProbe(key));
  if (start == end()) return;
  Fences::const_iterator at = start.at_;
  const CommittedLeaf* from_leaf = start.leaf_;
  uint32_t from_pos = start.pos_;
  for (;;) {
    // The leaf the pass's leaves here were split from: the first to their left made before it.
    while (at != fences_.begin() && at->second->stamp == stamp_) --at;
    // Each leaf of the run drops the pass's slots from `key` on; nothing moves between leaves.
    size_t kept = 0, leaves = 0;
    bool reached = false;
    auto after = at;
    do {
      CommittedLeaf& leaf = *after->second;
      if (&leaf == from_leaf) reached = true;
      uint32_t n = &leaf == from_leaf ? from_pos : (reached ? 0 : leaf.count);
      for (uint32_t i = n; i < leaf.count; ++i) {
        const CommittedSlot slot = leaf.slots[i];
        if (inserted(slot)) {
          forget_block(*slot.entry);
          free_block(slot.entry);
          --size_;
        } else {
          leaf.slots[n++] = slot;
        }
      }
      leaf.count = n;
      kept += n;
      ++leaves;
      ++after;
    } while (after != fences_.end() && after->second->stamp == stamp_);
    // A run of the pass's entries may go on at the start of the next leaf (a run of keys split
    // between two leaves): all of that leaf's run is visited next.
    CommittedLeaf* next = nullptr;
    if (after != fences_.end() && after->second->count != 0 && inserted(after->second->slots[0])) {
      next = after->second;
    }
    const CommittedSlot next_first = next != nullptr ? next->slots[0] : CommittedSlot{};
    if (kept <= kCap) {
      // What is left fits the first leaf, as when the pass only split it: it all goes back.
      CommittedLeaf* first = at->second;
      auto l = std::next(at);
      for (size_t j = 1; j < leaves; ++j) {
        CommittedLeaf* leaf = l->second;
        std::memcpy(first->slots + first->count, leaf->slots, leaf->count * sizeof(CommittedSlot));
        first->count += leaf->count;
        leaf->count = 0;
        l = drop_leaf(l);
      }
      if (first->count == 0) drop_leaf(std::prev(l));
    } else {
      // Leaves were joined since they were split, or entries below `key` are still to go: each
      // leaf keeps its own, the emptied ones go.
      for (size_t j = 0; j < leaves; ++j) {
        at = at->second->count == 0 ? drop_leaf(at) : std::next(at);
      }
    }
    if (next == nullptr) return;
    // The leaf's fence moved with no drop of its own: found again by its first key.
    at = fences_.upper_bound(SlotProbe(next_first.key()));
    --at;
    from_leaf = next;
    from_pos = 0;
  }
}

CommittedMap::iterator CommittedMap::erase(iterator it) {
  forget_block(it.entry());
  free_block(it.leaf_->slots[it.pos_].entry);
  return remove_slots(it.at_, it.pos_, 1);
}

CommittedMap::iterator CommittedMap::erase(iterator first, iterator last) {
  size_t n = 0;
  for (iterator i = first; i != last;) {
    const auto run = i.run_to(last);
    for (const CommittedSlot& slot : run) {
      forget_block(*slot.entry);
      free_block(slot.entry);
    }
    n += run.size();
    i.skip(run.size());
  }
  return remove_slots(first.at_, first.pos_, n);
}

CommittedMap::iterator CommittedMap::detach(iterator first, iterator last) {
  size_t n = 0;
  for (iterator i = first; i != last;) {
    const auto run = i.run_to(last);
    for (const CommittedSlot& slot : run) forget_block(*slot.entry);
    n += run.size();
    i.skip(run.size());
  }
  return remove_slots(first.at_, first.pos_, n);
}

CommittedMap::iterator CommittedMap::detach(iterator it) {
  forget_block(it.entry());
  return remove_slots(it.at_, it.pos_, 1);
}

CommittedMap::iterator CommittedMap::remove_slots(Fences::const_iterator at, uint32_t pos, size_t n,
                                                  DetachedBlocks* out) {
  if (n == 0) return iterator(&fences_, at, pos);
  // A leaf at a time: one move of the slots left in the first and last leaf, the leaves
  // between dropped whole.
  bool head_kept = false;  // the first leaf keeps slots before the range, and others follow
  for (;;) {
    CommittedLeaf* leaf = at->second;
    const auto k = static_cast<uint32_t>(std::min<size_t>(n, leaf->count - pos));
    size_ -= k;
    n -= k;
    if (out != nullptr && pos == 0 && k == leaf->count) {
      // The leaf goes as it is, its slots naming the blocks to free.
      at = drop_leaf(at, out);
      if (n == 0) break;
      continue;
    }
    if (out != nullptr) {
      for (uint32_t j = pos; j < pos + k; ++j) keep_detached(*out, leaf->slots[j].entry);
    }
    std::memmove(leaf->slots + pos, leaf->slots + pos + k,
                 (leaf->count - pos - k) * sizeof(CommittedSlot));
    leaf->count -= k;
    if (n == 0) break;
    if (leaf->count == 0) {
      at = drop_leaf(at);
    } else {
      head_kept = true;
      at = std::next(at);
    }
    pos = 0;
  }
  if (!head_kept) return at == fences_.end() ? end() : settle(at, pos);
  // Both ends of the range may be sparse now, the first leaf (just before the last, the ones
  // between gone) as well as the last: each is settled, the first's end being the position
  // after the range. An emptied last leaf goes first, so the first joins a leaf with slots.
  if (at != fences_.end() && at->second->count == 0) at = drop_leaf(at);
  const auto head = std::prev(at);
  const iterator after = settle(head, head->second->count);
  if (after.leaf_ == nullptr) return after;
  return settle(after.at_, after.pos_);
}

void CommittedMap::keep_detached(DetachedBlocks& out, CommittedLeaf* leaf) noexcept {
  try {
    out.leaves.push_back(leaf);
    out.held += leaf->count;
  } catch (const std::bad_alloc&) {
    // No room in the list: freed here, so that a commit never stops halfway.
    free_leaf(leaf);
  }
}

void CommittedMap::keep_detached(DetachedBlocks& out, CommittedEntry* block) noexcept {
  try {
    out.entries.push_back(block);
    ++out.held;
  } catch (const std::bad_alloc&) {
    free_block(block);
  }
}

CommittedMap::iterator CommittedMap::detach(iterator first, size_t count, DetachedBlocks& out,
                                            size_t large) {
  large_values_ -= large;
  return remove_slots(first.at_, first.pos_, count, &out);
}

void CommittedMap::free_entries(std::span<CommittedEntry* const> entries) {
  for (CommittedEntry* e : entries) free_block(e);
}

void CommittedMap::free_entries_of(std::span<const CommittedSlot> slots) {
  for (const CommittedSlot& slot : slots) free_block(slot.entry);
}

void CommittedMap::free_detached(DetachedBlocks& blocks) {
  for (CommittedLeaf* leaf : blocks.leaves) free_leaf(leaf);
  free_entries(blocks.entries);
  blocks = {};
}

size_t CommittedMap::erase(ByteView key) {
  const iterator it = find(key);
  if (it == end()) return 0;
  erase(it);
  return 1;
}

void CommittedMap::clear() {
  for (const auto& [fence, leaf] : fences_) {
    release_fence(fence, nullptr);
    free_leaf(leaf);
  }
  fences_.clear();
  size_ = 0;
  fence_block_bytes_ = 0;
  large_values_ = 0;
}

}  // namespace morvel
