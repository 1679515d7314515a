// The keys of the hash joins (the two-input join and the join chain): the bucket a key value
// falls in, so that values `=` calls equal always share one, whether a shared bucket proves
// `=` without evaluating it, and the build side's table of buckets.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/prefetch.h"
#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/query/aggregate/key_hash.h"
#include "sql/executor/query/column_batch.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// The bucket of a non-NULL key: a number by the double nearest its value (by that double's
// integer when it is integral and within 64 bits, else by its bits), every other value by bytes
// (its group key, or for a composite value its variant alone). `=` reads a decimal against a
// float as the double nearest the decimal, and every other pair of numbers exactly, so two equal
// numbers always share their nearest double; a shared bucket still needs `=` where that double
// stands for more than one value of the variant.
enum class BucketClass : uint8_t { Integer, Double, Bytes };

struct KeyBucket {
  BucketClass cls = BucketClass::Integer;
  uint64_t word = 0;               // the integer or the double's bits
  std::span<const uint8_t> bytes;  // the Bytes class: a view into the caller's scratch
};

// Buffers reused across the keys of one join, so keying a row allocates nothing once warm.
struct KeyScratch {
  Bytes bytes;
  std::string text;
};

// Integers up to 2^53 in magnitude are their own nearest double.
inline constexpr int64_t kExactDoubleInteger = int64_t{1} << 53;

inline bool exact_in_double(int64_t i) {
  return i >= -kExactDoubleInteger && i <= kExactDoubleInteger;
}

// bucket_of for every kind but Integer.
bool other_bucket_of(const SqlValue& value, KeyScratch& scratch, KeyBucket& out);

// False for a value that equals nothing (NaN, and a value too long for a group key). The usual
// key, an INTEGER, is bucketed inline: every build and probe row passes here.
inline bool bucket_of(const SqlValue& value, KeyScratch& scratch, KeyBucket& out) {
  if (const int32_t* i = value.get_if<SqlValueKind::Integer>()) {
    out = {BucketClass::Integer, static_cast<uint64_t>(int64_t{*i}), {}};
    return true;
  }
  return other_bucket_of(value, scratch, out);
}

// Whether a shared bucket proves `=` between two values of this one variant: every variant but
// decimals and composites.
inline bool bucket_proves_equal(SqlValueKind kind) {
  switch (kind) {
    case SqlValueKind::Decimal:
    case SqlValueKind::Vector:
    case SqlValueKind::Array:
    case SqlValueKind::Map:
    case SqlValueKind::Struct:
      return false;
    default:
      return true;
  }
}

// Whether the value's bucket holds no other value of its variant: a BIGINT past 2^53 shares its
// double with its neighbours.
inline bool bucket_is_exact(const SqlValue& v) {
  return v.kind() != SqlValueKind::BigInt || exact_in_double(v.get<SqlValueKind::BigInt>());
}

// Whether `a` = `b` is TRUE, for two values that share a bucket: proved by the bucket where it
// can be, else evaluated (whose error is returned).
Result<bool, ExecutorError> keys_equal(const SqlValue& a, const SqlValue& b);

inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The sealed order of build rows from each row's bucket number (UINT32_MAX: in no bucket), as
// positions: every bucket's rows together, in input order, then the rows of no bucket in input
// order. `start` receives where each bucket's rows begin in it.
inline std::vector<uint64_t> sealed_order(const std::vector<uint32_t>& bucket_of_row,
                                          size_t buckets, std::vector<uint64_t>& start) {
  start.assign(buckets + 1, 0);
  for (uint32_t b : bucket_of_row) {
    if (b != UINT32_MAX) ++start[b + 1];
  }
  for (size_t b = 0; b < buckets; ++b) start[b + 1] += start[b];
  std::vector<uint64_t> order(bucket_of_row.size());
  std::vector<uint64_t> fill(start.begin(), start.end());
  for (size_t p = 0; p < bucket_of_row.size(); ++p) {
    const uint32_t b = bucket_of_row[p];
    order[b == UINT32_MAX ? fill[buckets]++ : fill[b]++] = p;
  }
  return order;
}

// The build side's buckets: open addressing over bucket hashes (keys are user data, so each
// table draws its own seed), one slot per bucket holding what a probe needs: after `seal`, where
// the bucket's rows lie in the sealed order (contiguous, in input order) and whether they all
// share one variant.
class KeyTable {
 public:
  static constexpr uint32_t kNoBucket = UINT32_MAX;

  struct Slot {
    uint64_t hash = 0;
    uint64_t rows = 0;   // after seal: the first of the bucket's rows in the sealed order
    uint32_t count = 0;  // the bucket's rows; 0 for a free slot
    uint32_t bucket = 0;
    BucketClass cls = BucketClass::Integer;
    SqlValueKind kind = SqlValueKind::Null;  // the variant of the first row's value
    bool mixed = false;  // some row holds another variant, or a value of an inexact bucket
  };

  // Starts small: a build side of few distinct keys would otherwise pay for slots never used.
  explicit KeyTable(size_t rows) {
    slots_.assign(1024, Slot{});
    bucket_of_row_.assign(rows, kNoBucket);
  }

  // Enters the row at `position` under `key`; `kind` is its value's variant, and `exact` whether
  // its bucket holds no other value of that variant.
  void add(const KeyBucket& key, size_t position, SqlValueKind kind, bool exact) {
    const uint64_t h = hash(key);
    size_t at = find_hashed(key, h);
    if (slots_[at].count == 0) {
      if ((buckets_ + 1) * 2 > slots_.size()) {
        grow();
        at = find_hashed(key, h);
      }
      Slot& slot = slots_[at];
      slot.hash = h;
      slot.cls = key.cls;
      slot.kind = kind;
      slot.bucket = static_cast<uint32_t>(buckets_++);
      // One entry per bucket, empty for numbers: `same` looks bytes up by bucket number.
      bytes_of_.push_back({arena_.size(), key.bytes.size()});
      if (key.cls == BucketClass::Bytes) {
        arena_.insert(arena_.end(), key.bytes.begin(), key.bytes.end());
      }
    } else if (slots_[at].kind != kind) {
      slots_[at].mixed = true;
    }
    if (!exact) slots_[at].mixed = true;
    ++slots_[at].count;
    bucket_of_row_[position] = slots_[at].bucket;
  }

  // The sealed order of the build rows, as their positions: every bucket's rows together, in
  // input order, then the rows of no bucket in input order. After it, only find, rows_of and
  // all_equal_to.
  std::vector<uint64_t> seal() {
    std::vector<uint64_t> start;
    std::vector<uint64_t> order = sealed_order(bucket_of_row_, buckets_, start);
    for (Slot& slot : slots_) {
      if (slot.count != 0) slot.rows = start[slot.bucket];
    }
    bucket_of_row_ = {};
    return order;
  }

  // For numbers the hash is a bijection of the word under one class, so equal hashes of one
  // class are equal keys; bytes are compared.
  [[gnu::always_inline]] uint64_t hash(const KeyBucket& key) const {
    if (key.cls != BucketClass::Bytes) [[likely]] {
      return mix64(key.word ^ seed_ ^ (key.cls == BucketClass::Double ? 0x9E3779B97F4A7C15ull : 0));
    }
    return hash_key_bytes(seed_, key.bytes.data(), key.bytes.size());
  }

  // Starts loading the first slot a key of hash `h` is looked for in.
  void prefetch(uint64_t h) const { prefetch_line(&slots_[h & (slots_.size() - 1)]); }

  // The slot of `key`'s bucket (`h` its hash), or none when no build row has it.
  const Slot* find(const KeyBucket& key, uint64_t h) const {
    const Slot& slot = slots_[find_hashed(key, h)];
    return slot.count == 0 ? nullptr : &slot;
  }

  // Where a bucket's rows lie in the sealed order: from `rows`, `count` of them.
  // Whether every row of the bucket holds a value of `key`'s variant whose shared bucket proves
  // `=` with `key`.
  static bool all_equal_to(const Slot& slot, const SqlValue& key) {
    return !slot.mixed && slot.kind == key.kind() && bucket_proves_equal(key.kind()) &&
           bucket_is_exact(key);
  }

  // The bytes the table holds (its slots, and its buckets' bytes), for the statement's account.
  uint64_t held_bytes() const {
    return slots_.capacity() * sizeof(Slot) +
           bytes_of_.capacity() * sizeof(std::pair<size_t, size_t>) + arena_.capacity();
  }

 private:
  bool same(const Slot& slot, const KeyBucket& key, uint64_t h) const {
    if (slot.hash != h || slot.cls != key.cls) return false;
    if (key.cls != BucketClass::Bytes) return true;
    const auto [offset, length] = bytes_of_[slot.bucket];
    return length == key.bytes.size() &&
           std::memcmp(arena_.data() + offset, key.bytes.data(), length) == 0;
  }

  // The slot holding `key`, or the free slot where it would go.
  size_t find_hashed(const KeyBucket& key, uint64_t h) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.count == 0 || same(s, key, h)) return i;
    }
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.count == 0) continue;
      size_t i = s.hash & mask;
      while (slots_[i].count != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  uint64_t seed_ = random_u64();
  std::vector<Slot> slots_;
  size_t buckets_ = 0;
  std::vector<std::pair<size_t, size_t>> bytes_of_;  // per bucket: its bytes' offset, length
  Bytes arena_;
  std::vector<uint32_t> bucket_of_row_;
};

// The build side's buckets when every key is of one integer variant whose bucket is exact (the
// usual join key). Keys of one such variant share a bucket only when equal, so a probe key of
// that variant needs no `=`. Keys spread over a range at most a few times their number (ids)
// are looked up by their offset in the range, 4 bytes a value of it, so the table is a fraction
// of a hashed one and a probe reads one word; others hash into slots of the key's integer and
// where its rows lie, 16 bytes, so a probe loads one cache line. Either way a batch of probes
// can have all their loads in flight.
class IntKeyTable {
 public:
  // Where a key's rows lie in the sealed order: from `rows`, `count` of them; 0: none.
  struct Bucket {
    uint32_t rows = 0;
    uint32_t count = 0;
  };

  // The table over `keys` (a row's key value, or null for one that keys nothing), or none when
  // the non-NULL keys are not all of one exact integer variant or are too many for a slot.
  // `sealed` receives the rows' sealed order, as KeyTable::seal gives it (the buckets in any
  // order, each bucket's rows in input order, then the rows of no bucket).
  static std::optional<IntKeyTable> build(std::span<const SqlValue* const> keys,
                                          std::vector<uint64_t>& sealed) {
    return build_with(
        keys.size(),
        [&](size_t p, int64_t& word, SqlValueKind& kind) {
          const SqlValue* v = keys[p];
          if (v == nullptr || v->is_null()) return 0;
          kind = v->kind();
          if (const int32_t* i = v->get_if<SqlValueKind::Integer>()) {
            word = *i;
          } else if (const int64_t* b = v->get_if<SqlValueKind::BigInt>();
                     b && exact_in_double(*b)) {
            word = *b;
          } else {
            return -1;
          }
          return 1;
        },
        sealed);
  }
  // build over the values of an integer column batch vector of `rows` rows (none for another
  // vector kind or a value of another kind in it).
  static std::optional<IntKeyTable> build(const BatchVector& keys, size_t rows,
                                          std::vector<uint64_t>& sealed) {
    if (keys.kind != BatchVectorKind::Int64 || keys.has_others()) return std::nullopt;
    return build_with(
        rows,
        [&](size_t p, int64_t& word, SqlValueKind& kind) {
          if (keys.state[p] == kBatchNull) return 0;
          word = keys.ints[p];
          kind = keys.value_kind;
          return kind == SqlValueKind::Integer || exact_in_double(word) ? 1 : -1;
        },
        sealed);
  }
  // The table over `n` rows whose keys `key_of(p, word, kind)` gives: 0 for none, 1 for the
  // integer `word` of variant `kind`, -1 for a key no integer table holds.
  template <class KeyOf>
  static std::optional<IntKeyTable> build_with(size_t n, KeyOf&& key_of,
                                               std::vector<uint64_t>& sealed) {
    if (n >= UINT32_MAX) return std::nullopt;
    IntKeyTable table;
    std::vector<int64_t> words(n);
    std::vector<uint8_t> keyed(n);
    size_t count = 0;
    int64_t low = INT64_MAX, high = INT64_MIN;
    for (size_t p = 0; p < n; ++p) {
      int64_t word = 0;
      SqlValueKind kind = SqlValueKind::Null;
      const int found = key_of(p, word, kind);
      if (found == 0) continue;
      if (found < 0) return std::nullopt;
      if (table.kind_ == SqlValueKind::Null) table.kind_ = kind;
      if (kind != table.kind_) return std::nullopt;
      words[p] = word;
      keyed[p] = 1;
      ++count;
      low = std::min(low, word);
      high = std::max(high, word);
    }
    // Exact keys lie within +-2^53, so the range's width fits.
    const uint64_t range = count == 0 ? 0 : static_cast<uint64_t>(high - low);
    if (count != 0 && range < 4 * std::max<uint64_t>(count, 256) && range + 2 < UINT32_MAX) {
      table.dense_ = true;
      table.low_ = static_cast<uint64_t>(low);
      table.range_ = range;
      sealed.assign(n, 0);
      if (table.mark_unique(n, words, keyed, sealed)) {
        table.unique_ = true;
        return table;
      }
      std::vector<uint32_t>& start = table.start_;
      start.assign(range + 2, 0);
      for (size_t p = 0; p < n; ++p) {
        if (keyed[p]) ++start[static_cast<uint64_t>(words[p] - low) + 1];
      }
      for (uint64_t k = 0; k <= range; ++k) start[k + 1] += start[k];
      std::vector<uint32_t> fill(start.begin(), start.end() - 1);
      size_t unkeyed = count;
      for (size_t p = 0; p < n; ++p) {
        sealed[keyed[p] ? fill[static_cast<uint64_t>(words[p] - low)]++ : unkeyed++] = p;
      }
      return table;
    }
    table.slots_.assign(std::bit_ceil(std::max<size_t>(1024, n * 2)), Slot{});
    table.mask_ = table.slots_.size() - 1;
    std::vector<uint32_t> bucket_of_row(n, KeyTable::kNoBucket);
    for (size_t p = 0; p < n; ++p) {
      if (keyed[p]) bucket_of_row[p] = table.add(static_cast<uint64_t>(words[p]));
    }
    table.unique_ = table.buckets_ == count;
    std::vector<uint64_t> start;
    sealed = sealed_order(bucket_of_row, table.buckets_, start);
    for (Slot& slot : table.slots_) {
      if (slot.count != 0) slot.rows = static_cast<uint32_t>(start[slot.rows]);
    }
    return table;
  }

  // The key word a probe of `v` looks up (`key.word`), or false when `v` can match no row of
  // the table (NULL, a value that equals nothing, or of no integer bucket); `proved`: whether
  // the rows of a found bucket all equal `v` without `=`. `scratch` holds a bucket's bytes.
  [[gnu::always_inline]] bool probe_key(const SqlValue& v, KeyScratch& scratch, KeyBucket& key,
                                        bool& proved) const {
    if (const int32_t* x = v.get_if<SqlValueKind::Integer>(); x && kind_ == SqlValueKind::Integer) {
      key.word = static_cast<uint64_t>(int64_t{*x});
      proved = true;
      return true;
    }
    if (v.is_null() || !bucket_of(v, scratch, key) || key.cls != BucketClass::Integer) return false;
    proved = v.kind() == kind_ && bucket_is_exact(v);
    return true;
  }

  // The variant of every key in the table (Null when it has none).
  SqlValueKind kind() const { return kind_; }
  // Whether no key has more than one row.
  bool unique() const { return unique_; }

  // The bytes the table holds, for the statement's account; unique dense keys count as the
  // offsets their marks stand for, so a statement's limit is met where it was.
  uint64_t held_bytes() const {
    const uint64_t offsets = marks_.empty() ? start_.capacity() : range_ + 2;
    return slots_.capacity() * sizeof(Slot) + offsets * sizeof(uint32_t);
  }

  [[gnu::always_inline]] uint64_t hash(uint64_t word) const { return mix64(word ^ seed_); }
  // Starts loading what find(word, h) reads first.
  void prefetch(uint64_t word, uint64_t h) const {
    if (!marks_.empty()) {
      prefetch_line(&marks_[std::min(word - low_, range_) >> 6]);
    } else if (dense_) {
      prefetch_line(&start_[std::min(word - low_, range_)]);
    } else {
      prefetch_line(&slots_[h & mask_]);
    }
  }

  // The bucket of `word` (`h` its hash); count 0 when no build row has it.
  [[gnu::always_inline]] Bucket find(uint64_t word, uint64_t h) const {
    if (dense_) {
      const uint64_t at = word - low_;
      if (at > range_) return {};
      if (!marks_.empty()) return marked(at);
      return {start_[at], start_[at + 1] - start_[at]};
    }
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.count == 0) return {};
      if (s.word == word) return {s.rows, s.count};
    }
  }

  // find for `n` keys of the table's variant at once: `key_at(i, word)` says whether key i is
  // one (its integer into `word`; if not it finds nothing), `word_at(i)` gives its integer
  // without side effects (any word when it is none); `rows` and `counts` receive each one's
  // bucket. Where the table outgrows the first-level cache each load is started a group of
  // keys ahead.
  template <class WordAt, class KeyAt>
  void find_many(size_t n, WordAt&& word_at, KeyAt&& key_at, uint64_t* rows,
                 uint32_t* counts) const {
    constexpr size_t kAhead = 16;
    const bool far = table_bytes() > kNearCacheBytes;
    if (!marks_.empty()) {
      if (counts_bits_in_hardware()) {
        find_marked_in_hardware(n, far, word_at, key_at, rows, counts);
      } else {
        find_marked<false>(n, far, word_at, key_at, rows, counts);
      }
      return;
    }
    if (dense_) {
      for (size_t i = 0; i < n; ++i) {
        if (far && i + kAhead < n)
          prefetch_line(&start_[std::min(word_at(i + kAhead) - low_, range_)]);
        uint64_t word = 0;
        const bool keyed = key_at(i, word);
        const uint64_t at = word - low_;
        if (!keyed || at > range_) {
          counts[i] = 0;
          continue;
        }
        rows[i] = start_[at];
        counts[i] = start_[at + 1] - start_[at];
      }
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      if (far && i + kAhead < n) prefetch_line(&slots_[hash(word_at(i + kAhead)) & mask_]);
      uint64_t word = 0;
      if (!key_at(i, word)) {
        counts[i] = 0;
        continue;
      }
      const Bucket found = find(word, hash(word));
      rows[i] = found.rows;
      counts[i] = found.count;
    }
  }

 private:
  // Unique keys (ids): a key's row is the number of keys below it, so a bit per key in the range
  // and each word's count before it stand for the offsets, a sixteenth of their bytes. Marks the
  // keys and fills `sealed` (of `n`) when no key repeats; false, with no marks, when one does.
  bool mark_unique(size_t n, const std::vector<int64_t>& words, const std::vector<uint8_t>& keyed,
                   std::vector<uint64_t>& sealed) {
    marks_.assign((range_ >> 6) + 1, Marks{});
    for (size_t p = 0; p < n; ++p) {
      if (!keyed[p]) continue;
      const uint64_t k = static_cast<uint64_t>(words[p]) - low_;
      uint64_t& bits = marks_[k >> 6].bits;
      const uint64_t bit = uint64_t{1} << (k & 63);
      if ((bits & bit) != 0) {
        std::vector<Marks>().swap(marks_);
        return false;
      }
      bits |= bit;
    }
    uint32_t before = 0;
    for (Marks& m : marks_) {
      m.before = before;
      before += bits_set(m.bits);
    }
    size_t unkeyed = before;
    for (size_t p = 0; p < n; ++p) {
      sealed[keyed[p] ? marked(static_cast<uint64_t>(words[p]) - low_).rows : unkeyed++] = p;
    }
    return true;
  }

  // The bucket of the key at offset `at` (within the range) of unique dense keys.
  template <bool Hardware = false>
  [[gnu::always_inline]] Bucket marked(uint64_t at) const {
    const Marks& m = marks_[at >> 6];
    const uint64_t bit = uint64_t{1} << (at & 63);
    if ((m.bits & bit) == 0) return {};
    return {m.before + bits_set<Hardware>(m.bits & (bit - 1)), 1};
  }
  // std::popcount, inline: built for any x86-64, that is a library call; the processor's own
  // instruction only inside a function built for it.
  template <bool Hardware = false>
  [[gnu::always_inline]] static uint32_t bits_set(uint64_t x) {
    if constexpr (Hardware) {
      return static_cast<uint32_t>(__builtin_popcountll(x));
    } else {
      x -= (x >> 1) & 0x5555555555555555;
      x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
      x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0f;
      return static_cast<uint32_t>((x * 0x0101010101010101) >> 56);
    }
  }
  // find_many over unique dense keys.
  template <bool Hardware, class WordAt, class KeyAt>
  [[gnu::always_inline]] void find_marked(size_t n, bool far, WordAt& word_at, KeyAt& key_at,
                                          uint64_t* rows, uint32_t* counts) const {
    constexpr size_t kAhead = 16;
    for (size_t i = 0; i < n; ++i) {
      if (far && i + kAhead < n)
        prefetch_line(&marks_[std::min(word_at(i + kAhead) - low_, range_) >> 6]);
      uint64_t word = 0;
      const bool keyed = key_at(i, word);
      const uint64_t at = word - low_;
      const Bucket found = keyed && at <= range_ ? marked<Hardware>(at) : Bucket{};
      rows[i] = found.rows;
      counts[i] = found.count;
    }
  }
#if defined(__x86_64__)
  static bool counts_bits_in_hardware() {
    static const bool yes = __builtin_cpu_supports("popcnt");
    return yes;
  }
  template <class WordAt, class KeyAt>
  [[gnu::target("popcnt"), gnu::noinline]] void find_marked_in_hardware(
      size_t n, bool far, WordAt& word_at, KeyAt& key_at, uint64_t* rows, uint32_t* counts) const {
    find_marked<true>(n, far, word_at, key_at, rows, counts);
  }
#else
  static constexpr bool counts_bits_in_hardware() { return true; }
  template <class WordAt, class KeyAt>
  void find_marked_in_hardware(size_t n, bool far, WordAt& word_at, KeyAt& key_at, uint64_t* rows,
                               uint32_t* counts) const {
    find_marked<true>(n, far, word_at, key_at, rows, counts);
  }
#endif
  // The bytes the table's arrays take (what lookups read).
  uint64_t table_bytes() const {
    return slots_.capacity() * sizeof(Slot) + start_.capacity() * sizeof(uint32_t) +
           marks_.capacity() * sizeof(Marks);
  }

  struct Slot {
    uint64_t word = 0;
    uint32_t rows = 0;   // while building the bucket's number, after it its first sealed row
    uint32_t count = 0;  // the bucket's rows; 0 for a free slot
  };

  IntKeyTable() = default;

  // The bucket number of `word`, entered when new (the slots have room for every row's key at
  // half load, so the build never regrows).
  uint32_t add(uint64_t word) {
    const size_t at = slot_index(word, hash(word));
    if (slots_[at].count == 0) slots_[at] = Slot{word, static_cast<uint32_t>(buckets_++), 0};
    ++slots_[at].count;
    return slots_[at].rows;
  }

  size_t slot_index(uint64_t word, uint64_t h) const {
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].count == 0 || slots_[i].word == word) return i;
    }
  }

  uint64_t seed_ = random_u64();
  // Dense: key `low_ + k`'s rows are sealed rows [start_[k], start_[k + 1]), k <= range_; or,
  // keys being unique, with `marks_` instead, the one row of a key marked in bit k % 64 of
  // marks_[k / 64], at its `before` plus the marked keys below it in that word.
  bool dense_ = false;
  uint64_t low_ = 0;
  uint64_t range_ = 0;
  std::vector<uint32_t> start_;
  struct Marks {
    uint64_t bits = 0;
    uint32_t before = 0;
  };
  std::vector<Marks> marks_;
  // Hashed.
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t buckets_ = 0;
  SqlValueKind kind_ = SqlValueKind::Null;
  bool unique_ = false;
};

// One probe of a build side's keys: the key looked up and, once found, where its rows lie.
struct KeyProbe {
  KeyScratch scratch;
  KeyBucket key;
  uint64_t hash = 0;
  uint64_t rows = 0;    // the bucket's first row in the sealed order
  uint32_t count = 0;   // its rows; 0 when the key finds none
  bool keyed = false;   // the key is neither NULL nor a value that equals nothing
  bool proved = false;  // the bucket's rows all equal the key
};

// The buckets found for a batch of probe keys, one entry per key: its bucket's first row in the
// sealed order, its rows (0: none) and whether they all equal the key without `=`; and the
// lookup's own scratch.
struct BatchFinds {
  std::vector<uint64_t> rows;
  std::vector<uint32_t> counts;
  std::vector<uint8_t> proved;
  std::vector<size_t> slow;
  KeyProbe probe;
  // Every key found one row at most, proved: counts are 0 or 1.
  bool single = false;

  void reserve(size_t n) {
    if (rows.size() >= n) return;
    rows.resize(n);
    counts.resize(n);
    proved.resize(n);
  }
};

// A build side's keys: integers of one exact variant in `ints`, any others in `table`. A batch
// of probes is started (each one's first load begun), then found, so their loads overlap.
struct JoinKeys {
  std::optional<IntKeyTable> ints;
  std::optional<KeyTable> table;

  // The tables over `keys` (a row's key value, or null for one that keys nothing); `sealed`
  // receives the rows' sealed order.
  static JoinKeys build(std::span<const SqlValue* const> keys, std::vector<uint64_t>& sealed);

  // Keys a probe of `v` (none found yet) and starts loading where it is looked up.
  [[gnu::always_inline]] void start(const SqlValue& v, KeyProbe& probe) const {
    probe.count = 0;
    if (ints) {
      probe.keyed = ints->probe_key(v, probe.scratch, probe.key, probe.proved);
      if (probe.keyed) start_word(probe);
      return;
    }
    probe.keyed = !v.is_null() && bucket_of(v, probe.scratch, probe.key);
    if (!probe.keyed) return;
    probe.hash = table->hash(probe.key);
    table->prefetch(probe.hash);
  }
  // start for a probe whose integer key word the caller set (an IntKeyTable's only).
  [[gnu::always_inline]] void start_word(KeyProbe& probe) const {
    probe.hash = ints->hash(probe.key.word);
    ints->prefetch(probe.key.word, probe.hash);
  }

  // Finds the bucket of a started probe of `v` (read only against a KeyTable); false when no
  // row has its key.
  [[gnu::always_inline]] bool find(const SqlValue* v, KeyProbe& probe) const {
    if (!probe.keyed) return false;
    if (ints) {
      const IntKeyTable::Bucket found = ints->find(probe.key.word, probe.hash);
      probe.rows = found.rows;
      probe.count = found.count;
    } else if (const KeyTable::Slot* slot = table->find(probe.key, probe.hash)) {
      probe.rows = slot->rows;
      probe.count = slot->count;
      probe.proved = KeyTable::all_equal_to(*slot, *v);
    }
    return probe.count != 0;
  }

  // The buckets of `n` keys of the column vector `keys` (key i its row `at(i)`) into `out`,
  // over an integer table: the integers that are their own bucket (every INTEGER, a BIGINT
  // within 2^53) are looked up together, proved where they are of the table's variant; any
  // other value takes its own probe after them.
  template <class At>
  void find_batch(const BatchVector& keys, size_t n, At&& at, BatchFinds& out) const {
    const IntKeyTable& table = *ints;
    out.reserve(n);
    out.slow.clear();
    const uint8_t* const state = keys.state.data();
    if (keys.kind == BatchVectorKind::Int64) {
      const int64_t* const words = keys.ints.data();
      const bool integer = keys.value_kind == SqlValueKind::Integer;
      table.find_many(
          n, [&](size_t i) { return static_cast<uint64_t>(words[at(i)]); },
          [&](size_t i, uint64_t& word) {
            const size_t r = at(i);
            const int64_t w = words[r];
            word = static_cast<uint64_t>(w);
            if (state[r] == kBatchValue && (integer || exact_in_double(w))) return true;
            if (state[r] != kBatchNull) out.slow.push_back(i);
            return false;
          },
          out.rows.data(), out.counts.data());
    } else {
      for (size_t i = 0; i < n; ++i) {
        out.counts[i] = 0;
        if (state[at(i)] != kBatchNull) out.slow.push_back(i);
      }
    }
    const bool proved = keys.kind == BatchVectorKind::Int64 && keys.value_kind == table.kind();
    std::fill_n(out.proved.begin(), n, proved);
    out.single = proved && table.unique() && out.slow.empty();
    for (size_t i : out.slow) {
      start(keys.value_at(at(i)), out.probe);
      find(nullptr, out.probe);
      out.rows[i] = out.probe.rows;
      out.counts[i] = out.probe.count;
      out.proved[i] = out.probe.proved;
    }
  }

  // The bytes the tables hold, for the statement's account.
  uint64_t held_bytes() const {
    return (ints ? ints->held_bytes() : 0) + (table ? table->held_bytes() : 0);
  }
};

}  // namespace morvel::sql
