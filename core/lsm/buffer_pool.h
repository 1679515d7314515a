// The block cache of an LSM store: raw stored table blocks (counts, compressed payload and
// checksum) keyed by (table id, block offset), bounded in bytes, evicting the least recently
// used block, or with a time-to-live the least recently used expired one first. Shared by
// every table of a store; thread-safe (lock "poisoned BufferPool lock"; its poisoning is
// fatal). Disk reads, checksums and decoding happen outside the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/poison_lock.h"
#include "core/core_error.h"
#include "core/lsm/lsm_io_stats.h"

namespace morvel::lsm {

class SstableReader;

// A block's stored bytes and their length in one allocation, the bytes left unset until read
// into: a block read costs one allocation and no zero fill. Written once by the read that
// fills it, then shared and never changed.
class BlockBytes {
 public:
  // Room for `capacity` bytes, none of them set; size() is `capacity`.
  static std::shared_ptr<BlockBytes> allocate(size_t capacity);
  // A block holding a copy of `bytes`.
  static std::shared_ptr<BlockBytes> copy_of(ByteView bytes);

  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // The bytes to read into next: at most capacity() (beyond it: std::length_error).
  void resize(size_t n);
  ByteView view() const { return ByteView(data(), size_); }
  operator ByteView() const { return view(); }

 private:
  BlockBytes(size_t capacity) : size_(capacity), capacity_(capacity) {}
  uint64_t size_;
  uint64_t capacity_;
};

using SharedBlock = std::shared_ptr<const BlockBytes>;

class BufferPool {
 public:
  struct Key {
    uint64_t table_id = 0;
    uint64_t offset = 0;
    bool operator==(const Key&) const = default;
  };
  struct Removed {
    Key key;
    uint64_t charge = 0;
    SharedBlock block;
    bool reusable = false;  // a buffer load made: its bytes may be read into again
  };

  // An empty pool of `capacity_bytes`; `ttl_ms` 0 means no time-to-live. Block ages are read
  // from `now`.
  BufferPool(uint64_t capacity_bytes, uint64_t ttl_ms, MonoNowFn now = mono_now);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // The raw stored bytes of block `block_no` of `reader`'s table (a private copy): from the
  // pool, or read from the file, checked against its CRC and then cached. The caller holds
  // the reader's mutex. Adds the bytes read from the file to `stats.sstable_read_bytes`.
  CoreResult<Bytes> read_block(const SstableReader& reader, LsmIoStats& stats, uint64_t table_id,
                               uint64_t block_no);
  // The same block without the copy: the cached bytes themselves, shared and never changed,
  // so scans and lookups decode them in place.
  CoreResult<SharedBlock> read_shared_block(const SstableReader& reader, LsmIoStats& stats,
                                            uint64_t table_id, uint64_t block_no);
  // The two halves of a read. lookup: the cached block at (table, offset), or null, counting
  // a hit or a miss; needs no reader, so a cached block costs no file handle. load: reads
  // the block from the file, checks its CRC and caches it (the caller has counted the miss;
  // it reads the file at the block's offset and only the reader's fixed fields, so it needs
  // no hold of the reader's mutex).
  SharedBlock lookup(uint64_t table_id, uint64_t offset);
  CoreResult<SharedBlock> load(const SstableReader& reader, LsmIoStats& stats, uint64_t table_id,
                               uint64_t block_no);
  // Reads blocks `first`, `first` + 1 … (at most `count`) of `reader`'s table with one read
  // call into a buffer each, for a scan that reaches them in order. Nothing is checked,
  // counted or cached here: `adopt` does that as the scan reaches each block, so the counters,
  // the cached blocks and the errors stay those of reading block by block. Stops before a
  // block not adjacent in the file to the one before it, one reaching past the file's end, or
  // (after the first) one the pool holds; a failed or short read keeps the blocks read whole,
  // possibly none (the caller then loads the block, which reports the failure).
  std::vector<std::shared_ptr<BlockBytes>> read_ahead(const SstableReader& reader,
                                                      uint64_t table_id, uint64_t first,
                                                      size_t count);
  // The rest of a load for a block read by read_ahead: counts its bytes in
  // `stats.sstable_read_bytes`, checks its length and CRC, caches it.
  CoreResult<SharedBlock> adopt(LsmIoStats& stats, uint64_t table_id, uint64_t offset,
                                std::shared_ptr<BlockBytes> raw);
  // Caches a block; one larger than the whole capacity is refused (counted as rejected).
  void insert(uint64_t table_id, uint64_t offset, SharedBlock block);
  // Changes the capacity and evicts until the size fits.
  void set_capacity(uint64_t capacity_bytes);
  // Drops every block; returns the bytes held before. Counters are kept.
  uint64_t clear();

  uint64_t capacity() const { return capacity_.load(std::memory_order_acquire); }
  uint64_t size_bytes() const { return size_.load(std::memory_order_acquire); }
  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }
  uint64_t inserts() const { return inserts_.load(std::memory_order_relaxed); }
  uint64_t evictions() const { return evictions_.load(std::memory_order_relaxed); }
  uint64_t rejected() const { return rejected_.load(std::memory_order_relaxed); }
  // hits / (hits + misses), 1 when both are 0.
  double hit_rate() const;

 private:
  // Key to slot, open addressing with linear probing: a probe usually touches one cache
  // line, where a node-based map took several dependent misses per block on every scan.
  class SlotIndex {
   public:
    // The slot holding `k`, or nullptr.
    const uint32_t* find(const Key& k) const;
    // Maps `k` to `slot`, replacing any earlier mapping.
    void put(const Key& k, uint32_t slot);
    void erase(const Key& k);
    size_t size() const { return count_; }

   private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    struct Cell {
      Key key;
      uint32_t slot = kEmpty;
    };
    size_t home(const Key& k) const;
    void grow();
    std::vector<Cell> cells_;  // a power of two long, at most half full
    size_t count_ = 0;
  };
  struct Slot {
    bool live = false;
    bool reusable = false;
    std::optional<uint32_t> prev, next;  // towards head / towards tail
    uint64_t charge = 0;
    SharedBlock block;
    MonoClock::time_point inserted{};
    Key key;
  };
  struct State {
    std::vector<Slot> slots;
    std::vector<uint32_t> vacant;
    std::optional<uint32_t> head, tail;
    uint64_t live_count = 0;
    SlotIndex map;
    // Buffers of evicted blocks nobody else held, read into by the next loads: a full pool
    // then costs no allocation, zero fill or free per miss.
    std::vector<std::shared_ptr<BlockBytes>> spare;
  };

  static void unlink(State& s, uint32_t i);
  static void link_head(State& s, uint32_t i);
  static void touch(State& s, uint32_t i);
  static std::optional<Removed> remove_entry(State& s, uint32_t i);
  std::optional<Removed> choose_victim(State& s, MonoClock::time_point now);
  void evict_to_capacity(State& s);
  void insert(uint64_t table_id, uint64_t offset, SharedBlock block, bool reusable);
  // A spare buffer resized to `size` bytes, or null when none has the room (the caller
  // allocates one outside the lock).
  static std::shared_ptr<BlockBytes> take_spare(State& s, size_t size);
  MonoClock::time_point now_if_aging() const;

  Mutex<State> state_;
  std::atomic<uint64_t> capacity_;
  std::atomic<uint64_t> size_{0};
  std::atomic<uint64_t> hits_{0}, misses_{0}, inserts_{0}, evictions_{0}, rejected_{0};
  std::chrono::nanoseconds ttl_;
  MonoNowFn now_;
};

}  // namespace morvel::lsm
