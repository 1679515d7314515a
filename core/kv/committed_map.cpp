#include "core/kv/committed_map.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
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

CommittedEntry* CommittedMap::new_block(ByteView long_key, size_t room) {
  const size_t want = sizeof(CommittedEntry) + long_key.size() + room;
  void* p = std::malloc(want);
  if (p == nullptr) throw std::bad_alloc();
  auto* e = new (p) CommittedEntry();
  e->key_size_ = static_cast<uint32_t>(long_key.size());
  if (!long_key.empty()) std::memcpy(e->tail(), long_key.data(), long_key.size());
  return e;
}

void CommittedMap::free_block(CommittedEntry* e) {
  e->~CommittedEntry();
  std::free(e);
}

CommittedMap::iterator CommittedMap::insert_slot_before(iterator at, ByteView key,
                                                        std::optional<size_t> value_size) {
  if (value_size && *value_size >= CommittedEntry::kNoValue) {
    throw std::length_error("committed value too long");
  }
  CommittedSlot slot{};
  const bool long_key = key.size() > CommittedSlot::kInline;
  if (key.size() > UINT32_MAX - 1) throw std::length_error("committed key too long");
  if (!key.empty())
    std::memcpy(slot.head, key.data(), std::min(key.size(), CommittedSlot::kInline));
  slot.inline_size = long_key ? CommittedSlot::kLong : static_cast<uint8_t>(key.size());
  slot.entry = new_block(long_key ? key : ByteView(), value_size.value_or(0));
  if (value_size) slot.entry->value_size_ = static_cast<uint32_t>(*value_size);
  try {
    return iterator(tree_.insert(at.it_, slot));
  } catch (...) {
    free_block(slot.entry);
    throw;
  }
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

void CommittedMap::set_value(iterator it, ByteView value) {
  if (value.size() >= CommittedEntry::kNoValue) throw std::length_error("committed value too long");
  CommittedEntry* e = it.it_->entry;
  // A value of about the room's size is written in place, so that rewriting an entry with a
  // value of its old size frees and takes nothing; a much smaller one gets a block of its own,
  // keeping held bytes near the counted ones.
  const size_t size = value.size();
  // The allocator's rounding is room the value may grow into.
  const size_t room = malloc_usable_size(e) - sizeof(CommittedEntry) - e->key_size_;
  if (size <= room && room - size <= size / 4 + 16) {
    if (size != 0) std::memmove(e->value_data(), value.data(), size);
    e->value_size_ = static_cast<uint32_t>(size);
    return;
  }
  CommittedEntry* fresh = new_block(ByteView(e->tail(), e->key_size_), size);
  fresh->version = e->version;
  fresh->absent_from = e->absent_from;
  fresh->born = e->born;
  if (size != 0) std::memcpy(fresh->value_data(), value.data(), size);
  fresh->value_size_ = static_cast<uint32_t>(size);
  // The slot's order depends on the key alone, which the new block keeps.
  const_cast<CommittedSlot&>(*it.it_).entry = fresh;
  free_block(e);
}

void CommittedMap::clear_value(iterator it) {
  CommittedEntry* e = it.it_->entry;
  e->value_size_ = CommittedEntry::kNoValue;
  // A trace keeps no room for a value: a large value's bytes go back now.
  if (malloc_usable_size(e) > sizeof(CommittedEntry) + e->key_size_ + 64) {
    CommittedEntry* fresh = new_block(ByteView(e->tail(), e->key_size_), 0);
    fresh->version = e->version;
    fresh->absent_from = e->absent_from;
    fresh->born = e->born;
    const_cast<CommittedSlot&>(*it.it_).entry = fresh;
    free_block(e);
  }
}

CommittedMap::iterator CommittedMap::erase(iterator it) {
  free_block(it.it_->entry);
  return iterator(tree_.erase(it.it_));
}

CommittedMap::iterator CommittedMap::erase(iterator first, iterator last) {
  for (auto it = first.it_; it != last.it_; ++it) free_block(it->entry);
  return detach(first, last);
}

CommittedMap::iterator CommittedMap::detach(iterator first, iterator last) {
  return iterator(tree_.erase(first.it_, last.it_));
}

void CommittedMap::free_entries(std::span<CommittedEntry* const> entries) {
  for (CommittedEntry* e : entries) free_block(e);
}

size_t CommittedMap::erase(ByteView key) {
  auto it = tree_.find(key);
  if (it == tree_.end()) return 0;
  erase(iterator(it));
  return 1;
}

void CommittedMap::clear() {
  for (const CommittedSlot& slot : tree_) free_block(slot.entry);
  tree_.clear();
}

}  // namespace morvel
