#include "sql/executor/query/set_operation.h"

#include <cstring>
#include <span>

#include "sql/executor/query/aggregate/key_hash.h"
#include "sql/executor/query/group_key.h"

namespace morvel::sql {
namespace {

// Row keys, each distinct one held once: open addressing over their hashes (row keys are user
// data, so each table draws its own seed), the key bytes back to back in one buffer, and a
// counter beside each key. Keys are encoded into a reused buffer and copied in only when new.
class RowKeyTable {
 public:
  // Starts small: inputs with many duplicates would otherwise pay for slots never used.
  RowKeyTable() { slots_.assign(1024, Slot{}); }

  // The counter of `key`, entered with 0 when new (`added` then says so).
  uint64_t& find_or_add(std::span<const uint8_t> key, bool& added) {
    const uint64_t h = hash_key_bytes(seed_, key.data(), key.size());
    size_t at = find_hashed(key, h);
    added = slots_[at].offset == kFree;
    if (added) {
      if ((keys_ + 1) * 2 > slots_.size()) {
        grow();
        at = find_hashed(key, h);
      }
      slots_[at] = Slot{h, bytes_.size(), key.size(), 0};
      bytes_.insert(bytes_.end(), key.begin(), key.end());
      ++keys_;
    }
    return slots_[at].count;
  }

  // The counter of `key`, or null when it was never entered.
  uint64_t* find(std::span<const uint8_t> key) {
    Slot& slot = slots_[find_hashed(key, hash_key_bytes(seed_, key.data(), key.size()))];
    return slot.offset == kFree ? nullptr : &slot.count;
  }

 private:
  static constexpr uint64_t kFree = UINT64_MAX;
  struct Slot {
    uint64_t hash = 0;
    uint64_t offset = kFree;  // of the key in bytes_
    uint64_t length = 0;
    uint64_t count = 0;
  };

  // The slot holding `key`, or the free slot where it would go.
  size_t find_hashed(std::span<const uint8_t> key, uint64_t h) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.offset == kFree) return i;
      // A row of no values has the empty key, whose bytes may have no address.
      if (s.hash == h && s.length == key.size() &&
          (key.empty() || std::memcmp(bytes_.data() + s.offset, key.data(), key.size()) == 0)) {
        return i;
      }
    }
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.offset == kFree) continue;
      size_t i = s.hash & mask;
      while (slots_[i].offset != kFree) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  uint64_t seed_ = random_u64();
  std::vector<Slot> slots_;
  size_t keys_ = 0;
  Bytes bytes_;
};

// Encodes the row key of `row` into `key` (reused across rows).
Result<void, ExecutorError> encode_into(const std::vector<SqlValue>& row, Bytes& key) {
  key.clear();
  for (const SqlValue& v : row) MORVEL_TRY_VOID(encode_group_key(v, key));
  return {};
}

// A dropped row's values go at once, not with the input list.
void release(std::vector<SqlValue>& row) { std::vector<SqlValue>().swap(row); }

}  // namespace

Result<ValueRows, ExecutorError> execute_set_operation(ast::SetOperator op, bool all,
                                                       ValueRows left, ValueRows right) {
  using Op = ast::SetOperator;
  ValueRows out;
  if (op == Op::Union && all) {
    out = std::move(left);
    out.reserve(out.size() + right.size());
    for (auto& row : right) out.push_back(std::move(row));
    return out;
  }
  Bytes key;
  bool added = false;
  if (op == Op::Union) {
    RowKeyTable seen;
    for (ValueRows* side : {&left, &right}) {
      for (auto& row : *side) {
        MORVEL_TRY_VOID(encode_into(row, key));
        seen.find_or_add(key, added);
        if (added) {
          out.push_back(std::move(row));
        } else {
          release(row);
        }
      }
    }
    return out;
  }
  // The right rows' keys, counted; right rows are not kept.
  RowKeyTable table;
  for (auto& row : right) {
    MORVEL_TRY_VOID(encode_into(row, key));
    ++table.find_or_add(key, added);
    release(row);
  }
  for (auto& row : left) {
    MORVEL_TRY_VOID(encode_into(row, key));
    bool keep = false;
    if (all) {
      // Each right occurrence matches one left occurrence.
      uint64_t* count = table.find(key);
      const bool matched = count != nullptr && *count > 0;
      if (matched) --*count;
      keep = matched == (op == Op::Intersect);
    } else if (op == Op::Intersect) {
      // A right key kept once: its counter is spent by the first left occurrence.
      uint64_t* count = table.find(key);
      keep = count != nullptr && *count > 0;
      if (keep) *count = 0;
    } else {
      // EXCEPT: a key already in the table (a right row's, or a kept left row's) is dropped.
      table.find_or_add(key, added);
      keep = added;
    }
    if (keep) {
      out.push_back(std::move(row));
    } else {
      release(row);
    }
  }
  return out;
}

}  // namespace morvel::sql
