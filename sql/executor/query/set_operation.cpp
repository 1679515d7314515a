#include "sql/executor/query/set_operation.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "sql/executor/query/aggregate/key_hash.h"
#include "sql/executor/query/group_key.h"

namespace morvel::sql {
// Named, not anonymous: SetOperationRows::State, a class of the header's, holds one.
namespace set_operation_keys {

// Row keys, each distinct one held once and numbered 0, 1, 2, ... in order of entry: open
// addressing over their hashes (row keys are user data, so each table draws its own seed), the
// key bytes back to back in one buffer. A slot of 16 bytes holds the number and the key's head:
// a key of up to 7 bytes (one small plain value) whole with its length, so it is found without
// reading the buffer; for a longer one 56 bits of its hash. Keys are encoded into a reused
// buffer and copied in only when new.
class RowKeyTable {
 public:
  static constexpr uint64_t kNone = UINT64_MAX;

  // Starts small: inputs with many duplicates would otherwise pay for slots never used.
  RowKeyTable() {
    slots_.assign(1024, Slot{});
    offsets_.push_back(0);
  }

  uint64_t hash(std::span<const uint8_t> key) const {
    return hash_key_bytes(seed_, key.data(), key.size());
  }

  // Starts loading the first slot a key of hash `h` is looked for in.
  void prefetch(uint64_t h) const { __builtin_prefetch(&slots_[h & (slots_.size() - 1)]); }

  // The number of `key` (`h` its hash), entered when new (`added` then says so).
  uint64_t find_or_add(std::span<const uint8_t> key, uint64_t h, bool& added) {
    const uint64_t head = head_of(key, h);
    size_t at = find_hashed(key, h, head);
    added = slots_[at].number == kNone;
    if (added) {
      const uint64_t number = hashes_.size();
      // Up to three quarters full: a probe compares 16-byte heads, four to a cache line.
      if ((number + 1) * 4 > slots_.size() * 3) {
        grow();
        at = find_hashed(key, h, head);
      }
      slots_[at] = Slot{head, number};
      bytes_.insert(bytes_.end(), key.begin(), key.end());
      offsets_.push_back(bytes_.size());
      hashes_.push_back(h);
    }
    return slots_[at].number;
  }

  // The number of `key` (`h` its hash), or kNone when it was never entered.
  uint64_t find(std::span<const uint8_t> key, uint64_t h) const {
    return slots_[find_hashed(key, h, head_of(key, h))].number;
  }

 private:
  static constexpr size_t kWhole = 7;  // the longest key a head holds whole

  struct Slot {
    uint64_t head = 0;
    uint64_t number = kNone;  // kNone: a free slot
  };

  // A key of up to 7 bytes with its length in the top byte; a longer one's hash under 0xFF,
  // which no whole key's length is.
  static uint64_t head_of(std::span<const uint8_t> key, uint64_t h) {
    if (key.size() > kWhole) return h | (uint64_t{0xFF} << 56);
    // A row of no values has the empty key, whose bytes may have no address.
    return load_short_le(key.data(), key.size()) | (uint64_t{key.size()} << 56);
  }

  // The slot holding `key`, or the free slot where it would go.
  size_t find_hashed(std::span<const uint8_t> key, uint64_t h, uint64_t head) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.number == kNone) return i;
      if (s.head != head) continue;
      if (key.size() <= kWhole) return i;
      const uint64_t begin = offsets_[s.number];
      if (offsets_[s.number + 1] - begin == key.size() &&
          std::memcmp(bytes_.data() + begin, key.data(), key.size()) == 0) {
        return i;
      }
    }
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.number == kNone) continue;
      size_t i = hashes_[s.number] & mask;
      while (slots_[i].number != kNone) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  uint64_t seed_ = random_u64();
  std::vector<Slot> slots_;
  std::vector<uint64_t> offsets_;  // key n's bytes are [offsets_[n], offsets_[n + 1])
  std::vector<uint64_t> hashes_;   // per key number, for growing
  Bytes bytes_;
};

}  // namespace set_operation_keys

namespace {

using set_operation_keys::RowKeyTable;

// A dropped row's values go at once, not with the input list.
void release(std::vector<SqlValue>& row) { std::vector<SqlValue>().swap(row); }

}  // namespace

// Rows wait in batches of this many before their keys are looked up: a batch's keys are built
// and their first slots start loading before any is looked up, so that the cache misses of a
// large table overlap instead of following one another.
constexpr size_t kKeyBatch = 32;

// UNION keeps each new key's row as it comes. INTERSECT and EXCEPT keep the first left row of
// each distinct left key, or under ALL every left row with its key's number; a right row only
// marks or counts a key the left side has (one the left lacks changes nothing), so no right row
// or right key is kept.
struct SetOperationRows::State {
  State(ast::SetOperator op, bool all) : op(op), all(all), pending(kKeyBatch) {}

  // Takes `row` into the batch (its place's earlier buffer goes back in `row`), after the
  // batch of the other side is looked up.
  void add(std::vector<SqlValue>& row, bool right) {
    if (op == ast::SetOperator::Union && all) {
      rows.push_back(std::move(row));
      return;
    }
    if (pending_count > 0 && pending_right != right) flush();
    pending_right = right;
    std::swap(pending[pending_count++], row);
    if (pending_count == kKeyBatch) flush();
  }

  // Looks up the waiting rows in order, as if each had been looked up as it came.
  void flush() {
    using Op = ast::SetOperator;
    const size_t n = pending_count;
    pending_count = 0;
    const bool right = pending_right;
    // Rows after the first key that cannot be built change nothing: the result is that error.
    std::optional<ExecutorError>& failed = right ? right_failed : left_failed;
    const bool skip = op == Op::Union && right ? left_failed || right_failed : failed.has_value();
    if (skip) return;
    keys.clear();
    key_ends.clear();
    hashes.clear();
    size_t built = 0;
    size_t used = 0;  // the keys' bytes; `keys` may run on past them
    for (; built < n; ++built) {
      for (const SqlValue& v : pending[built]) {
        // Fixed-width values are written in place, without growing `keys` value by value.
        if (keys.size() < used + kFixedGroupKeyMax) {
          keys.resize(std::max(used + kFixedGroupKeyMax, keys.capacity()));
        }
        if (const size_t len = encode_fixed_group_key(v, keys.data() + used); len != 0) {
          used += len;
          continue;
        }
        keys.resize(used);
        Result<void, ExecutorError> r = encode_group_key(v, keys);
        used = keys.size();
        if (!r) {
          failed = std::move(r).error();
          break;
        }
      }
      if (failed) break;
      key_ends.push_back(used);
      const uint64_t h = table.hash(key_at(built));
      hashes.push_back(h);
      table.prefetch(h);
    }
    for (size_t i = 0; i < built; ++i) {
      if (right) {
        look_up_right(pending[i], key_at(i), hashes[i]);
      } else {
        look_up_left(pending[i], key_at(i), hashes[i]);
      }
    }
  }

  std::span<const uint8_t> key_at(size_t i) const {
    const size_t begin = i == 0 ? 0 : key_ends[i - 1];
    return std::span<const uint8_t>(keys).subspan(begin, key_ends[i] - begin);
  }

  void look_up_left(std::vector<SqlValue>& row, std::span<const uint8_t> key, uint64_t h) {
    bool added = false;
    const uint64_t number = table.find_or_add(key, h, added);
    if (op == ast::SetOperator::Union) {
      if (added) rows.push_back(std::move(row));
      return;
    }
    // Keys are numbered in order of entry, as the counts are.
    if (added) matches.push_back(0);
    if (all) {
      key_of.push_back(number);
      rows.push_back(std::move(row));
    } else if (added) {
      rows.push_back(std::move(row));
    }
  }

  void look_up_right(std::vector<SqlValue>& row, std::span<const uint8_t> key, uint64_t h) {
    if (op == ast::SetOperator::Union) {
      bool added = false;
      table.find_or_add(key, h, added);
      if (added) rows.push_back(std::move(row));
      return;
    }
    if (const uint64_t number = table.find(key, h); number != RowKeyTable::kNone) {
      ++matches[number];
    }
  }

  ast::SetOperator op;
  bool all;
  set_operation_keys::RowKeyTable table;
  ValueRows rows;                 // UNION: the result; otherwise the left rows kept
  std::vector<uint64_t> matches;  // per key number: right rows met (INTERSECT and EXCEPT)
  std::vector<uint64_t> key_of;   // ALL: per kept left row, its key's number
  // The first key that could not be built on each side.
  std::optional<ExecutorError> left_failed;
  std::optional<ExecutorError> right_failed;
  // The batch: rows of one side waiting, their keys back to back, where each key ends, and
  // their hashes.
  ValueRows pending;
  size_t pending_count = 0;
  bool pending_right = false;
  Bytes keys;
  std::vector<size_t> key_ends;
  std::vector<uint64_t> hashes;
};

SetOperationRows::SetOperationRows(ast::SetOperator op, bool all)
    : state_(std::make_unique<State>(op, all)) {}

SetOperationRows::~SetOperationRows() = default;
SetOperationRows::SetOperationRows(SetOperationRows&&) noexcept = default;

void SetOperationRows::add_left(std::vector<SqlValue>& row) { state_->add(row, false); }

void SetOperationRows::add_right(std::vector<SqlValue>& row) { state_->add(row, true); }

Result<ValueRows, ExecutorError> SetOperationRows::finish() {
  State& s = *state_;
  s.flush();
  using Op = ast::SetOperator;
  if (s.op == Op::Union) {
    if (s.left_failed) return unexpected(std::move(*s.left_failed));
    if (s.right_failed) return unexpected(std::move(*s.right_failed));
    return std::move(s.rows);
  }
  // The right rows' keys are built before the left rows' are walked.
  if (s.right_failed) return unexpected(std::move(*s.right_failed));
  if (s.left_failed) return unexpected(std::move(*s.left_failed));
  const bool intersect = s.op == Op::Intersect;
  ValueRows out;
  for (size_t i = 0; i < s.rows.size(); ++i) {
    bool keep = false;
    if (s.all) {
      // Each right occurrence matches one left occurrence.
      uint64_t& count = s.matches[s.key_of[i]];
      const bool matched = count > 0;
      if (matched) --count;
      keep = matched == intersect;
    } else {
      keep = (s.matches[i] > 0) == intersect;
    }
    if (keep) {
      out.push_back(std::move(s.rows[i]));
    } else {
      release(s.rows[i]);
    }
  }
  s.rows = {};
  return out;
}

Result<ValueRows, ExecutorError> execute_set_operation(ast::SetOperator op, bool all,
                                                       ValueRows left, ValueRows right) {
  SetOperationRows rows(op, all);
  for (auto& row : left) {
    rows.add_left(row);
    if (!row.empty()) release(row);
  }
  left = {};
  for (auto& row : right) {
    rows.add_right(row);
    if (!row.empty()) release(row);
  }
  right = {};
  return rows.finish();
}

}  // namespace morvel::sql
