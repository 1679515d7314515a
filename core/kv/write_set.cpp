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

template class WriteSet::Blocks<512>;
template class WriteSet::Blocks<1536>;

WriteSet::WriteSet(const WriteSet& other) {
  if (other.empty()) return;
  Arena& a = arena();
  a.tail.reserve(other.size());
  // In key order: every entry goes past the last, into the run.
  for (const WriteEntry& e : other) {
    a.tail.push_back(new_record(e.first, e.second, e.second ? e.second->size() : 0));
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

size_t WriteSet::Arena::tail_upper(ByteView key) const {
  const auto it = std::upper_bound(tail.begin(), tail.end(), key, [](ByteView k, const Record* r) {
    return compare_bytes(k, r->key()) < 0;
  });
  return static_cast<size_t>(it - tail.begin());
}

void WriteSet::const_iterator::refresh_shape() {
  if (tail_) {
    it_ = a_->index().upper_bound(a_->tail[at_]->key());
  } else if (it_ != a_->index().end()) {
    at_ = kUnknown;
  }
  shape_ = a_->shape;
  free_until_ = 0;
  alone_ = checked_ = false;
}

void WriteSet::const_iterator::settle() {
  const Index& index = a_->index();
  at_ = a_->next_live(at_);
  shape_ = a_->shape;
  free_until_ = 0;
  alone_ = checked_ = false;
  if (at_ >= a_->tail.size()) {
    tail_ = false;
  } else if (it_ == index.end()) {
    tail_ = true;
  } else {
    choose();
  }
}

void WriteSet::const_iterator::choose() {
  const std::vector<Record*>& tail = a_->tail;
  const ByteView tree_key = it_->rec->key();
  tail_ = key_order(tail[at_]->key(), tree_key) < 0;
  if (tail_) {
    // How far the run goes before the tree's next, by doubling steps and then halving them:
    // a long stretch of the run is passed without a comparison each.
    const auto before_tree = [&](size_t i) { return key_order(tail[i]->key(), tree_key) < 0; };
    size_t below = at_, step = 1;  // tail[below] sorts before the tree's next
    size_t above = tail.size();    // the first known not to
    while (below + step < above) {
      if (!before_tree(below + step)) {
        above = below + step;
        break;
      }
      below += step;
      step *= 2;
    }
    while (above - below > 1) {
      const size_t mid = below + (above - below) / 2;
      (before_tree(mid) ? below : above) = mid;
    }
    free_until_ = above;
    return;
  }
  if (checked_) return;
  checked_ = true;
  alone_ = key_order(std::prev(a_->index().end())->rec->key(), tail[at_]->key()) < 0;
}

void WriteSet::const_iterator::step_merged() {
  refresh();
  const Index& index = a_->index();
  const size_t tail_size = a_->tail.size();
  if (tail_) {
    at_ = a_->next_live(at_ + 1);
    if (at_ >= tail_size) {
      tail_ = false;  // it_ is the tree's next
    } else if (at_ >= free_until_ && it_ != index.end()) {
      choose();
    }
    return;
  }
  if (at_ == kUnknown) at_ = a_->tail_upper(it_->rec->key());
  ++it_;
  if (alone_ && it_ != index.end()) return;
  at_ = a_->next_live(at_);
  if (at_ >= tail_size) {
    // Entries put in the run later sort after every one of the tree's.
    alone_ = true;
    tail_ = false;
  } else if (it_ == index.end()) {
    tail_ = true;
  } else {
    choose();
  }
}

WriteSet::const_iterator& WriteSet::const_iterator::operator--() {
  if (a_ == nullptr || a_->tail.empty()) {
    --it_;
    return *this;
  }
  const Index& index = a_->index();
  refresh();
  // The run's first past the current entry, and the last live one before it.
  if (!tail_) {
    if (it_ == index.end()) {
      at_ = a_->tail.size();
    } else if (at_ == kUnknown) {
      at_ = a_->tail_upper(it_->rec->key());
    }
  }
  size_t before = at_;
  while (before > 0 && a_->tail[before - 1]->dead != 0) --before;
  const bool tree_has = it_ != index.begin();
  const Index::const_iterator tree_prev = tree_has ? std::prev(it_) : it_;
  if (before > 0 &&
      (!tree_has || compare_bytes(tree_prev->rec->key(), a_->tail[before - 1]->key()) < 0)) {
    // it_ stays the tree's first past the entry: none lies between the two.
    tail_ = true;
    at_ = before - 1;
  } else {
    tail_ = false;
    it_ = tree_prev;
    at_ = before;
  }
  shape_ = a_->shape;
  free_until_ = 0;
  alone_ = checked_ = false;
  return *this;
}

WriteSet::const_iterator WriteSet::begin() const {
  if (!arena_) return end();
  const_iterator b(arena_.get(), arena_->index().begin());
  b.at_ = 0;
  b.settle();
  return b;
}

WriteSet::const_iterator WriteSet::iterator_at(ByteView key, const Pos& at) const {
  if (!arena_) return end();
  const Arena* a = arena_.get();
  if (at.in_tail) {
    if (at.at >= a->tail.size()) return end();  // past the last entry
    const_iterator c(a, a->index().end());
    c.tail_ = true;
    c.at_ = at.at;
    c.shape_ = const_iterator::kUnknownShape;  // the tree's place is found when needed
    return c;
  }
  const_iterator c(a, at.it);
  c.shape_ = a->shape;
  if (at.found) return c;  // the run's place is found when needed
  c.at_ = at.at != const_iterator::kUnknown ? at.at : a->tail_upper(key);
  c.settle();
  return c;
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
// comparison with the last key and go into the run; a key among the run's is found there, or
// goes into the tree.
WriteSet::Pos WriteSet::locate(ByteView key) const {
  Pos p;
  p.at = const_iterator::kUnknown;
  p.slot = kSearched;
  if (!arena_) {
    p.it = empty_.end();
    return p;
  }
  Arena& a = *arena_;
  const Index& index = a.index();
  const std::vector<Record*>& tail = a.tail;
  const auto past_tree = [&] {
    return a.tree_below_back || index.empty() ||
           key_order(std::prev(index.end())->rec->key(), key) < 0;
  };
  // A key below the run's first when the last lookup's was (entries of another kind written
  // between the run's) is sent to the tree by one comparison.
  if (!tail.empty() && a.below_tail.load(std::memory_order_relaxed) &&
      key_order(key, tail.front()->key()) < 0) {
    p.at = 0;
  } else if (!tail.empty()) {
    // The run's last is live: removed entries at its end go.
    const int last = key_order(tail.back()->key(), key);
    if (last < 0 && past_tree()) {
      p.in_tail = true;
      p.at = tail.size();
      return p;
    }
    if (last == 0) {
      p.in_tail = p.found = true;
      p.at = tail.size() - 1;
      return p;
    }
    const bool below = last > 0 && key_order(key, tail.front()->key()) < 0;
    a.below_tail.store(below, std::memory_order_relaxed);
    if (below) {
      p.at = 0;
    } else if (last > 0) {
      // From the run's last lower bound a few steps on (an ascending pass among its keys),
      // else a search.
      constexpr size_t kTailSteps = 4;
      const size_t hint = a.tail_hint.load(std::memory_order_relaxed);
      const auto search = [&](size_t from, size_t to) {
        const auto begin = tail.begin();
        return static_cast<size_t>(
            std::lower_bound(
                begin + static_cast<std::ptrdiff_t>(from), begin + static_cast<std::ptrdiff_t>(to),
                key, [](const Record* r, ByteView k) { return key_order(r->key(), k) < 0; }) -
            begin);
      };
      // The key lies before the run's last, so neither the steps nor the search pass it.
      size_t i = hint < tail.size() ? hint : 0;
      if (i > 0 && key_order(tail[i - 1]->key(), key) >= 0) {
        i = search(0, i - 1);
      } else {
        size_t steps = 0;
        while (steps < kTailSteps && key_order(tail[i]->key(), key) < 0) {
          ++i;
          ++steps;
        }
        if (steps == kTailSteps) i = search(i, tail.size() - 1);
      }
      a.tail_hint.store(i, std::memory_order_relaxed);
      if (tail[i]->dead == 0 && bytes_equal(tail[i]->key(), key)) {
        p.in_tail = p.found = true;
        p.at = i;
        return p;
      }
      p.at = i;
    } else {
      p.at = tail.size();
    }
  } else {
    p.at = 0;
  }
  p.it = locate_in_tree(key, p.slot);
  p.found = p.it != index.end() && bytes_equal(p.it->rec->key(), key);
  // Past every entry of a set without a run: the run starts.
  if (!p.found && tail.empty() && p.it == index.end()) {
    p.in_tail = true;
    p.at = 0;
  }
  return p;
}

// Ascending runs written interleaved (a load's rows between its index entries) cost two
// comparisons with the entry placed last in their run.
WriteSet::Index::const_iterator WriteSet::locate_in_tree(ByteView key, size_t& slot) const {
  slot = kSearched;
  Arena& a = *arena_;
  const Index& index = a.index();
  if (index.empty()) return index.end();
  if (key_order(std::prev(index.end())->rec->key(), key) < 0) {
    slot = kPastLast;
    return index.end();
  }
  // Keys at random (updates by key) rarely land near a recent placement: after a few misses in
  // a row the steps are tried only now and then.
  const uint8_t misses = a.step_misses.load(std::memory_order_relaxed);
  if (misses >= kMissesBeforeSearch) {
    if (const uint8_t retry = a.retry_in.load(std::memory_order_relaxed); retry > 0) {
      a.retry_in.store(retry - 1, std::memory_order_relaxed);
      return index.lower_bound(key);
    }
    a.retry_in.store(kRetryEvery, std::memory_order_relaxed);
  }
  // From the nearest recent placement below the key, a few steps on: an ascending pass among
  // the keys of an earlier one (a second batch of index entries) lands a little past it.
  size_t from = kSearched;
  for (size_t s = 0; s < a.recent_count; ++s) {
    const ByteView at = a.recent[s]->rec->key();
    if (key_order(at, key) >= 0) continue;
    if (from == kSearched || key_order(a.recent[from]->rec->key(), at) < 0) from = s;
  }
  if (from == kSearched) return index.lower_bound(key);
  const auto below = [&](Index::const_iterator it) { return key_order(it->rec->key(), key) < 0; };
  // Not the last entry: the key lies at or before it, so the steps never pass the end.
  Index::const_iterator it = std::next(a.recent[from]);
  for (size_t i = 0; i < kFirstSteps; ++i, ++it) {
    if (!below(it)) {
      a.step_misses.store(0, std::memory_order_relaxed);
      slot = from;
      return it;
    }
  }
  // The last entry in reach decides between the remaining steps and a search.
  Index::const_iterator reach = it;
  for (size_t i = kFirstSteps + 1; i < kStepsPastRecent && std::next(reach) != index.end(); ++i) {
    ++reach;
  }
  if (below(reach)) {
    if (misses < kMissesBeforeSearch) a.step_misses.store(misses + 1, std::memory_order_relaxed);
    return index.lower_bound(key);
  }
  while (below(it)) ++it;
  a.step_misses.store(0, std::memory_order_relaxed);
  slot = from;
  return it;
}

void WriteSet::place(const Pos& at, Record* r) {
  Arena& a = *arena_;
  if (at.in_tail) {
    a.tail.push_back(r);
    a.tree_below_back = true;
    return;
  }
  const Index::const_iterator it = a.index().emplace_hint(at.it, Ref{r});
  ++a.shape;
  if (at.slot < kRecentSlots) {
    a.recent[at.slot] = it;
  } else if (at.slot == kSearched) {
    a.recent[a.recent_next] = it;
    a.recent_next = static_cast<uint8_t>((a.recent_next + 1) % kRecentSlots);
    if (a.recent_count < kRecentSlots) ++a.recent_count;
  }
}

void WriteSet::replace_at(const Pos& at, Record* r) {
  if (at.in_tail) {
    arena_->tail[at.at] = r;
  } else {
    at.it->rec = r;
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
  if (at.in_tail) {
    // Left in place, dead, so that the run's indices hold; the run's end gives them up.
    a.tail[at.at]->dead = 1;
    ++a.tail_dead;
    if (at.at + 1 == a.tail.size()) {
      while (!a.tail.empty() && a.tail.back()->dead != 0) {
        a.tail.pop_back();
        --a.tail_dead;
      }
      a.tree_below_back = a.index().empty();
      ++a.shape;
    }
    return;
  }
  at.it->rec->dead = 1;
  a.forget_recent();  // a recent placement may be the entry removed
  a.index().erase(at.it);
  ++a.shape;
}

}  // namespace morvel
