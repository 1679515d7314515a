#include "sql/executor/query/join.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>

#include "common/calendar.h"
#include "common/endian.h"
#include "sql/executor/evaluator/evaluator.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/query/aggregate/key_hash.h"
#include "sql/executor/query/group_key.h"
#include "sql/functions/comparison.h"

namespace morvel::sql {
namespace {

using VK = SqlValueKind;
using JT = ast::JoinType;

// One output row as input positions; an absent side is padded with NULLs.
struct JoinPair {
  int64_t left = -1;
  int64_t right = -1;
};

bool keeps_left(JT t) { return t == JT::Left || t == JT::Full; }
bool keeps_right(JT t) { return t == JT::Right || t == JT::Full; }

constexpr char kIntegerBucket = 'i';
constexpr char kDoubleBucket = 'd';
constexpr char kOtherBucket = 'v';

// The bucket of a non-NULL key: a number whose value is a 64-bit integer by that integer, any
// other number by its double's bits, every other value by bytes (its group key, or for a
// composite value its variant alone).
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

bool decimal_bucket(const DecimalValue& d, KeyScratch& scratch, KeyBucket& out) {
  // An integral decimal within 64 bits keys as that integer; any other one as the double that
  // `=` reads it as against a float.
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
    out = {BucketClass::Integer, static_cast<uint64_t>(static_cast<int64_t>(c)), {}};
    return true;
  }
  scratch.text.clear();
  format_decimal(d.coefficient, d.scale, scratch.text);
  return double_bucket(std::strtod(scratch.text.c_str(), nullptr), out);
}

// False for a value that equals nothing (NaN, and a value too long for a group key).
bool bucket_of(const SqlValue& value, KeyScratch& scratch, KeyBucket& out) {
  switch (value.kind()) {
    case VK::Integer:
      out = {BucketClass::Integer, static_cast<uint64_t>(int64_t{value.get<VK::Integer>()}), {}};
      return true;
    case VK::BigInt:
      out = {BucketClass::Integer, static_cast<uint64_t>(value.get<VK::BigInt>()), {}};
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

Result<bool, ExecutorError> keys_equal(const SqlValue& a, const SqlValue& b) {
  if (a.kind() == b.kind() && bucket_proves_equal(a.kind())) return true;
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
// table draws its own seed), one slot per bucket holding what a probe needs: after `seal`, the
// bucket's rows (its one row's position, or where its positions lie, contiguous and in input
// order) and whether they all share one variant.
class KeyTable {
 public:
  static constexpr uint32_t kNoBucket = UINT32_MAX;

  struct Slot {
    uint64_t hash = 0;
    uint64_t rows = 0;   // after seal: the one row's position, or the first in positions_
    uint32_t count = 0;  // the bucket's rows; 0 for a free slot
    uint32_t bucket = 0;
    BucketClass cls = BucketClass::Integer;
    VK kind = VK::Null;  // the variant of the first row's value
    bool mixed = false;  // some row holds another variant
  };

  // Starts small: a build side of few distinct keys would otherwise pay for slots never used.
  explicit KeyTable(size_t rows) {
    slots_.assign(1024, Slot{});
    bucket_of_row_.assign(rows, kNoBucket);
  }

  // Enters the row at `position` under `key`; `kind` is its value's variant.
  void add(const KeyBucket& key, size_t position, VK kind) {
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
    ++slots_[at].count;
    bucket_of_row_[position] = slots_[at].bucket;
  }

  // Lays every bucket's positions out; after it, only find, rows_of and all_equal_to.
  void seal() {
    std::vector<uint64_t> start(buckets_ + 1, 0);
    for (uint32_t b : bucket_of_row_) {
      if (b != kNoBucket) ++start[b + 1];
    }
    for (size_t b = 0; b < buckets_; ++b) start[b + 1] += start[b];
    positions_.resize(start[buckets_]);
    std::vector<uint64_t> fill(start.begin(), start.end() - 1);
    for (size_t p = 0; p < bucket_of_row_.size(); ++p) {
      if (bucket_of_row_[p] != kNoBucket) positions_[fill[bucket_of_row_[p]]++] = p;
    }
    for (Slot& slot : slots_) {
      if (slot.count == 0) continue;
      slot.rows = start[slot.bucket];
      if (slot.count == 1) slot.rows = positions_[slot.rows];
    }
    bucket_of_row_ = {};
  }

  // The slot of `key`'s bucket, or none when no build row has it.
  const Slot* find(const KeyBucket& key) const {
    const Slot& slot = slots_[find_hashed(key, hash(key))];
    return slot.count == 0 ? nullptr : &slot;
  }

  // The positions of a bucket's rows, in input order.
  std::span<const uint64_t> rows_of(const Slot& slot) const {
    if (slot.count == 1) return std::span<const uint64_t>(&slot.rows, 1);
    return std::span<const uint64_t>(positions_).subspan(slot.rows, slot.count);
  }

  // Whether every row of the bucket holds a value of variant `kind` whose shared bucket proves
  // `=` with a key of that same variant.
  static bool all_equal_to(const Slot& slot, VK kind) {
    return !slot.mixed && slot.kind == kind && bucket_proves_equal(kind);
  }

 private:
  // For numbers the hash is a bijection of the word under one class, so equal hashes of one
  // class are equal keys; bytes are compared.
  uint64_t hash(const KeyBucket& key) const {
    if (key.cls != BucketClass::Bytes) {
      return mix64(key.word ^ seed_ ^ (key.cls == BucketClass::Double ? 0x9E3779B97F4A7C15ull : 0));
    }
    return hash_key_bytes(seed_, key.bytes.data(), key.bytes.size());
  }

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
  std::vector<uint64_t> positions_;
};

ExecutorError short_row(uint64_t index) {
  return ExecutorError(EvaluationError(EvaluationError::InvalidColumnReference{index}));
}

// The output rows of `pairs` in order, with row ids 0, 1, 2, ...: every joined row's values, or
// with `picks` only the joined row's values at those positions, in that order (a position past
// a short joined row fails as a column reference past it would).
Result<std::vector<Row>, ExecutorError> emit_join_rows(const std::vector<JoinPair>& pairs,
                                                       std::vector<Row>& left,
                                                       std::vector<Row>& right, size_t left_width,
                                                       size_t right_width,
                                                       std::span<const uint64_t> picks) {
  // A row whose last use this is gives its values up instead of a copy.
  std::vector<int64_t> last_left(left.size(), -1), last_right(right.size(), -1);
  for (size_t k = 0; k < pairs.size(); ++k) {
    if (pairs[k].left >= 0) last_left[pairs[k].left] = static_cast<int64_t>(k);
    if (pairs[k].right >= 0) last_right[pairs[k].right] = static_cast<int64_t>(k);
  }
  // With picks, a value is given up only at its position's last pick.
  std::vector<bool> last_pick(picks.size(), true);
  for (size_t j = 0; j < picks.size(); ++j) {
    for (size_t m = j + 1; m < picks.size(); ++m) {
      if (picks[m] == picks[j]) last_pick[j] = false;
    }
  }
  std::vector<Row> out;
  out.reserve(pairs.size());
  std::vector<SqlValue> picked;
  for (size_t k = 0; k < pairs.size(); ++k) {
    const JoinPair& p = pairs[k];
    Row row;
    row.row_id = k;
    const bool left_last = p.left >= 0 && last_left[p.left] == static_cast<int64_t>(k);
    const bool right_last = p.right >= 0 && last_right[p.right] == static_cast<int64_t>(k);
    if (!picks.empty()) {
      const size_t left_size = p.left >= 0 ? left[p.left].values.size() : left_width;
      const size_t right_size = p.right >= 0 ? right[p.right].values.size() : right_width;
      picked.clear();
      for (size_t j = 0; j < picks.size(); ++j) {
        const uint64_t c = picks[j];
        std::vector<SqlValue>* side = nullptr;
        uint64_t at = c;
        bool last = false;
        if (c < left_size) {
          if (p.left >= 0) side = &left[p.left].values;
          last = left_last;
        } else if (c - left_size < right_size) {
          at = c - left_size;
          if (p.right >= 0) side = &right[p.right].values;
          last = right_last;
        } else {
          return unexpected(short_row(c));
        }
        if (side == nullptr) {
          picked.emplace_back();
        } else if (last && last_pick[j]) {
          picked.push_back(std::move((*side)[at]));
        } else {
          picked.push_back((*side)[at]);
        }
      }
      // A left row spent here lends its storage to the output row, saving an allocation.
      if (left_last && left[p.left].values.capacity() >= picks.size()) {
        row.values = std::move(left[p.left].values);
        row.values.clear();
      } else {
        row.values.reserve(picks.size());
      }
      std::move(picked.begin(), picked.end(), std::back_inserter(row.values));
      out.push_back(std::move(row));
      continue;
    }
    row.values.reserve(left_width + right_width);
    auto append = [&](std::vector<Row>& side, int64_t i, bool last, size_t width) {
      if (i < 0) {
        row.values.resize(row.values.size() + width);
        return;
      }
      auto& values = side[i].values;
      if (last) {
        std::move(values.begin(), values.end(), std::back_inserter(row.values));
      } else {
        row.values.insert(row.values.end(), values.begin(), values.end());
      }
    };
    append(left, p.left, left_last, left_width);
    append(right, p.right, right_last, right_width);
    out.push_back(std::move(row));
  }
  return out;
}

// The hash path's key columns: a plain `l = r` between one column of each side.
std::optional<std::pair<uint64_t, uint64_t>> hash_columns(const TypedExpr* condition,
                                                          size_t left_width) {
  if (condition == nullptr) return std::nullopt;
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

// The join pairs of the hash path, in output order.
Result<std::vector<JoinPair>, ExecutorError> hash_join_pairs(const std::vector<Row>& left,
                                                             const std::vector<Row>& right,
                                                             JT join_type, uint64_t lk,
                                                             uint64_t rk) {
  // Build over the right side, every right row read before any left row.
  KeyTable table(right.size());
  KeyScratch scratch;
  KeyBucket key;
  for (size_t p = 0; p < right.size(); ++p) {
    if (right[p].values.size() <= rk) return unexpected(short_row(rk));
    const SqlValue& v = right[p].values[rk];
    if (v.is_null() || !bucket_of(v, scratch, key)) continue;
    table.add(key, p, v.kind());
  }
  table.seal();

  std::vector<JoinPair> pairs;
  pairs.reserve(left.size());
  std::vector<bool> matched(keeps_right(join_type) ? right.size() : 0, false);
  for (size_t i = 0; i < left.size(); ++i) {
    if (left[i].values.size() <= lk) return unexpected(short_row(lk));
    const SqlValue& v = left[i].values[lk];
    const size_t before = pairs.size();
    const KeyTable::Slot* found =
        v.is_null() || !bucket_of(v, scratch, key) ? nullptr : table.find(key);
    if (found != nullptr) {
      const bool all = KeyTable::all_equal_to(*found, v.kind());
      for (uint64_t p : table.rows_of(*found)) {
        if (!all) {
          const bool eq = MORVEL_TRY(keys_equal(v, right[p].values[rk]));
          if (!eq) continue;
        }
        if (!matched.empty()) matched[p] = true;
        pairs.push_back({static_cast<int64_t>(i), static_cast<int64_t>(p)});
      }
    }
    if (pairs.size() == before && keeps_left(join_type)) {
      pairs.push_back({static_cast<int64_t>(i), -1});
    }
  }
  if (keeps_right(join_type)) {
    for (size_t p = 0; p < right.size(); ++p) {
      if (!matched[p]) pairs.push_back({-1, static_cast<int64_t>(p)});
    }
  }
  return pairs;
}

// The join pairs of the nested loop, in output order.
Result<std::vector<JoinPair>, ExecutorError> nested_loop_pairs(const std::vector<Row>& left,
                                                               const std::vector<Row>& right,
                                                               JT join_type,
                                                               const TypedExpr* condition) {
  std::optional<PreparedExpr> prepared;
  if (condition != nullptr) prepared.emplace(*condition);
  std::vector<JoinPair> pairs;
  std::vector<bool> matched(right.size(), false);
  std::vector<SqlValue> combined;
  RowContext ctx{{}, current_statement_time()};
  for (size_t i = 0; i < left.size(); ++i) {
    bool any = false;
    // The left values stay at the front while each right row's values follow them in turn.
    if (prepared) combined.assign(left[i].values.begin(), left[i].values.end());
    const auto left_size = static_cast<ptrdiff_t>(left[i].values.size());
    for (size_t p = 0; p < right.size(); ++p) {
      bool match = true;
      if (prepared) {
        combined.erase(combined.begin() + left_size, combined.end());
        combined.insert(combined.end(), right[p].values.begin(), right[p].values.end());
        ctx.values = combined;
        // Only TRUE matches: FALSE, NULL and a value of another type do not.
        const SqlValue v = MORVEL_TRY(prepared->evaluate(ctx));
        const bool* t = v.get_if<VK::Boolean>();
        match = t != nullptr && *t;
      }
      if (!match) continue;
      matched[p] = true;
      pairs.push_back({static_cast<int64_t>(i), static_cast<int64_t>(p)});
      any = true;
    }
    if (!any && keeps_left(join_type)) pairs.push_back({static_cast<int64_t>(i), -1});
  }
  if (keeps_right(join_type)) {
    for (size_t p = 0; p < right.size(); ++p) {
      if (!matched[p]) pairs.push_back({-1, static_cast<int64_t>(p)});
    }
  }
  return pairs;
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
  const std::vector<JoinPair> pairs =
      MORVEL_TRY(nested_loop_pairs(left, right, join_type, condition));
  return emit_join_rows(pairs, left, right, left_width, right_width, {});
}

Result<std::vector<Row>, ExecutorError> execute_join(std::vector<Row> left, std::vector<Row> right,
                                                     JT join_type, const TypedExpr* condition,
                                                     size_t left_width, size_t right_width,
                                                     std::span<const uint64_t> picks) {
  std::optional<std::pair<uint64_t, uint64_t>> keys;
  if (join_type != JT::Cross) keys = hash_columns(condition, left_width);
  std::vector<JoinPair> pairs;
  if (keys) {
    pairs = MORVEL_TRY(hash_join_pairs(left, right, join_type, keys->first, keys->second));
  } else {
    pairs = MORVEL_TRY(nested_loop_pairs(left, right, join_type, condition));
  }
  return emit_join_rows(pairs, left, right, left_width, right_width, picks);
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
