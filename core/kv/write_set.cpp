#include "core/kv/write_set.h"

#include <algorithm>
#include <cstring>

namespace morvel {

WriteSet::Blocks::~Blocks() {
  while (blocks_ != nullptr) {
    Block* next = blocks_->next;
    ::operator delete(blocks_);
    blocks_ = next;
  }
}

std::byte* WriteSet::Blocks::new_block(size_t bytes) {
  auto* block = static_cast<Block*>(::operator new(sizeof(Block) + bytes));
  block->next = blocks_;
  blocks_ = block;
  block_bytes_ += sizeof(Block) + bytes;
  return reinterpret_cast<std::byte*>(block + 1);
}

void* WriteSet::Blocks::do_allocate(size_t bytes, size_t alignment) {
  const size_t pad = (alignment - reinterpret_cast<uintptr_t>(cursor_) % alignment) % alignment;
  if (pad + bytes > left_) {
    // One request past a quarter of the largest block gets a block of its own, so the
    // current block's room stays for the small ones.
    if (bytes + alignment > kLargestBlock / 4) {
      std::byte* own = new_block(bytes + alignment);
      const size_t skip = (alignment - reinterpret_cast<uintptr_t>(own) % alignment) % alignment;
      return own + skip;
    }
    const size_t size = std::max(next_size_, bytes + alignment);
    cursor_ = new_block(size);
    left_ = size;
    next_size_ = std::min(2 * next_size_, kLargestBlock);
    return do_allocate(bytes, alignment);
  }
  std::byte* at = cursor_ + pad;
  cursor_ = at + bytes;
  left_ -= pad + bytes;
  return at;
}

WriteSet::WriteSet(const WriteSet& other) {
  if (other.empty()) return;
  Arena& a = arena();
  for (const auto& [key, slot] : other.arena_->index) {
    Slot s;
    s.present = slot.present;
    if (slot.present) {
      s.data = copy_in(ByteView(slot.data, slot.size), slot.size);
      s.size = s.room = slot.size;
    }
    a.index.emplace_hint(a.index.end(), ByteView(copy_in(key, key.size()), key.size()), s);
  }
}

WriteSet& WriteSet::operator=(const WriteSet& other) {
  if (this != &other) *this = WriteSet(other);
  return *this;
}

WriteSet::Arena& WriteSet::arena() {
  if (!arena_) arena_ = std::make_unique<Arena>();
  return *arena_;
}

uint8_t* WriteSet::copy_in(ByteView bytes, size_t room) {
  if (room == 0) return nullptr;
  auto* p = static_cast<uint8_t*>(arena_->resource.allocate(room, 1));
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

void WriteSet::set_value(Slot& slot, ByteView value) {
  if (value.size() > slot.room) {
    // At least doubling bounds what repeated growth of one value leaves behind.
    const size_t room = std::max(value.size(), 2 * slot.room);
    slot.data = copy_in(value, room);
    slot.room = room;
  } else if (!value.empty()) {
    std::memmove(slot.data, value.data(), value.size());
  }
  slot.size = value.size();
  slot.present = true;
}

namespace {

// Where `key` is or would go. Keys written in ascending order (a range's tombstones, an index
// build's entries) cost one comparison with the last key instead of a search.
template <class Index>
typename Index::iterator seek_key(Index& index, ByteView key) {
  if (!index.empty() && compare_bytes(std::prev(index.end())->first, key) < 0) return index.end();
  return index.lower_bound(key);
}

}  // namespace

void WriteSet::assign(ByteView key, std::optional<ByteView> value) {
  Arena& a = arena();
  const auto it = seek_key(a.index, key);
  assign_at(it, it != a.index.end() && bytes_equal(it->first, key), key, value);
}

void WriteSet::assign_at(Index::iterator it, bool found, ByteView key,
                         std::optional<ByteView> value) {
  if (found) {
    if (value) {
      set_value(it->second, *value);
    } else {
      it->second.present = false;
    }
    return;
  }
  Slot s;
  if (value) {
    s.data = copy_in(*value, value->size());
    s.size = s.room = value->size();
    s.present = true;
  }
  arena_->index.emplace_hint(it, ByteView(copy_in(key, key.size()), key.size()), s);
}

void WriteSet::put_delete_if_absent(ByteView key) {
  Arena& a = arena();
  auto it = seek_key(a.index, key);
  if (it != a.index.end() && bytes_equal(it->first, key)) return;
  a.index.emplace_hint(it, ByteView(copy_in(key, key.size()), key.size()), Slot{});
}

void WriteSet::make_delete(const_iterator at) {
  // The index is this set's own; only its iterators are const.
  const_cast<Slot&>(at.it_->second).present = false;
}

void WriteSet::erase(ByteView key) {
  if (!arena_) return;
  auto it = arena_->index.find(key);
  if (it != arena_->index.end()) arena_->index.erase(it);
}

}  // namespace morvel
