// Memtables: the committed versions not yet written to a table file. Every version of a key
// is its own entry, addressed by an internal key (user key + 17-byte trailer) that sorts the
// newest version of a key first. The active memtable takes inserts; a frozen one is shared,
// read-only, until its table file is registered.
//
// Internal key layout (n = user key length):
//   0 .. n-1     user key
//   n            0x00
//   n+1 .. n+8   ~seq, big-endian
//   n+9 .. n+16  ~ord, big-endian
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/poison_lock.h"
#include "core/kv/txn_types.h"
#include "core/kv/write_set.h"
#include "core/lsm/versioned_entry.h"

namespace morvel::lsm {

inline constexpr size_t kInternalKeyTrailer = 17;

// Builds the internal key of a user key at (seq, ord).
Bytes make_internal_key(ByteView user_key, uint64_t seq, uint64_t ord);
// The user-key part of an internal key. Throws std::logic_error "internal key has fixed
// trailer" for keys shorter than the trailer (no operation of the store makes one).
ByteView internal_user_key(ByteView internal_key);

// Orders internal keys by user key, then by trailer bytes (newest version first).
struct InternalKeyLess {
  bool operator()(const Bytes& a, const Bytes& b) const;
};

// The value stored under an internal key.
struct MemtableValue {
  std::optional<Bytes> value;  // absent: a tombstone
  uint64_t seq = 0;
  uint64_t ord = 0;

  bool operator==(const MemtableValue&) const = default;
};

// The versions of a memtable in internal-key order (user key ascending, then newest first).
// Each version is one node in an arena of large blocks: its skip-list links, (seq, ord), the
// key and value bytes, contiguous, so a version costs little more than its bytes. Not
// thread-safe; the memtable's lock guards it.
class VersionMap {
 public:
  // One version, viewing the map's bytes: valid while the map lives and is not cleared.
  struct Version {
    ByteView key;
    std::optional<ByteView> value;  // absent: a tombstone
    uint64_t seq = 0;
    uint64_t ord = 0;

    MemtableValue to_value() const;
  };

  class const_iterator {
   public:
    using value_type = Version;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    Version operator*() const;
    const_iterator& operator++();
    bool operator==(const const_iterator&) const = default;

   private:
    friend class VersionMap;
    explicit const_iterator(const void* node) : node_(node) {}
    const void* node_ = nullptr;
  };

  VersionMap() = default;
  VersionMap(VersionMap&& other) noexcept;
  VersionMap& operator=(VersionMap&& other) noexcept;
  VersionMap(const VersionMap&) = delete;
  VersionMap& operator=(const VersionMap&) = delete;
  ~VersionMap() = default;

  // Adds one version. The same (key, seq, ord) again replaces that version's value and
  // returns the charge of the value it replaced. Throws std::length_error for a key or value
  // of 4 GiB or more (the log cannot hold one either).
  std::optional<uint64_t> insert(ByteView key, std::optional<ByteView> value, uint64_t seq,
                                 uint64_t ord);
  // The first version at or after (key, seq, ord) in map order.
  const_iterator seek(ByteView key, uint64_t seq, uint64_t ord) const;
  // The first version whose user key is after `key`.
  const_iterator seek_past(ByteView key) const;

  const_iterator begin() const { return const_iterator(head_[0]); }
  const_iterator end() const { return const_iterator(); }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear();
  // Bytes of arena blocks held.
  size_t arena_bytes() const { return arena_bytes_; }

 private:
  struct Node;
  static constexpr int kMaxHeight = 12;

  // The first node at or after (key, seq, ord).
  Node* find_ge(ByteView key, uint64_t seq, uint64_t ord) const;
  // As find_ge, giving each level's predecessor (nullptr: the head) and starting from the last
  // insert's predecessors when the key sorts after it, so that an ascending run of inserts (a
  // commit's write set) costs a step or two per level instead of a walk from the top.
  Node* locate(ByteView key, uint64_t seq, uint64_t ord, Node** preds) const;
  Node* new_node(int height, ByteView key, std::optional<ByteView> value, uint64_t seq,
                 uint64_t ord);
  uint8_t* allocate(size_t size);
  int random_height();

  Node* head_[kMaxHeight] = {};
  int height_ = 1;
  size_t count_ = 0;
  struct FreeBlock {
    size_t size = 0;
    void operator()(uint8_t* p) const;
  };
  std::vector<std::unique_ptr<uint8_t, FreeBlock>> blocks_;
  uint8_t* cursor_ = nullptr;
  size_t remaining_ = 0;
  size_t arena_bytes_ = 0;
  uint64_t rng_ = 0x9E3779B97F4A7C15ull;
  // The last node inserted (none after a replacement, a clear or a move) and its predecessor
  // at each level below height_ (nullptr: the head).
  Node* last_ = nullptr;
  Node* finger_[kMaxHeight] = {};
};

// Bytes an entry is charged: user key + 17 + value length (0 for a tombstone).
inline uint64_t memtable_charge(size_t user_key_len, std::optional<ByteView> value) {
  return user_key_len + kInternalKeyTrailer + (value ? value->size() : 0);
}

// Lookups over a version map, shared by the active and the frozen form.
// The newest version of `key` with seq <= snapshot, tombstones included.
std::optional<MemtableValue> versions_get(const VersionMap& map, ByteView key, uint64_t snapshot);
// For each user key in [lower, upper], its newest version visible at `snapshot`, ascending.
// `keys_only`: a value is not copied, an empty one standing for it (a deletion stays absent),
// for callers that need the keys and whether each has a value.
std::vector<VersionedEntry> versions_collect_range(const VersionMap& map, const KeyBound& lower,
                                                   const KeyBound& upper, uint64_t snapshot,
                                                   bool keys_only = false);
// The same, appended to `out` and stopping once `max_entries` keys or `max_bytes` of their
// bytes are appended: true when it stopped on a limit with more keys to come.
bool versions_collect_batch(const VersionMap& map, const KeyBound& lower, const KeyBound& upper,
                            uint64_t snapshot, size_t max_entries, size_t max_bytes,
                            std::vector<VersionedEntry>& out, bool keys_only = false);
// A batch of versions whose bytes sit in one buffer that is kept from batch to batch: a
// streamed scan refills it without an allocation per key once the buffer has grown.
class VersionBatch {
 public:
  // A buffer grown past 1 MiB by a long value is let go rather than held for the scan's life.
  void clear() {
    if (bytes_.capacity() > (size_t{1} << 20)) {
      bytes_ = Bytes();
    } else {
      bytes_.clear();
    }
    slots_.clear();
  }
  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  // Room for `entries` more versions of `bytes` more key and value bytes.
  void reserve(size_t entries, size_t bytes) {
    reserve_more(slots_, entries);
    reserve_more(bytes_, bytes);
  }
  void append(ByteView key, std::optional<ByteView> value, uint64_t seq, uint64_t ord) {
    Slot s{bytes_.size(), key.size(), value ? value->size() : 0, value.has_value(), seq, ord};
    bytes_.insert(bytes_.end(), key.begin(), key.end());
    if (value) bytes_.insert(bytes_.end(), value->begin(), value->end());
    slots_.push_back(s);
  }
  // Views valid until the next clear or append.
  ByteView key(size_t i) const {
    return ByteView(bytes_).subspan(slots_[i].at, slots_[i].key_size);
  }
  std::optional<ByteView> value(size_t i) const {
    const Slot& s = slots_[i];
    if (!s.has_value) return std::nullopt;
    return ByteView(bytes_).subspan(s.at + s.key_size, s.value_size);
  }
  uint64_t seq(size_t i) const { return slots_[i].seq; }
  uint64_t ord(size_t i) const { return slots_[i].ord; }

 private:
  // Offsets, not pointers: the buffer moves as it grows.
  struct Slot {
    size_t at;
    size_t key_size;
    size_t value_size;
    bool has_value;
    uint64_t seq;
    uint64_t ord;
  };
  Bytes bytes_;
  std::vector<Slot> slots_;
};
// versions_collect_batch into a VersionBatch (appended; `keys_only` as above).
bool versions_collect_batch(const VersionMap& map, const KeyBound& lower, const KeyBound& upper,
                            uint64_t snapshot, size_t max_entries, size_t max_bytes,
                            VersionBatch& out, bool keys_only = false);
// The sequence of the newest version of `key`, without copying its value.
std::optional<uint64_t> versions_newest_seq(const VersionMap& map, ByteView key);
// The first user key at or after `lower` that has a version visible at `snapshot`, stopping
// at the first key >= `end` (when set) or not starting with `prefix` (when set).
std::optional<Bytes> versions_next_key(const VersionMap& map, const KeyBound& lower,
                                       const Bytes* end, const Bytes* prefix, uint64_t snapshot);

// The walk of a streamed scan over a map: from `it` on, the next key's newest version
// visible at `snapshot` (its older versions passed over, `it` left past them), or none at the
// map's end or at the first key `stop` holds for (keys only grow from there: `it` is set to
// the end).
template <class Stop>
std::optional<VersionMap::Version> versions_next_visible(const VersionMap& map,
                                                         VersionMap::const_iterator& it,
                                                         uint64_t snapshot, Stop&& stop) {
  const auto end = map.end();
  while (it != end) {
    VersionMap::Version v = *it;
    if (stop(v.key)) {
      it = end;
      return std::nullopt;
    }
    ++it;
    if (v.seq > snapshot) continue;  // an older version of this key may follow
    while (it != end && bytes_equal((*it).key, v.key)) ++it;
    return v;
  }
  return std::nullopt;
}

// A frozen memtable: its map never changes again; readers need no lock.
class ImmutableMemtable {
 public:
  ImmutableMemtable(std::shared_ptr<const VersionMap> map, uint64_t approximate_bytes,
                    uint64_t max_seq = UINT64_MAX)
      : map_(std::move(map)), approximate_bytes_(approximate_bytes), max_seq_(max_seq) {}

  std::optional<MemtableValue> get(ByteView key, uint64_t snapshot) const {
    return versions_get(*map_, key, snapshot);
  }
  std::vector<VersionedEntry> collect_range(const KeyBound& lower, const KeyBound& upper,
                                            uint64_t snapshot, bool keys_only = false) const {
    return versions_collect_range(*map_, lower, upper, snapshot, keys_only);
  }
  void collect_range(const KeyBound& lower, const KeyBound& upper, uint64_t snapshot,
                     VersionBatch& out, bool keys_only = false) const {
    versions_collect_batch(*map_, lower, upper, snapshot, SIZE_MAX, SIZE_MAX, out, keys_only);
  }
  std::optional<Bytes> next_key(const KeyBound& lower, const Bytes* end, const Bytes* prefix,
                                uint64_t snapshot) const {
    return versions_next_key(*map_, lower, end, prefix, snapshot);
  }
  uint64_t approximate_bytes() const { return approximate_bytes_; }
  const VersionMap& versions() const { return *map_; }
  // The largest sequence of any version held (u64 max when unknown).
  uint64_t max_seq() const { return max_seq_; }
  // The sequence of the newest version of `key`, or nothing.
  std::optional<uint64_t> newest_seq(ByteView key) const { return versions_newest_seq(*map_, key); }

  // Where the log stood when this memtable was frozen: the log bytes appended up to then and
  // the last sequence number handed out. Once this memtable is in a table, the log up to
  // that mark is no longer needed. Set once, before the memtable is shared.
  void set_freeze_mark(uint64_t log_bytes, uint64_t last_sequence) {
    log_mark_ = log_bytes;
    last_sequence_ = last_sequence;
  }
  uint64_t log_mark() const { return log_mark_; }
  uint64_t last_sequence() const { return last_sequence_; }

 private:
  std::shared_ptr<const VersionMap> map_;
  uint64_t approximate_bytes_;
  uint64_t log_mark_ = 0;
  uint64_t last_sequence_ = 0;
  uint64_t max_seq_;
};

// The active memtable. Thread-safe: inserts take its lock exclusively, reads shared. A
// poisoned lock is fatal (PoisonedLockFailure "memtable lock poisoned").
class Memtable {
 public:
  Memtable() : versions_(LockMessage{"memtable lock poisoned"}) {}
  Memtable(const Memtable&) = delete;
  Memtable& operator=(const Memtable&) = delete;

  // Adds one version (copying its bytes); the same (key, seq, ord) again replaces the earlier
  // value.
  void insert(ByteView key, std::optional<ByteView> value, uint64_t seq, uint64_t ord);
  // Adds the write set's entries as versions of commit `seq`, ord 1, 2, ... in key order, under
  // one hold of the lock.
  void insert_writes(const WriteSet& writes, uint64_t seq);
  // The newest version of `key` with seq <= snapshot (a copy), or nothing.
  std::optional<MemtableValue> get(ByteView key, uint64_t snapshot);
  std::vector<VersionedEntry> collect_range(const KeyBound& lower, const KeyBound& upper,
                                            uint64_t snapshot, bool keys_only = false);
  // The same, appended to `out`.
  void collect_range(const KeyBound& lower, const KeyBound& upper, uint64_t snapshot,
                     VersionBatch& out, bool keys_only = false);
  std::optional<Bytes> next_key(const KeyBound& lower, const Bytes* end, const Bytes* prefix,
                                uint64_t snapshot);
  std::optional<uint64_t> newest_seq(ByteView key);
  // The first key of [start, end) whose newest version visible at `snapshot` holds a value:
  // one seek and a walk over the deletions before it, each key passed and the one found
  // added to `reads` when given.
  std::optional<Bytes> first_value_key(ByteView start, ByteView end, uint64_t snapshot,
                                       ReadSet* reads);
  // One batch of a streaming scan: as collect_range, stopping once `max_entries` keys or
  // `max_bytes` of their bytes are appended to `out`. True when it stopped on a limit (more
  // may follow).
  bool collect_batch(const KeyBound& lower, const KeyBound& upper, uint64_t snapshot,
                     size_t max_entries, size_t max_bytes, VersionBatch& out);
  // Runs `read` over the versions with the lock held shared (inserts wait).
  template <class Read>
  decltype(auto) read_versions(Read&& read) {
    auto guard = versions_.read_or_throw();
    return read(static_cast<const VersionMap&>(*guard));
  }
  // The largest sequence inserted so far (0 when empty). Read without the lock.
  uint64_t max_seq() const { return max_seq_.load(std::memory_order_acquire); }
  // Read without the lock: sum of the entries' charges.
  uint64_t approximate_bytes() const { return approximate_bytes_.load(std::memory_order_acquire); }

  // Moves the entries out into a frozen memtable and leaves this one empty; a reader that
  // still holds this object keeps finding the versions handed over. The caller holds the
  // store's active-memtable lock exclusively.
  std::shared_ptr<ImmutableMemtable> freeze();

 private:
  void insert_locked(VersionMap& versions, ByteView key, std::optional<ByteView> value,
                     uint64_t seq, uint64_t ord);
  // What a reader sees: the map handed over once frozen, so that a reader that took this
  // memtable before a freeze still finds its versions (held under the versions lock).
  const VersionMap& visible(const VersionMap& held) const { return frozen_ ? *frozen_ : held; }

  RwLock<VersionMap> versions_;
  std::shared_ptr<const VersionMap> frozen_;  // set by freeze; under the versions_ lock
  std::atomic<uint64_t> approximate_bytes_{0};
  std::atomic<uint64_t> max_seq_{0};
};

}  // namespace morvel::lsm
