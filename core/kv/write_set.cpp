#include "core/kv/write_set.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace morvel {
namespace {

// compare_bytes, deciding keys of different leading bytes (a row against an index entry)
// without a call.
[[gnu::always_inline]] inline int key_order(ByteView a, ByteView b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n != 0) {
    if (a[0] != b[0]) return a[0] < b[0] ? -1 : 1;
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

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

template class WriteSet::Blocks<sizeof(WriteSet::Chunk)>;
template class WriteSet::Blocks<1536>;

WriteSet::WriteSet(const WriteSet& other) {
  if (other.empty()) return;
  Arena& a = arena();
  a.chunks.reserve((other.size() + kChunkSlots - 1) / kChunkSlots);
  // In key order, into full chunks.
  Chunk* c = nullptr;
  for (const WriteEntry& e : other) {
    if (c == nullptr || c->size == kChunkSlots) {
      c = new_chunk();
      a.chunks.push_back(c);
    }
    c->slot[c->size++] = new_record(e.first, e.second, e.second ? e.second->size() : 0);
  }
  a.count = other.size();
}

WriteSet& WriteSet::operator=(const WriteSet& other) {
  if (this != &other) *this = WriteSet(other);
  return *this;
}

WriteSet::Arena& WriteSet::arena() {
  if (!arena_) arena_ = std::make_unique<Arena>();
  return *arena_;
}

WriteSet::Chunk* WriteSet::new_chunk() {
  Arena& a = *arena_;
  Chunk* c;
  if (!a.spare.empty()) {
    c = a.spare.back();
    a.spare.pop_back();
  } else {
    c = static_cast<Chunk*>(a.nodes.allocate(sizeof(Chunk), alignof(Chunk)));
  }
  c->size = 0;
  return c;
}

void WriteSet::const_iterator::resync() const {
  // The entry is still there (an iterator's own entry is never removed under it).
  const WriteSet::Pos at = WriteSet::search_in(*a_, rec_->key());
  chunk_ = at.chunk;
  at_ = at.at;
  shape_ = a_->shape;
  rec_ = a_->chunks[chunk_]->slot[at_];
}

WriteSet::const_iterator& WriteSet::const_iterator::operator--() {
  if (rec_ == nullptr) {
    // From end(), to the last entry.
    chunk_ = a_->chunks.size() - 1;
    at_ = a_->chunks[chunk_]->size - 1;
  } else {
    sync();
    if (at_ > 0) {
      --at_;
    } else {
      --chunk_;
      at_ = a_->chunks[chunk_]->size - 1;
    }
  }
  shape_ = a_->shape;
  rec_ = a_->chunks[chunk_]->slot[at_];
  return *this;
}

WriteSet::const_iterator WriteSet::begin() const {
  if (empty()) return end();
  return const_iterator(arena_.get(), 0, 0);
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

WriteSet::Pos WriteSet::search_in(const Arena& a, ByteView key) {
  const std::vector<Chunk*>& chunks = a.chunks;
  Pos p;
  p.slot = kSearched;
  // The last chunk whose first key is at or before the key (the first, when none is).
  const auto after = std::upper_bound(
      chunks.begin() + 1, chunks.end(), key,
      [](ByteView k, const Chunk* c) { return key_order(k, c->slot[0]->key()) < 0; });
  p.chunk = static_cast<size_t>(after - chunks.begin()) - 1;
  const Chunk* c = chunks[p.chunk];
  p.at = static_cast<uint32_t>(
      std::lower_bound(c->slot, c->slot + c->size, key,
                       [](const Record* r, ByteView k) { return key_order(r->key(), k) < 0; }) -
      c->slot);
  if (p.at == c->size) {
    // Past the chunk's last: the next chunk's first, or past every entry.
    ++p.chunk;
    p.at = 0;
    return p;
  }
  p.found = bytes_equal(c->slot[p.at]->key(), key);
  return p;
}

// Keys written in ascending order (a range's tombstones, an index build's entries) cost one
// comparison with the last key; keys written just after a recent placement (ascending streams
// interleaved), one or two with its entry and the next.
WriteSet::Pos WriteSet::locate(ByteView key) const {
  Pos p;
  if (empty()) {
    p.slot = kPastLast;
    return p;
  }
  const Arena& a = *arena_;
  const std::vector<Chunk*>& chunks = a.chunks;
  const Chunk* last = chunks.back();
  const int past = key_order(last->slot[last->size - 1]->key(), key);
  if (past <= 0) {
    p.slot = kPastLast;
    if (past < 0) {
      p.chunk = chunks.size();
    } else {
      p.chunk = chunks.size() - 1;
      p.at = last->size - 1;
      p.found = true;
    }
    return p;
  }
  // The nearest recent placement below the key, whose slot still holds it.
  uint8_t from = kSearched;
  for (uint8_t s = 0; s < a.recent_count; ++s) {
    const Arena::Recent& r = a.recent[s];
    if (r.chunk >= chunks.size() || r.at >= chunks[r.chunk]->size ||
        chunks[r.chunk]->slot[r.at] != r.rec || key_order(r.rec->key(), key) >= 0) {
      continue;
    }
    if (from == kSearched || key_order(a.recent[from].rec->key(), r.rec->key()) < 0) from = s;
  }
  if (from == kSearched) return search(key);
  // The key lies at or before the last entry, so the steps never pass the end.
  p.chunk = a.recent[from].chunk;
  p.at = a.recent[from].at;
  for (size_t i = 0; i < kStepsPastRecent; ++i) {
    if (++p.at == chunks[p.chunk]->size) {
      ++p.chunk;
      p.at = 0;
    }
    const int c = key_order(chunks[p.chunk]->slot[p.at]->key(), key);
    if (c >= 0) {
      p.found = c == 0;
      p.slot = from;
      return p;
    }
  }
  return search(key);
}

WriteSet::Pos WriteSet::search(ByteView key) const { return search_in(*arena_, key); }

void WriteSet::place(const Pos& at, Record* r) {
  Arena& a = *arena_;
  std::vector<Chunk*>& chunks = a.chunks;
  // Room for the two chunks a placement may add, taken before anything changes: a failed
  // allocation leaves the set as it was.
  if (chunks.capacity() - chunks.size() < 2) chunks.reserve(std::max<size_t>(8, 2 * chunks.size()));
  size_t ci = at.chunk;
  uint32_t i = at.at;
  bool moved = false;
  // A key between two chunks goes at the end of the one before when it has room; past a full
  // one, it opens a chunk of its own unless the next is small (so that keys written descending
  // fill chunks too).
  if (i == 0 && ci > 0 && chunks[ci - 1]->size < kChunkSlots) {
    --ci;
    i = chunks[ci]->size;
  } else if (i == 0 && (ci == chunks.size() || chunks[ci]->size > kChunkSlots / 2)) {
    moved = ci != chunks.size();
    chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(ci), new_chunk());
  }
  Chunk* c = chunks[ci];
  if (c->size == kChunkSlots) {
    // Full: the upper half moves to a chunk of its own.
    Chunk* upper = new_chunk();
    constexpr uint32_t kHalf = kChunkSlots / 2;
    chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(ci) + 1, upper);
    upper->size = kChunkSlots - kHalf;
    std::memcpy(upper->slot, c->slot + kHalf, upper->size * sizeof(Record*));
    c->size = kHalf;
    moved = true;
    if (i > kHalf) {
      ++ci;
      i -= kHalf;
      c = upper;
    }
  }
  if (i < c->size) {
    std::memmove(c->slot + i + 1, c->slot + i, (c->size - i) * sizeof(Record*));
    moved = true;
  }
  c->slot[i] = r;
  ++c->size;
  ++a.count;
  if (moved) ++a.shape;
  const Arena::Recent placed{ci, i, r};
  if (at.slot < kRecentSlots) {
    a.recent[at.slot] = placed;
  } else if (at.slot == kSearched) {
    a.recent[a.recent_next] = placed;
    a.recent_next = static_cast<uint8_t>((a.recent_next + 1) % kRecentSlots);
    if (a.recent_count < kRecentSlots) ++a.recent_count;
  }
}

void WriteSet::assign(ByteView key, std::optional<ByteView> value) {
  arena();
  assign_at(locate(key), key, value);
}

void WriteSet::assign_at(const Pos& at, ByteView key, std::optional<ByteView> value) {
  if (!at.found) {
    place(at, new_record(key, value, value ? value->size() : 0));
    return;
  }
  Record* r = record_at(at);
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
  replace_at(at, new_record(key, value, room));
  r->dead = 1;
}

std::span<uint8_t> WriteSet::assign_room(ByteView key, size_t size) {
  if (size >= Record::kDeleted) throw std::length_error("write set entry too long");
  arena();
  const Pos at = locate(key);
  Record* r;
  if (!at.found) {
    r = new_sized_record(key, size, size);
    place(at, r);
  } else if (Record* old = record_at(at); size <= old->room) {
    r = old;
    r->value_size = static_cast<uint32_t>(size);
  } else {
    old->dead = 1;
    r = new_sized_record(key, size, std::max(size, 2 * static_cast<size_t>(old->room)));
    replace_at(at, r);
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
  const Pos at = locate(key);
  if (at.found) {
    record_at(at)->dead = 1;
    replace_at(at, r);
  } else {
    place(at, r);
  }
}

void WriteSet::drop_open() {
  if (!arena_ || arena_->open.base == nullptr) return;
  unmap(arena_->open);
  arena_->open = Mapped{};
}

void WriteSet::put_delete_if_absent(ByteView key) {
  arena();
  const Pos at = locate(key);
  if (at.found) return;
  place(at, new_record(key, std::nullopt, 0));
}

void WriteSet::make_delete(const_iterator at) { at.record()->value_size = Record::kDeleted; }

void WriteSet::erase(ByteView key) {
  if (!arena_) return;
  const Pos at = locate(key);
  if (!at.found) return;
  Arena& a = *arena_;
  Chunk* c = a.chunks[at.chunk];
  c->slot[at.at]->dead = 1;
  std::memmove(c->slot + at.at, c->slot + at.at + 1, (c->size - at.at - 1) * sizeof(Record*));
  if (--c->size == 0) {
    a.chunks.erase(a.chunks.begin() + static_cast<std::ptrdiff_t>(at.chunk));
    try {
      a.spare.push_back(c);
    } catch (const std::bad_alloc&) {
      // Not kept for reuse: the chunk's room stays in the arena until it goes.
    }
  }
  --a.count;
  ++a.shape;
}

}  // namespace morvel
