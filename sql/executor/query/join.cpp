#include "sql/executor/query/join.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <span>

#include "common/calendar.h"
#include "common/endian.h"
#include "sql/executor/evaluator/evaluator.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/query/aggregate/key_hash.h"
#include "sql/executor/query/group_key.h"
#include "sql/executor/query/query_memory.h"
#include "sql/executor/query/value_size.h"
#include "sql/functions/comparison.h"

namespace morvel::sql {
namespace {

using VK = SqlValueKind;
using JT = ast::JoinType;

bool keeps_left(JT t) { return t == JT::Left || t == JT::Full; }
bool keeps_right(JT t) { return t == JT::Right || t == JT::Full; }

constexpr char kIntegerBucket = 'i';
constexpr char kDoubleBucket = 'd';
constexpr char kOtherBucket = 'v';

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

bool double_bucket(double d, KeyBucket& out) {
  if (std::isnan(d)) return false;
  if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    out = {BucketClass::Integer, static_cast<uint64_t>(static_cast<int64_t>(d)), {}};  // -0.0 is 0
    return true;
  }
  out = {BucketClass::Double, std::bit_cast<uint64_t>(d), {}};
  return true;
}

// Integers up to 2^53 in magnitude are their own nearest double.
constexpr int64_t kExactDoubleInteger = int64_t{1} << 53;

bool exact_in_double(int64_t i) { return i >= -kExactDoubleInteger && i <= kExactDoubleInteger; }

void integer_bucket(int64_t i, KeyBucket& out) {
  if (exact_in_double(i)) {
    out = {BucketClass::Integer, static_cast<uint64_t>(i), {}};
    return;
  }
  double_bucket(static_cast<double>(i), out);  // the conversion rounds to nearest
}

bool decimal_bucket(const DecimalValue& d, KeyScratch& scratch, KeyBucket& out) {
  // An integral decimal within 64 bits keys as that integer does; any other one as its text
  // read as a double, which is how `=` reads it against a float.
  __int128 c = d.coefficient;
  bool integral = true;
  for (unsigned i = 0; i < d.scale && c != 0; ++i) {
    if (c % 10 != 0) {
      integral = false;
      break;
    }
    c /= 10;
  }
  if (integral && c >= INT64_MIN && c <= INT64_MAX) {
    integer_bucket(static_cast<int64_t>(c), out);
    return true;
  }
  scratch.text.clear();
  format_decimal(d.coefficient, d.scale, scratch.text);
  return double_bucket(std::strtod(scratch.text.c_str(), nullptr), out);
}

// bucket_of for every kind but Integer.
bool other_bucket_of(const SqlValue& value, KeyScratch& scratch, KeyBucket& out) {
  switch (value.kind()) {
    case VK::Integer:
      out = {BucketClass::Integer, static_cast<uint64_t>(int64_t{value.get<VK::Integer>()}), {}};
      return true;
    case VK::BigInt:
      integer_bucket(value.get<VK::BigInt>(), out);
      return true;
    case VK::Float:
      return double_bucket(value.get<VK::Float>(), out);
    case VK::Double:
      return double_bucket(value.get<VK::Double>(), out);
    case VK::Decimal:
      return decimal_bucket(value.get<VK::Decimal>(), scratch, out);
    case VK::Vector:
    case VK::Array:
    case VK::Map:
    case VK::Struct:
      // `=` compares their elements with numeric promotion: one bucket per variant, checked.
      scratch.bytes.assign(1, static_cast<uint8_t>(value.kind()));
      break;
    default:
      scratch.bytes.clear();
      if (!encode_group_key(value, scratch.bytes)) return false;
      break;
  }
  out = {BucketClass::Bytes, 0, scratch.bytes};
  return true;
}

// False for a value that equals nothing (NaN, and a value too long for a group key). The usual
// key, an INTEGER, is bucketed inline: every build and probe row passes here.
inline bool bucket_of(const SqlValue& value, KeyScratch& scratch, KeyBucket& out) {
  if (const int32_t* i = value.get_if<VK::Integer>()) {
    out = {BucketClass::Integer, static_cast<uint64_t>(int64_t{*i}), {}};
    return true;
  }
  return other_bucket_of(value, scratch, out);
}

// Whether a shared bucket proves `=` between two values of this one variant: every variant but
// decimals and composites.
bool bucket_proves_equal(VK kind) {
  switch (kind) {
    case VK::Decimal:
    case VK::Vector:
    case VK::Array:
    case VK::Map:
    case VK::Struct:
      return false;
    default:
      return true;
  }
}

// Whether the value's bucket holds no other value of its variant: a BIGINT past 2^53 shares its
// double with its neighbours.
bool bucket_is_exact(const SqlValue& v) {
  return v.kind() != VK::BigInt || exact_in_double(v.get<VK::BigInt>());
}

Result<bool, ExecutorError> keys_equal(const SqlValue& a, const SqlValue& b) {
  if (a.kind() == b.kind() && bucket_proves_equal(a.kind()) && bucket_is_exact(a) &&
      bucket_is_exact(b)) {
    return true;
  }
  auto v = evaluate_comparison(a, b, CompareOp::Eq);
  if (!v) return unexpected(std::move(v.error()));
  const bool* t = v->get_if<VK::Boolean>();
  return t != nullptr && *t;
}

uint64_t mix64(uint64_t x) {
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
    VK kind = VK::Null;  // the variant of the first row's value
    bool mixed = false;  // some row holds another variant, or a value of an inexact bucket
  };

  // Starts small: a build side of few distinct keys would otherwise pay for slots never used.
  explicit KeyTable(size_t rows) {
    slots_.assign(1024, Slot{});
    bucket_of_row_.assign(rows, kNoBucket);
  }

  // Enters the row at `position` under `key`; `kind` is its value's variant, and `exact` whether
  // its bucket holds no other value of that variant.
  void add(const KeyBucket& key, size_t position, VK kind, bool exact) {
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
  uint64_t hash(const KeyBucket& key) const {
    if (key.cls != BucketClass::Bytes) {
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

// The hash path's right rows, their values moved side by side in the sealed order of their key
// table, so a probe reads its slot and then one run of values. Rows of one width (as a typed
// input's are) are laid out by that width; otherwise each row's start is kept.
class FlatRows {
 public:
  // Takes the values of `rows` (left empty) in the order `order` (positions into `rows`).
  FlatRows(std::vector<Row>& rows, const std::vector<uint64_t>& order) {
    const size_t width = rows.empty() ? 0 : rows[0].values.size();
    bool uniform = true;
    size_t total = 0;
    for (const Row& r : rows) {
      uniform = uniform && r.values.size() == width;
      total += r.values.size();
    }
    values_.reserve(total);
    if (uniform) {
      width_ = width;
    } else {
      starts_.reserve(rows.size() + 1);
    }
    at_.resize(rows.size());
    for (size_t q = 0; q < order.size(); ++q) {
      std::vector<SqlValue>& v = rows[order[q]].values;
      at_[order[q]] = q;
      if (!uniform) starts_.push_back(values_.size());
      std::move(v.begin(), v.end(), std::back_inserter(values_));
      std::vector<SqlValue>().swap(v);
    }
    if (!uniform) starts_.push_back(values_.size());
  }

  // The values of the row at `q` in the sealed order.
  std::span<SqlValue> row(uint64_t q) {
    if (starts_.empty()) return std::span<SqlValue>(values_).subspan(q * width_, width_);
    return std::span<SqlValue>(values_).subspan(starts_[q], starts_[q + 1] - starts_[q]);
  }
  // Starts loading the row at `q` in the sealed order.
  void prefetch(uint64_t q) const {
    const uint64_t at = starts_.empty() ? q * width_ : starts_[q];
    const uint64_t end = starts_.empty() ? at + width_ : starts_[q + 1];
    if (at == end) return;
    // Its first cache lines (up to four): a row's value may straddle two.
    const auto first = reinterpret_cast<uintptr_t>(&values_[at]);
    const uintptr_t last = std::min(
        reinterpret_cast<uintptr_t>(&values_[end - 1]) + sizeof(SqlValue) - 1, first + 255);
    for (uintptr_t line = first & ~uintptr_t{63}; line <= last; line += 64) {
      __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
  }
  // Where the row at input position `p` lies in the sealed order.
  uint64_t at(uint64_t p) const { return at_[p]; }

 private:
  std::vector<SqlValue> values_;
  size_t width_ = 0;
  std::vector<uint64_t> starts_;  // when widths differ: row q is [starts_[q], starts_[q + 1])
  std::vector<uint64_t> at_;
};

ExecutorError short_row(uint64_t index) {
  return ExecutorError(EvaluationError(EvaluationError::InvalidColumnReference{index}));
}

// One side of a joined row: its values, or absent (padded with NULLs); `take` lets the values
// go (their last use).
struct JoinSide {
  std::span<SqlValue> values;
  bool present = false;
  bool take = false;
};

// The output rows in order, with row ids 0, 1, 2, ...: every joined row's values (an absent side
// as NULLs), or with `picks` only the joined row's values at those positions, in that order. A
// pick past a short joined row fails as a column reference past it would; that failure is held
// back, since a failure of a later row's matching, met before any row was built when the pairs
// were found first, comes first.
class JoinOutput {
 public:
  JoinOutput(size_t left_width, size_t right_width, std::span<const uint64_t> picks,
             std::span<const bool> wanted = {})
      : left_width_(left_width), right_width_(right_width), picks_(picks), wanted_(wanted) {
    // A value is given up only at its position's last pick.
    last_pick_.assign(picks.size(), true);
    for (size_t j = 0; j < picks.size(); ++j) {
      for (size_t m = j + 1; m < picks.size(); ++m) {
        if (picks[m] == picks[j]) last_pick_[j] = false;
      }
    }
  }

  void add(const JoinSide& left, const JoinSide& right) {
    if (failed_) return;
    if (Result<void, ExecutorError> held = charge(left, right); !held) {
      failed_ = std::move(held).error();
      out_of_memory_ = true;
      return;
    }
    Row row;
    row.row_id = rows_.size();
    const size_t left_size = left.present ? left.values.size() : left_width_;
    const size_t right_size = right.present ? right.values.size() : right_width_;
    if (!picks_.empty()) {
      row.values.reserve(picks_.size());
      for (size_t j = 0; j < picks_.size(); ++j) {
        const uint64_t c = picks_[j];
        const JoinSide* side = &left;
        uint64_t at = c;
        if (c >= left_size) {
          if (c - left_size >= right_size) {
            failed_ = short_row(c);
            return;
          }
          side = &right;
          at = c - left_size;
        }
        if (!side->present) {
          row.values.emplace_back();
        } else if (side->take && last_pick_[j]) {
          row.values.push_back(std::move(side->values[at]));
        } else {
          row.values.push_back(side->values[at]);
        }
      }
      rows_.push_back(std::move(row));
      return;
    }
    row.values.reserve(left_size + right_size);
    if (!wanted_.empty() && wanted_.size() == left_size + right_size) {
      append_wanted(row.values, left, left_size, 0);
      append_wanted(row.values, right, right_size, left_size);
    } else {
      append(row.values, left, left_width_);
      append(row.values, right, right_width_);
    }
    rows_.push_back(std::move(row));
  }

  // The statement's memory ran out: nothing more is kept, and the join may stop.
  bool out_of_memory() const { return out_of_memory_; }

  Result<std::vector<Row>, ExecutorError> finish() {
    if (failed_) return unexpected(std::move(*failed_));
    return std::move(rows_);
  }

 private:
  // The output row's bytes: its holder and values, with the payloads of the sides it copies
  // (all of each present side, as picks may repeat a column).
  Result<void, ExecutorError> charge(const JoinSide& left, const JoinSide& right) const {
    if (!query_memory_limited()) return {};
    const size_t width = picks_.empty() ? left_width_ + right_width_ : picks_.size();
    uint64_t bytes = sizeof(Row) + width * sizeof(SqlValue);
    for (const JoinSide* side : {&left, &right}) {
      if (!side->present) continue;
      for (const SqlValue& v : side->values) bytes += estimate_value_bytes(v);
    }
    return charge_query_memory(bytes);
  }

  static void append(std::vector<SqlValue>& out, const JoinSide& side, size_t width) {
    if (!side.present) {
      out.resize(out.size() + width);
    } else if (side.take) {
      std::move(side.values.begin(), side.values.end(), std::back_inserter(out));
    } else {
      out.insert(out.end(), side.values.begin(), side.values.end());
    }
  }

  // Only the positions the consumer reads get their values; the others stay NULL.
  void append_wanted(std::vector<SqlValue>& out, const JoinSide& side, size_t size,
                     size_t first) const {
    for (size_t i = 0; i < size; ++i) {
      if (!side.present || !wanted_[first + i]) {
        out.emplace_back();
      } else if (side.take) {
        out.push_back(std::move(side.values[i]));
      } else {
        out.push_back(side.values[i]);
      }
    }
  }

  size_t left_width_;
  size_t right_width_;
  std::span<const uint64_t> picks_;
  std::span<const bool> wanted_;
  std::vector<bool> last_pick_;
  std::vector<Row> rows_;
  std::optional<ExecutorError> failed_;
  bool out_of_memory_ = false;
};

std::optional<std::pair<uint64_t, uint64_t>> equality_columns(const TypedExpr* condition,
                                                              size_t left_width);

// The hash path's key columns: a plain `l = r` between one column of each side, or the first
// such equality among the operands of an AND chain (the whole condition is then checked on each
// pair the key finds, so only pairs whose keys are equal are evaluated).
std::optional<std::pair<uint64_t, uint64_t>> hash_columns(const TypedExpr* condition,
                                                          size_t left_width) {
  if (condition == nullptr) return std::nullopt;
  std::vector<const TypedExpr*> stack{condition};
  while (!stack.empty()) {
    const TypedExpr* e = stack.back();
    stack.pop_back();
    if (auto keys = equality_columns(e, left_width)) return keys;
    const auto* op = e->as<TypedExprKind::BinaryOp>();
    if (op && op->op == ast::BinaryOperator::And && op->left && op->right) {
      stack.push_back(op->right.get());
      stack.push_back(op->left.get());
    }
  }
  return std::nullopt;
}

std::optional<std::pair<uint64_t, uint64_t>> equality_columns(const TypedExpr* condition,
                                                              size_t left_width) {
  const auto* op = condition->as<TypedExprKind::BinaryOp>();
  if (op == nullptr || op->op != ast::BinaryOperator::Eq || !op->left || !op->right) {
    return std::nullopt;
  }
  const auto* a = op->left->as<TypedExprKind::ColumnRef>();
  const auto* b = op->right->as<TypedExprKind::ColumnRef>();
  if (a == nullptr || b == nullptr) return std::nullopt;
  if (a->column_index < left_width && b->column_index >= left_width) {
    return std::pair{a->column_index, b->column_index - left_width};
  }
  if (b->column_index < left_width && a->column_index >= left_width) {
    return std::pair{b->column_index, a->column_index - left_width};
  }
  return std::nullopt;
}

// The next left row into `row` (its storage reused), false at the end.
using LeftSource = std::function<Result<bool, ExecutorError>(Row&)>;

// The error of a join that failed before its left input was pulled to the end: the input's own
// first error, which collecting the left rows first would have met, or else `e`.
ExecutorError left_error_or(const LeftSource& left, ExecutorError e) {
  Row row;
  while (true) {
    Result<bool, ExecutorError> got = left(row);
    if (!got) return std::move(got).error();
    if (!*got) return e;
  }
}

// Both paths over left rows pulled one at a time (none kept), each followed at once by its
// joined rows: the hash path probes a table built over the right rows for `keys`, the nested
// loop evaluates the condition over every right row. Rows, order and errors are those of
// collecting the left rows, finding every join pair, then building the rows.
Result<std::vector<Row>, ExecutorError> join_left_pulled(
    const LeftSource& left, std::vector<Row>& right, JT join_type, const TypedExpr* condition,
    std::optional<std::pair<uint64_t, uint64_t>> keys, size_t left_width, size_t right_width,
    std::span<const uint64_t> picks, std::span<const bool> wanted = {}) {
  const uint64_t lk = keys ? keys->first : 0;
  const uint64_t rk = keys ? keys->second : 0;
  const size_t right_count = right.size();
  std::optional<KeyTable> table;
  std::optional<FlatRows> flat;
  std::optional<PreparedExpr> prepared;
  if (keys) {
    // Build over the right side, every right row read before any left row.
    table.emplace(right_count);
    KeyScratch scratch;
    KeyBucket key;
    for (size_t p = 0; p < right_count; ++p) {
      if (right[p].values.size() <= rk) return unexpected(left_error_or(left, short_row(rk)));
      const SqlValue& v = right[p].values[rk];
      if (v.is_null() || !bucket_of(v, scratch, key)) continue;
      table->add(key, p, v.kind(), bucket_is_exact(v));
    }
    flat.emplace(right, table->seal());
    right = {};
    // Beyond its key the condition has more to check on every pair the key finds.
    if (!equality_columns(condition, left_width)) prepared.emplace(*condition);
  } else if (condition != nullptr) {
    prepared.emplace(*condition);
  }
  // Right rows by where they lie: the sealed order on the hash path, input order otherwise.
  auto right_row = [&](uint64_t q) {
    return flat ? flat->row(q) : std::span<SqlValue>(right[q].values);
  };
  RowContext ctx{{}, prepared ? current_statement_time() : int64_t{0}};
  std::vector<SqlValue> combined;
  // The current left row's matches, in right-input order: `hits`, or when the whole bucket
  // matches (as it does for keys of one kind), the run of `run_count` rows from `run_first`.
  std::vector<uint64_t> hits;
  uint64_t run_first = 0;
  uint64_t run_count = 0;

  // The hash path pulls the left rows in batches and starts loading each one's slot, then its
  // first right row, before any is matched, so the batch's cache misses overlap.
  const size_t batch_size = keys ? 16 : 1;
  std::vector<Row> batch(batch_size);
  struct Probe {
    KeyScratch scratch;
    KeyBucket key;
    uint64_t hash = 0;
    const KeyTable::Slot* slot = nullptr;
    bool keyed = false;  // the key is neither NULL nor a value that equals nothing
  };
  std::vector<Probe> probes(keys ? batch_size : 0);
  // The rows whose keys the batch's rows find, in `hits`; the row's own failure otherwise.
  auto match = [&](size_t i) -> Result<void, ExecutorError> {
    hits.clear();
    run_count = 0;
    const std::vector<SqlValue>& l = batch[i].values;
    if (keys) {
      if (l.size() <= lk) return unexpected(short_row(lk));
      const Probe& probe = probes[i];
      if (probe.slot == nullptr) return {};
      const SqlValue& v = l[lk];
      if (prepared) {
        for (uint64_t q = probe.slot->rows; q < probe.slot->rows + probe.slot->count; ++q) {
          combined.assign(l.begin(), l.end());
          std::span<SqlValue> r = flat->row(q);
          combined.insert(combined.end(), r.begin(), r.end());
          ctx.values = combined;
          const SqlValue t = MORVEL_TRY(prepared->evaluate(ctx));
          const bool* b = t.get_if<VK::Boolean>();
          if (b != nullptr && *b) hits.push_back(q);
        }
        return {};
      }
      if (KeyTable::all_equal_to(*probe.slot, v)) {
        run_first = probe.slot->rows;
        run_count = probe.slot->count;
        return {};
      }
      for (uint64_t q = probe.slot->rows; q < probe.slot->rows + probe.slot->count; ++q) {
        const bool eq = MORVEL_TRY(keys_equal(v, flat->row(q)[rk]));
        if (eq) hits.push_back(q);
      }
      return {};
    }
    if (!prepared) {
      for (size_t p = 0; p < right_count; ++p) hits.push_back(p);
      return {};
    }
    // The left values stay at the front while each right row's values follow them in turn.
    combined.assign(l.begin(), l.end());
    const auto left_size = static_cast<ptrdiff_t>(l.size());
    for (size_t p = 0; p < right_count; ++p) {
      combined.erase(combined.begin() + left_size, combined.end());
      combined.insert(combined.end(), right[p].values.begin(), right[p].values.end());
      ctx.values = combined;
      // Only TRUE matches: FALSE, NULL and a value of another type do not.
      const SqlValue v = MORVEL_TRY(prepared->evaluate(ctx));
      const bool* t = v.get_if<VK::Boolean>();
      if (t != nullptr && *t) hits.push_back(p);
    }
    return {};
  };

  std::vector<bool> matched(keeps_right(join_type) ? right_count : 0, false);
  JoinOutput out(left_width, right_width, picks, wanted);
  bool more = true;
  while (more) {
    size_t n = 0;
    for (; n < batch_size; ++n) {
      const bool got = MORVEL_TRY(left(batch[n]));
      if (!got) break;
    }
    more = n == batch_size;
    if (keys) {
      for (size_t i = 0; i < n; ++i) {
        Probe& probe = probes[i];
        const std::vector<SqlValue>& l = batch[i].values;
        probe.keyed =
            l.size() > lk && !l[lk].is_null() && bucket_of(l[lk], probe.scratch, probe.key);
        if (!probe.keyed) continue;
        probe.hash = table->hash(probe.key);
        table->prefetch(probe.hash);
      }
      for (size_t i = 0; i < n; ++i) {
        Probe& probe = probes[i];
        probe.slot = probe.keyed ? table->find(probe.key, probe.hash) : nullptr;
        if (probe.slot != nullptr) flat->prefetch(probe.slot->rows);
      }
    }
    for (size_t i = 0; i < n; ++i) {
      Result<void, ExecutorError> matching = match(i);
      if (!matching) return unexpected(left_error_or(left, std::move(matching).error()));
      std::span<SqlValue> l = batch[i].values;
      const size_t count = run_count != 0 ? run_count : hits.size();
      for (size_t j = 0; j < count; ++j) {
        const uint64_t q = run_count != 0 ? run_first + j : hits[j];
        if (!matched.empty()) matched[q] = true;
        out.add({l, true, j + 1 == count}, {right_row(q), true, false});
      }
      if (count == 0 && keeps_left(join_type)) out.add({l, true, true}, {});
    }
    if (out.out_of_memory()) {
      Result<std::vector<Row>, ExecutorError> failed = out.finish();
      return unexpected(left_error_or(left, std::move(failed).error()));
    }
  }
  if (keeps_right(join_type)) {
    for (size_t p = 0; p < right_count; ++p) {
      const uint64_t q = flat ? flat->at(p) : p;
      if (!matched[q]) out.add({}, {right_row(q), true, true});
    }
  }
  return out.finish();
}

// The left rows of a list, each moved out as it is pulled.
LeftSource list_source(std::vector<Row>& rows) {
  return [&rows, next = size_t{0}](Row& row) mutable -> Result<bool, ExecutorError> {
    if (next == rows.size()) return false;
    row = std::move(rows[next++]);
    return true;
  };
}

std::optional<std::pair<uint64_t, uint64_t>> join_keys(JT join_type, const TypedExpr* condition,
                                                       size_t left_width) {
  if (join_type == JT::Cross) return std::nullopt;
  return hash_columns(condition, left_width);
}

}  // namespace

bool join_hash_key(const SqlValue& value, std::string& out) {
  KeyScratch scratch;
  KeyBucket key;
  if (!bucket_of(value, scratch, key)) return false;
  switch (key.cls) {
    case BucketClass::Integer:
    case BucketClass::Double: {
      out.push_back(key.cls == BucketClass::Integer ? kIntegerBucket : kDoubleBucket);
      uint8_t b[8];
      store_le<uint64_t>(b, key.word);
      out.append(reinterpret_cast<const char*>(b), 8);
      return true;
    }
    case BucketClass::Bytes:
      out.push_back(kOtherBucket);
      out.append(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
      return true;
  }
  return false;
}

Row concat_row_values(std::span<const SqlValue> left, std::span<const SqlValue> right,
                      uint64_t row_id) {
  Row row;
  row.row_id = row_id;
  row.values.reserve(left.size() + right.size());
  row.values.insert(row.values.end(), left.begin(), left.end());
  row.values.insert(row.values.end(), right.begin(), right.end());
  return row;
}

Result<std::vector<Row>, ExecutorError> nested_loop_join(std::vector<Row> left,
                                                         std::vector<Row> right, JT join_type,
                                                         const TypedExpr* condition,
                                                         size_t left_width, size_t right_width) {
  return join_left_pulled(list_source(left), right, join_type, condition, std::nullopt, left_width,
                          right_width, {});
}

Result<std::vector<Row>, ExecutorError> execute_join(std::vector<Row> left, std::vector<Row> right,
                                                     JT join_type, const TypedExpr* condition,
                                                     size_t left_width, size_t right_width,
                                                     std::span<const uint64_t> picks) {
  return join_left_pulled(list_source(left), right, join_type, condition,
                          join_keys(join_type, condition, left_width), left_width, right_width,
                          picks);
}

Result<std::vector<Row>, ExecutorError> execute_join_pulled(RowIterator& left, RowIterator& right,
                                                            JT join_type,
                                                            const TypedExpr* condition,
                                                            size_t left_width, size_t right_width,
                                                            std::span<const uint64_t> picks,
                                                            std::span<const bool> wanted) {
  const LeftSource source = [&left](Row& row) { return left.next_row_into(row); };
  std::vector<Row> right_rows;
  while (true) {
    Row row;
    Result<bool, ExecutorError> got = right.next_row_into(row);
    if (!got) return unexpected(left_error_or(source, std::move(got).error()));
    if (!*got) break;
    right_rows.push_back(std::move(row));
    if (Result<void, ExecutorError> held = charge_query_memory_row(right_rows.back().values);
        !held) {
      return unexpected(left_error_or(source, std::move(held).error()));
    }
  }
  return join_left_pulled(source, right_rows, join_type, condition,
                          join_keys(join_type, condition, left_width), left_width, right_width,
                          picks, wanted);
}

Result<std::vector<SqlValue>, ExecutorError> evaluate_expression_list(
    std::span<const SqlValue> row, std::span<const TypedExpr> exprs) {
  std::vector<SqlValue> out;
  out.reserve(exprs.size());
  if (exprs.empty()) return out;
  const RowContext ctx{row, current_statement_time()};
  for (const TypedExpr& e : exprs) {
    SqlValue v = MORVEL_TRY(evaluate_expr(e, ctx));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace morvel::sql
