#include "core/kv/write_set.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace morvel {

template <size_t kFirstBlock>
void WriteSet::Blocks<kFirstBlock>::free_blocks() {
  while (oldest_ != nullptr) {
    Block* next = oldest_->next;
    ::operator delete(oldest_);
    oldest_ = next;
  }
  newest_ = current_ = nullptr;
  block_bytes_ = 0;
  cursor_ = nullptr;
  left_ = 0;
}

template <size_t kFirstBlock>
typename WriteSet::Blocks<kFirstBlock>::Block* WriteSet::Blocks<kFirstBlock>::new_block(
    size_t bytes) {
  const size_t size = sizeof(Block) + bytes;
  auto* block = static_cast<Block*>(::operator new(size));
  *block = Block{nullptr, 0, size, 0};
  if (newest_ != nullptr) {
    newest_->next = block;
  } else {
    oldest_ = block;
  }
  newest_ = block;
  block_bytes_ += size;
  return block;
}

template <size_t kFirstBlock>
void* WriteSet::Blocks<kFirstBlock>::do_allocate(size_t bytes, size_t alignment) {
  const size_t pad = (alignment - reinterpret_cast<uintptr_t>(cursor_) % alignment) % alignment;
  if (cursor_ == nullptr || pad + bytes > left_) {
    // One request past a quarter of the largest block gets a block of its own, so the
    // current block's room stays for the small ones.
    if (bytes + alignment > kLargestBlock / 4) {
      Block* own = new_block(bytes + alignment);
      std::byte* start = reinterpret_cast<std::byte*>(own + 1);
      const size_t skip = (alignment - reinterpret_cast<uintptr_t>(start) % alignment) % alignment;
      own->used = skip + bytes;
      return start + skip;
    }
    const size_t size = std::max(next_size_, bytes + alignment);
    current_ = new_block(size);
    cursor_ = reinterpret_cast<std::byte*>(current_ + 1);
    left_ = size;
    next_size_ = std::min(2 * next_size_, kLargestBlock);
    return do_allocate(bytes, alignment);
  }
  std::byte* at = cursor_ + pad;
  cursor_ = at + bytes;
  left_ -= pad + bytes;
  if (current_ != nullptr) {
    current_->used = static_cast<size_t>(cursor_ - reinterpret_cast<std::byte*>(current_ + 1));
  } else {
    first_used_ = static_cast<size_t>(cursor_ - first_);
  }
  return at;
}

template class WriteSet::Blocks<512>;
template class WriteSet::Blocks<1536>;

WriteSet::WriteSet(const WriteSet& other) {
  if (other.empty()) return;
  Arena& a = arena();
  for (const Ref& ref : other.arena_->index()) {
    const Record& r = *ref.rec;
    const std::optional<ByteView> value = r.value();
    a.index().emplace_hint(a.index().end(),
                           Ref{new_record(r.key(), value, value ? value->size() : 0)});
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

WriteSet::Record* WriteSet::new_sized_record(ByteView key, size_t size, size_t room) {
  if (key.size() >= UINT32_MAX || room >= UINT32_MAX) {
    throw std::length_error("write set entry too long");
  }
  void* p = arena_->data.allocate(Record::bytes_for(key.size(), room), alignof(Record));
  auto* r = static_cast<Record*>(p);
  r->key_size = static_cast<uint32_t>(key.size());
  r->room = static_cast<uint32_t>(room);
  r->dead = 0;
  r->value_size = static_cast<uint32_t>(size);
  if (!key.empty()) std::memcpy(r + 1, key.data(), key.size());
  return r;
}

WriteSet::Record* WriteSet::new_record(ByteView key, std::optional<ByteView> value, size_t room) {
  Record* r = new_sized_record(key, value ? value->size() : 0, room);
  if (value) {
    if (!value->empty()) std::memcpy(r->value_data(), value->data(), value->size());
  } else {
    r->value_size = Record::kDeleted;
  }
  return r;
}

// Keys written in ascending order (a range's tombstones, an index build's entries) cost one
// comparison with the last key instead of a search; ascending runs written interleaved (a load's
// rows between its index entries) two with the entry placed last in their run.
WriteSet::Index::const_iterator WriteSet::locate(ByteView key, size_t& slot) const {
  slot = kSearched;
  if (!arena_) return empty_.end();
  const Index& index = arena_->index();
  if (index.empty()) return index.end();
  if (compare_bytes(std::prev(index.end())->rec->key(), key) < 0) {
    slot = kPastLast;
    return index.end();
  }
  // From the nearest recent placement below the key, a few steps on: an ascending pass among
  // the keys of an earlier one (a second batch of index entries) lands a little past it.
  size_t from = kSearched;
  for (size_t s = 0; s < arena_->recent_count; ++s) {
    const ByteView at = arena_->recent[s]->rec->key();
    if (compare_bytes(at, key) >= 0) continue;
    if (from == kSearched || compare_bytes(arena_->recent[from]->rec->key(), at) < 0) from = s;
  }
  if (from == kSearched) return index.lower_bound(key);
  // Not the last entry: the key lies at or before it, so the steps never pass the end.
  slot = from;
  return step_or_search(
      std::next(arena_->recent[from]), index.end(), static_cast<int>(kStepsPastRecent),
      [&](Index::const_iterator it) { return compare_bytes(it->rec->key(), key) < 0; },
      [&] {
        slot = kSearched;
        return index.lower_bound(key);
      });
}

WriteSet::Index::const_iterator WriteSet::place(Index::const_iterator hint, size_t slot,
                                                Record* r) {
  Arena& a = *arena_;
  const Index::const_iterator at = a.index().emplace_hint(hint, Ref{r});
  if (slot < kRecentSlots) {
    a.recent[slot] = at;
  } else if (slot == kSearched) {
    a.recent[a.recent_next] = at;
    a.recent_next = static_cast<uint8_t>((a.recent_next + 1) % kRecentSlots);
    if (a.recent_count < kRecentSlots) ++a.recent_count;
  }
  return at;
}

void WriteSet::assign(ByteView key, std::optional<ByteView> value) {
  Arena& a = arena();
  size_t slot;
  const auto it = locate(key, slot);
  assign_at(it, slot, it != a.index().end() && bytes_equal(it->rec->key(), key), key, value);
}

void WriteSet::assign_at(Index::const_iterator it, size_t slot, bool found, ByteView key,
                         std::optional<ByteView> value) {
  if (!found) {
    place(it, slot, new_record(key, value, value ? value->size() : 0));
    return;
  }
  Record* r = it->rec;
  if (!value) {
    r->value_size = Record::kDeleted;
    return;
  }
  if (value->size() <= r->room) {
    if (!value->empty()) std::memmove(r->value_data(), value->data(), value->size());
    r->value_size = static_cast<uint32_t>(value->size());
    return;
  }
  // At least doubling bounds what repeated growth of one value leaves behind. The old record
  // stays in the arena (views of it last) and is passed over by consume.
  const size_t room = std::max(value->size(), 2 * static_cast<size_t>(r->room));
  it->rec = new_record(key, value, room);
  r->dead = 1;
}

std::span<uint8_t> WriteSet::assign_room(ByteView key, size_t size) {
  if (size >= Record::kDeleted) throw std::length_error("write set entry too long");
  Arena& a = arena();
  size_t slot;
  const auto it = locate(key, slot);
  Record* r;
  if (it == a.index().end() || !bytes_equal(it->rec->key(), key)) {
    r = new_sized_record(key, size, size);
    place(it, slot, r);
  } else if (size <= it->rec->room) {
    r = it->rec;
    r->value_size = static_cast<uint32_t>(size);
  } else {
    it->rec->dead = 1;
    r = new_sized_record(key, size, std::max(size, 2 * static_cast<size_t>(it->rec->room)));
    it->rec = r;
  }
  return std::span<uint8_t>(r->value_data(), size);
}

void WriteSet::unmap(const Mapped& m) { ::munmap(m.base, m.size); }

namespace {

size_t page_rounded(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

// An open value's first mapping; it doubles from there, its pages taken as they are written.
constexpr size_t kFirstMapping = size_t{4} << 20;

}  // namespace

uint8_t* WriteSet::grow_open(size_t key_size, size_t more) {
  Arena& a = arena();
  Mapped& m = a.open;
  const size_t head = sizeof(Record) + key_size;
  if (m.base == nullptr) {
    if (key_size >= UINT32_MAX) throw std::length_error("write set entry too long");
    const size_t size = page_rounded(std::max(kFirstMapping, head + more));
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Huge pages where the system gives them on request: a value this large is written whole,
    // and a fault per 4 KiB page cost as much as writing it.
    ::madvise(p, size, MADV_HUGEPAGE);
    m = Mapped{static_cast<std::byte*>(p), size, nullptr, 0, key_size};
  }
  if (m.used + more >= Record::kDeleted) throw std::length_error("write set entry too long");
  if (head + m.used + more > m.size) {
    // Moving a mapping moves its pages, not their bytes.
    const size_t size = std::max(2 * m.size, page_rounded(head + m.used + more));
    void* p = ::mremap(m.base, m.size, size, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    m.base = static_cast<std::byte*>(p);
    m.size = size;
  }
  uint8_t* at = reinterpret_cast<uint8_t*>(m.base) + head + m.used;
  m.used += more;
  return at;
}

std::span<uint8_t> WriteSet::open_bytes() {
  if (!arena_ || arena_->open.base == nullptr) return {};
  const Mapped& m = arena_->open;
  return std::span<uint8_t>(reinterpret_cast<uint8_t*>(m.base) + sizeof(Record) + m.key_size,
                            m.used);
}

void WriteSet::place_open(ByteView key, size_t skip) {
  Arena& a = arena();
  Mapped m = a.open;
  if (m.base == nullptr || key.size() != m.key_size || skip % 8 != 0 || skip > m.used) {
    throw std::logic_error("write set: no open value of that shape to place");
  }
  a.open = Mapped{};
  // The mapping's room past the value goes back, so that what the set holds is what it uses.
  if (const size_t fit = page_rounded(sizeof(Record) + m.key_size + m.used); fit < m.size) {
    ::munmap(m.base + fit, m.size - fit);
    m.size = fit;
  }
  // The record moves up by `skip` bytes, over the value's first bytes: the value then starts
  // `skip` bytes later, with nothing copied.
  auto* r = reinterpret_cast<Record*>(m.base + skip);
  r->key_size = static_cast<uint32_t>(key.size());
  r->value_size = r->room = static_cast<uint32_t>(m.used - skip);
  r->dead = 0;
  if (!key.empty()) std::memmove(r + 1, key.data(), key.size());
  m.rec = r;
  a.mapped.push_back(m);
  a.mapped_bytes += m.size;
  size_t slot;
  const auto it = locate(key, slot);
  if (it != a.index().end() && bytes_equal(it->rec->key(), key)) {
    it->rec->dead = 1;
    it->rec = r;
  } else {
    place(it, slot, r);
  }
}

void WriteSet::drop_open() {
  if (!arena_ || arena_->open.base == nullptr) return;
  unmap(arena_->open);
  arena_->open = Mapped{};
}

void WriteSet::put_delete_if_absent(ByteView key) {
  Arena& a = arena();
  size_t slot;
  const auto it = locate(key, slot);
  if (it != a.index().end() && bytes_equal(it->rec->key(), key)) return;
  place(it, slot, new_record(key, std::nullopt, 0));
}

void WriteSet::make_delete(const_iterator at) { at.it_->rec->value_size = Record::kDeleted; }

void WriteSet::erase(ByteView key) {
  if (!arena_) return;
  auto it = arena_->index().find(key);
  if (it == arena_->index().end()) return;
  it->rec->dead = 1;
  arena_->forget_recent();  // a recent placement may be the entry removed
  arena_->index().erase(it);
}

}  // namespace morvel
