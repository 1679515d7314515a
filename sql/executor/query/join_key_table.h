// The keys of the hash joins (the two-input join and the join chain): the bucket a key value
// falls in, so that values `=` calls equal always share one, whether a shared bucket proves
// `=` without evaluating it, and the build side's table of buckets.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/query/aggregate/key_hash.h"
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
      if (key.cls == BucketClass::Bytes) {
        bytes_of_.push_back({arena_.size(), key.bytes.size()});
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
    std::vector<uint64_t> start(buckets_ + 1, 0);
    for (uint32_t b : bucket_of_row_) {
      if (b != kNoBucket) ++start[b + 1];
    }
    for (size_t b = 0; b < buckets_; ++b) start[b + 1] += start[b];
    std::vector<uint64_t> order(bucket_of_row_.size());
    std::vector<uint64_t> fill(start.begin(), start.end());
    for (size_t p = 0; p < bucket_of_row_.size(); ++p) {
      const uint32_t b = bucket_of_row_[p];
      order[b == kNoBucket ? fill[buckets_]++ : fill[b]++] = p;
    }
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
  void prefetch(uint64_t h) const { __builtin_prefetch(&slots_[h & (slots_.size() - 1)]); }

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
  std::vector<std::pair<size_t, size_t>> bytes_of_;  // per bucket of bytes: offset, length
  Bytes arena_;
  std::vector<uint32_t> bucket_of_row_;
};

}  // namespace morvel::sql
