/*
 * Keeps table blocks in memory under a byte limit, keyed by table id and offset. A read looks the
 * block up; on a miss it reads the file without the lock, verifies the checksum and inserts the
 * block, which evicts others until the total fits. One lock covers the index, the slots, the
 * recency list threaded through them and the spare buffers, while the total, the limit and the
 * counters are atomics. A block handed out is shared, so it outlives its eviction for as long as a
 * reader holds it.
 */
#include "core/lsm/buffer_pool.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "common/crc32.h"
#include "common/endian.h"
#include "common/files.h"
#include "core/lsm/sstable_reader.h"

namespace morvel::lsm {
namespace {
// Buffers of evicted blocks kept for the next loads: a few, and only block-sized ones, so the
// bytes held outside the pool's capacity stay small.
constexpr size_t kSpareBuffers = 16;
// With 16 buffers of at most 64 KiB, the spares hold no more than 1 MiB of block bytes.
constexpr size_t kSpareBufferBytes = size_t{64} << 10;
}  // namespace

// The shared count releases an array of words and runs no BlockBytes destructor, which is correct
// only while that destructor has nothing to do.
static_assert(std::is_trivially_destructible_v<BlockBytes>, "the array's release is the block's");

std::shared_ptr<BlockBytes> BlockBytes::allocate(size_t capacity) {
  // The header and the bytes in one array of words, left unset; the returned pointer shares
  // the array's count, so the block goes with its last holder.
  const size_t words = (sizeof(BlockBytes) + capacity + 7) / 8;
  std::shared_ptr<uint64_t[]> storage = std::make_shared_for_overwrite<uint64_t[]>(words);
  BlockBytes* block = ::new (static_cast<void*>(storage.get())) BlockBytes(capacity);
  return std::shared_ptr<BlockBytes>(std::move(storage), block);
}

std::shared_ptr<BlockBytes> BlockBytes::copy_of(ByteView bytes) {
  std::shared_ptr<BlockBytes> block = allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(block->data(), bytes.data(), bytes.size());
  return block;
}

// Changes only the recorded length; the room stays, so a spare buffer can serve a smaller block
// and later a larger one.
void BlockBytes::resize(size_t n) {
  if (n > capacity_) throw std::length_error("BlockBytes::resize beyond its room");
  size_ = n;
}

// The time-to-live is split so that the multiplication stays below 10⁹: 1500 ms becomes 1 s plus
// 500,000,000 ns. Zero turns ageing off.
BufferPool::BufferPool(uint64_t capacity_bytes, uint64_t ttl_ms, MonoNowFn now)
    : state_(LockMessage{"poisoned BufferPool lock"}),
      capacity_(capacity_bytes),
      ttl_(std::chrono::seconds(ttl_ms / 1000) +
           std::chrono::nanoseconds((ttl_ms % 1000) * 1000000)),
      now_(std::move(now)) {}

// The mask needs a cell count that is a power of two, which grow keeps by starting at 64 and
// doubling. It also needs a table that is not empty: find and erase return early at a count of
// zero, and put grows first.
size_t BufferPool::SlotIndex::home(const Key& k) const {
  uint64_t h = (k.table_id * 0x9E3779B97F4A7C15ull) ^ k.offset;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<size_t>(h) & (cells_.size() - 1);
}

// Probes cell by cell from the key's home. The loop ends because put leaves at least half the
// cells empty. The pointer returned leads into the cells, so it must be read before the next put
// or erase.
const uint32_t* BufferPool::SlotIndex::find(const Key& k) const {
  if (count_ == 0) return nullptr;
  const size_t mask = cells_.size() - 1;
  for (size_t i = home(k);; i = (i + 1) & mask) {
    const Cell& c = cells_[i];
    if (c.slot == kEmpty) return nullptr;
    if (c.key == k) return &c.slot;
  }
}

void BufferPool::SlotIndex::grow() {
  std::vector<Cell> old = std::move(cells_);
  cells_.assign(old.empty() ? 64 : old.size() * 2, Cell{});
  // put counts each entry again as it is moved over. It cannot call grow from here, since the old
  // entries fill at most a quarter of the doubled table.
  count_ = 0;
  for (const Cell& c : old) {
    if (c.slot != kEmpty) put(c.key, c.slot);
  }
}

void BufferPool::SlotIndex::put(const Key& k, uint32_t slot) {
  // The 33rd key in 64 cells makes 66 > 64 and doubles the table. The test comes before the
  // search, so replacing a key's slot can grow it too.
  if ((count_ + 1) * 2 > cells_.size()) grow();
  const size_t mask = cells_.size() - 1;
  for (size_t i = home(k);; i = (i + 1) & mask) {
    Cell& c = cells_[i];
    if (c.slot == kEmpty) {
      c = Cell{k, slot};
      ++count_;
      return;
    }
    if (c.key == k) {
      c.slot = slot;
      return;
    }
  }
}

void BufferPool::SlotIndex::erase(const Key& k) {
  if (count_ == 0) return;
  const size_t mask = cells_.size() - 1;
  size_t i = home(k);
  while (true) {
    if (cells_[i].slot == kEmpty) return;
    if (cells_[i].key == k) break;
    i = (i + 1) & mask;
  }
  // Backward shift: later cells of the run move into the hole when their home allows it,
  // so lookups never need tombstones.
  for (size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
    if (cells_[j].slot == kEmpty) break;
    const size_t h = home(cells_[j].key);
    // Cell j may fill the hole at i unless its home lies cyclically in (i, j].
    const bool stays = i <= j ? (h > i && h <= j) : (h > i || h <= j);
    // In 64 cells with the hole at 62 and j wrapped round to 1, a home of 63 stays, being reached
    // without crossing the hole. A home of 60 must move, or a lookup would stop at the empty cell
    // 62.
    if (stays) continue;
    cells_[i] = cells_[j];
    i = j;
  }
  cells_[i].slot = kEmpty;
  --count_;
}

double BufferPool::hit_rate() const {
  uint64_t h = hits(), m = misses();
  // Before any lookup the rate is 1.0, which also avoids dividing zero by zero.
  if (h + m == 0) return 1.0;
  return static_cast<double>(h) / static_cast<double>(h + m);
}

// The slot must be on the list: one without neighbours is taken for the sole entry, and both head
// and tail become empty.
void BufferPool::unlink(State& s, uint32_t i) {
  Slot& slot = s.slots[i];
  if (slot.prev)
    s.slots[*slot.prev].next = slot.next;
  else
    s.head = slot.next;
  if (slot.next)
    s.slots[*slot.next].prev = slot.prev;
  else
    s.tail = slot.prev;
  slot.prev.reset();
  slot.next.reset();
}

void BufferPool::link_head(State& s, uint32_t i) {
  Slot& slot = s.slots[i];
  slot.prev.reset();
  slot.next = s.head;
  if (s.head) s.slots[*s.head].prev = i;
  s.head = i;
  // The first entry of an empty list is its tail as well.
  if (!s.tail) s.tail = i;
}

// Leaves the insertion time alone, so a block in constant use still ages.
void BufferPool::touch(State& s, uint32_t i) {
  if (s.head == i) return;
  unlink(s, i);
  link_head(s, i);
}

// Takes the entry out of the list and the index together, so that the index leads only to live,
// linked slots, as touch relies on. The slot's number goes to the vacant list for reuse. The total
// size is left to the caller: eviction subtracts the charge and clear sets it to zero.
std::optional<BufferPool::Removed> BufferPool::remove_entry(State& s, uint32_t i) {
  Slot& slot = s.slots[i];
  if (!slot.live) return std::nullopt;
  unlink(s, i);
  slot.live = false;
  s.map.erase(slot.key);
  s.vacant.push_back(i);
  s.live_count -= 1;
  return Removed{slot.key, slot.charge, std::move(slot.block), slot.reusable};
}

// Picks the expired block nearest the tail, or the tail itself when none has expired. With a limit
// of 1000 ms, a tail aged 200 ms stays if the block before it is aged 1500 ms. Age matters only
// here: a lookup still returns an expired block.
std::optional<BufferPool::Removed> BufferPool::choose_victim(State& s, MonoClock::time_point now) {
  if (s.live_count == 0 || !s.tail) return std::nullopt;
  if (ttl_.count() == 0) return remove_entry(s, *s.tail);
  for (std::optional<uint32_t> i = s.tail; i; i = s.slots[*i].prev) {
    auto inserted = s.slots[*i].inserted;
    // An insertion time later than `now` counts as age zero rather than a negative one.
    auto age = now > inserted ? now - inserted : MonoClock::duration::zero();
    if (age >= ttl_) return remove_entry(s, *i);
  }
  return remove_entry(s, *s.tail);
}

MonoClock::time_point BufferPool::now_if_aging() const {
  // Without a time-to-live no victim depends on a block's age: the clock is not read.
  return ttl_.count() == 0 ? MonoClock::time_point{} : now_();
}

// The caller holds the lock. The clock is read once, so all victims of one pass are judged against
// the same moment.
void BufferPool::evict_to_capacity(State& s) {
  const auto now = now_if_aging();
  while (size_.load(std::memory_order_relaxed) > capacity_.load(std::memory_order_relaxed)) {
    auto victim = choose_victim(s, now);
    if (!victim) break;
    size_.fetch_sub(victim->charge, std::memory_order_acq_rel);
    evictions_.fetch_add(1, std::memory_order_relaxed);
    // Copies are taken only under this lock, so a count of one stays one; the fence orders
    // the last holder's reads before the buffer is written again.
    if (victim->reusable && victim->block.use_count() == 1 && s.spare.size() < kSpareBuffers &&
        victim->block->capacity() <= kSpareBufferBytes) {
      std::atomic_thread_fence(std::memory_order_acquire);
      // The cast permits writing to the block again, which is right only because nobody else holds
      // it and it came in as reusable, as adopt's blocks do.
      s.spare.push_back(std::const_pointer_cast<BlockBytes>(std::move(victim->block)));
    }
  }
}

void BufferPool::insert(uint64_t table_id, uint64_t offset, SharedBlock block) {
  // A block handed in this way is never reused as a buffer.
  insert(table_id, offset, std::move(block), false);
}

void BufferPool::insert(uint64_t table_id, uint64_t offset, SharedBlock block, bool reusable) {
  inserts_.fetch_add(1, std::memory_order_relaxed);
  uint64_t charge = block->size();
  // A block larger than the whole pool would push out every other block and then itself. An entry
  // already held under the key stays.
  if (charge > capacity()) {
    rejected_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Declared ahead of the guard and so destroyed after it: a replaced block is freed without
  // holding up other threads.
  SharedBlock released;  // dropped after the lock
  auto s = state_.lock_or_throw();
  const auto now = now_if_aging();
  Key key{table_id, offset};
  if (const uint32_t* found = s->map.find(key); found && s->slots[*found].live) {
    const uint32_t at = *found;
    Slot& slot = s->slots[at];
    uint64_t old = slot.charge;
    released = std::exchange(slot.block, std::move(block));
    slot.reusable = reusable;
    slot.charge = charge;
    slot.inserted = now;
    touch(*s, at);
    size_.fetch_add(charge, std::memory_order_acq_rel);
    size_.fetch_sub(old, std::memory_order_acq_rel);
  } else {
    uint32_t i;
    if (!s->vacant.empty()) {
      i = s->vacant.back();
      s->vacant.pop_back();
    } else {
      i = static_cast<uint32_t>(s->slots.size());
      s->slots.emplace_back();
    }
    Slot& slot = s->slots[i];
    slot.live = true;
    slot.reusable = reusable;
    slot.key = key;
    slot.charge = charge;
    slot.block = std::move(block);
    slot.inserted = now;
    link_head(*s, i);
    s->map.put(key, i);
    s->live_count += 1;
    size_.fetch_add(charge, std::memory_order_acq_rel);
  }
  // The block just placed is at the head, so eviction from the tail reaches it last.
  evict_to_capacity(*s);
}

void BufferPool::set_capacity(uint64_t capacity_bytes) {
  // Stored before the lock is taken, so an insert already under way may evict to the new limit;
  // the pass below removes what is still over.
  capacity_.store(capacity_bytes, std::memory_order_release);
  auto s = state_.lock_or_throw();
  evict_to_capacity(*s);
}

// Returns the bytes that were charged. The blocks removed are neither counted as evictions nor
// kept as spares, and the spares already held remain.
uint64_t BufferPool::clear() {
  auto s = state_.lock_or_throw();
  uint64_t before = size_.exchange(0, std::memory_order_acq_rel);
  while (s->tail) remove_entry(*s, *s->tail);
  return before;
}

SharedBlock BufferPool::lookup(uint64_t table_id, uint64_t offset) {
  SharedBlock cached;
  {
    auto s = state_.lock_or_throw();
    if (const uint32_t* found = s->map.find(Key{table_id, offset})) {
      const uint32_t at = *found;
      touch(*s, at);
      if (s->slots[at].live) cached = s->slots[at].block;
    }
  }
  (cached ? hits_ : misses_).fetch_add(1, std::memory_order_relaxed);
  return cached;
}

// Tries the spares from the last one kept, dropping those too small. For 6000 bytes, a last spare
// of 4096 is freed and one of 8192 below it is returned with its length set to 6000, still holding
// old bytes. Null means the caller must allocate.
std::shared_ptr<BlockBytes> BufferPool::take_spare(State& s, size_t size) {
  while (!s.spare.empty()) {
    std::shared_ptr<BlockBytes> buffer = std::move(s.spare.back());
    s.spare.pop_back();
    if (buffer->capacity() >= size) {
      buffer->resize(size);
      return buffer;
    }
  }
  return nullptr;
}

CoreResult<SharedBlock> BufferPool::load(const SstableReader& reader, LsmIoStats& stats,
                                         uint64_t table_id, uint64_t block_no) {
  const auto& index = reader.index();
  if (block_no >= index.size()) {
    return unexpected(CoreError::invalid_format("SSTable index out of bounds"));
  }
  const SstableIndexEntry& entry = index[block_no];
  // Never size the buffer beyond what the file holds: a lying index meets end of file.
  if (entry.offset > reader.file_length() ||
      entry.stored_len > reader.file_length() - entry.offset) {
    // The offset is compared first so that the subtraction cannot wrap. In a file of 1000 bytes,
    // an entry at 900 of length 200 ends here, as only 100 bytes are left.
    return unexpected(IoError::other("failed to fill whole buffer"));
  }
  // The guard is a temporary that ends with this statement, so the file is read without the lock.
  std::shared_ptr<BlockBytes> buffer = take_spare(*state_.lock_or_throw(), entry.stored_len);
  if (!buffer) buffer = BlockBytes::allocate(entry.stored_len);
  MORVEL_TRY_VOID(
      read_exact_at(reader.fd(), entry.offset, std::span<uint8_t>(buffer->data(), buffer->size())));
  return adopt(stats, table_id, entry.offset, std::move(buffer));
}

// Verifies a raw block and caches it. The bytes count as read even if a check then fails, and a
// block too large for the pool is still returned to the caller.
CoreResult<SharedBlock> BufferPool::adopt(LsmIoStats& stats, uint64_t table_id, uint64_t offset,
                                          std::shared_ptr<BlockBytes> raw) {
  stats.sstable_read_bytes.fetch_add(raw->size(), std::memory_order_relaxed);
  if (raw->size() <= 7) return unexpected(CoreError::invalid_format("SSTable block too small"));
  // The last four bytes are the little-endian CRC-32 of those before them: 4100 stored bytes have
  // a body of 4096. The cached block keeps them.
  size_t body = raw->size() - 4;
  if (crc32(raw->view().first(body)) != load_le<uint32_t>(raw->data() + body)) {
    return unexpected(CoreError::ChecksumMismatch{});
  }
  SharedBlock block = std::move(raw);
  insert(table_id, offset, block, true);
  return block;
}

// Reads up to `count` neighbouring blocks in one call and returns them raw: nothing here verifies,
// counts or caches them, which is adopt's work. The run ends before an entry that reaches past the
// file, a gap, or a later block already cached; the first is read even if cached.
std::vector<std::shared_ptr<BlockBytes>> BufferPool::read_ahead(const SstableReader& reader,
                                                                uint64_t table_id, uint64_t first,
                                                                size_t count) {
  const auto& index = reader.index();
  const uint64_t length = reader.file_length();
  std::vector<std::shared_ptr<BlockBytes>> out;
  if (first >= index.size()) return out;
  count = static_cast<size_t>(std::min<uint64_t>(count, index.size() - first));
  out.reserve(count);
  {
    auto s = state_.lock_or_throw();
    for (size_t n = 0; n < count; ++n) {
      const SstableIndexEntry& e = index[first + n];
      if (e.offset > length || e.stored_len > length - e.offset) break;
      if (n > 0) {
        const SstableIndexEntry& before = index[first + n - 1];
        // One read fills the buffers back to back, so a gap between blocks would shift the bytes
        // of those after it.
        if (before.offset + before.stored_len != e.offset) break;
        if (s->map.find(Key{table_id, e.offset})) break;
      }
      // May add a null, which is replaced by a new buffer below, once the lock is released.
      out.push_back(take_spare(*s, e.stored_len));
    }
  }
  std::vector<std::span<uint8_t>> parts;
  parts.reserve(out.size());
  for (size_t n = 0; n < out.size(); ++n) {
    if (!out[n]) out[n] = BlockBytes::allocate(index[first + n].stored_len);
    parts.emplace_back(out[n]->data(), out[n]->size());
  }
  auto got = read_scattered_at(reader.fd(), index[first].offset, parts);
  size_t whole = 0;
  // Only blocks read in full are kept: 9000 bytes over three blocks of 4096 leave two, and the
  // last 808 bytes are dropped. A failed read counts as zero bytes and gives an empty result, not
  // an error.
  for (uint64_t left = got ? *got : 0; whole < out.size() && left >= out[whole]->size(); ++whole) {
    left -= out[whole]->size();
  }
  out.resize(whole);
  return out;
}

CoreResult<SharedBlock> BufferPool::read_shared_block(const SstableReader& reader,
                                                      LsmIoStats& stats, uint64_t table_id,
                                                      uint64_t block_no) {
  const auto& index = reader.index();
  if (block_no >= index.size()) {
    return unexpected(CoreError::invalid_format("SSTable index out of bounds"));
  }
  if (SharedBlock cached = lookup(table_id, index[block_no].offset)) return cached;
  // The lock is not held between the lookup and this load, so two threads may read the same block;
  // the later insert replaces the earlier one.
  return load(reader, stats, table_id, block_no);
}

CoreResult<Bytes> BufferPool::read_block(const SstableReader& reader, LsmIoStats& stats,
                                         uint64_t table_id, uint64_t block_no) {
  SharedBlock block = MORVEL_TRY(read_shared_block(reader, stats, table_id, block_no));
  // The copy belongs to the caller and includes the four checksum bytes.
  return Bytes(block->data(), block->data() + block->size());
}

}  // namespace morvel::lsm
