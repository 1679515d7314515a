#include "core/kv/txn_types.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "common/random.h"

namespace morvel {

ReadSet::ReadSet() : seed_(next_hash_seed()) {}

uint64_t ReadSet::hash_of(ByteView key) const {
  return std::_Hash_bytes(key.data(), key.size(), static_cast<size_t>(seed_));
}

// A slot holds the entry index + 1 in its low half and the key's hash's high half above it, so
// a probe passes over other keys without touching their entries.
namespace {
constexpr uint64_t kIndexMask = 0xFFFFFFFFull;
uint64_t slot_tag(uint64_t hash) { return hash & ~kIndexMask; }
}  // namespace

size_t ReadSet::find_slot(ByteView key, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = slot_tag(hash);
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return i;
    if (slot_tag(slot) != tag) continue;
    const Entry& e = entries_[(slot & kIndexMask) - 1];
    if (e.length == key.size() &&
        (key.empty() || std::memcmp(arena_.data() + e.offset, key.data(), key.size()) == 0)) {
      return i;
    }
  }
}

bool ReadSet::hash_contains(ByteView key) const {
  if (entries_.empty()) return false;
  return slots_[find_slot(key, hash_of(key))] != 0;
}

bool ReadSet::in_run(ByteView key) const {
  auto it = std::lower_bound(run_.begin(), run_.end(), key, [&](const RunEntry& e, ByteView k) {
    return compare_bytes(run_key(e), k) < 0;
  });
  return it != run_.end() && bytes_equal(run_key(*it), key);
}

bool ReadSet::contains(ByteView key) const { return hash_contains(key) || in_run(key); }

bool ReadSet::insert(ByteView key) {
  // A key above the run's last extends it: a scan's keys cost a comparison and a copy. Such a
  // key is in neither part: a key goes to the hashed part only when the run already reaches
  // it, and the run only grows (the first key of a set always starts the run).
  if (run_.empty() || compare_bytes(run_key(run_.back()), key) < 0) {
    run_.push_back(RunEntry{arena_.size(), key.size()});
    arena_.insert(arena_.end(), key.begin(), key.end());
    return true;
  }
  // The key's hash and slot serve both the lookup and the insert.
  const uint64_t hash = hash_of(key);
  size_t slot = 0;
  if (!entries_.empty()) {
    slot = find_slot(key, hash);
    if (slots_[slot] != 0) return false;
  }
  if (in_run(key)) return false;
  // At most half the slots are taken, so a probe always ends at an empty slot.
  if ((entries_.size() + 1) * 2 > slots_.size()) {
    grow();
    slot = find_slot(key, hash);
  }
  // The slot keeps 32 bits of index: past 4G keys a set could not be held in memory anyway.
  if (entries_.size() >= kIndexMask) throw std::length_error("read set exceeds 2^32 keys");
  entries_.push_back(Entry{arena_.size(), key.size(), hash});
  arena_.insert(arena_.end(), key.begin(), key.end());
  slots_[slot] = slot_tag(hash) | entries_.size();
  return true;
}

void ReadSet::insert_ascending(std::span<const ByteView> keys) {
  // The arena is grown once for the batch, not by doubling under a copy of every key so far.
  size_t bytes = 0;
  for (ByteView k : keys) bytes += k.size();
  reserve_more(arena_, bytes);
  size_t inside = 0;  // keys[0, inside) are not above the run's last
  if (!run_.empty()) {
    const ByteView last = run_key(run_.back());
    inside = static_cast<size_t>(
        std::upper_bound(keys.begin(), keys.end(), last,
                         [](ByteView a, ByteView b) { return compare_bytes(a, b) < 0; }) -
        keys.begin());
  }
  if (inside * 4 < run_.size()) {
    for (size_t i = 0; i < inside; ++i) insert(keys[i]);
  } else if (inside > 0) {
    std::vector<RunEntry> merged;
    merged.reserve(run_.size() + inside);
    size_t r = 0;
    for (size_t i = 0; i < inside; ++i) {
      const ByteView key = keys[i];
      while (r < run_.size() && compare_bytes(run_key(run_[r]), key) < 0)
        merged.push_back(run_[r++]);
      if (r < run_.size() && bytes_equal(run_key(run_[r]), key)) continue;
      if (hash_contains(key)) continue;
      merged.push_back(RunEntry{arena_.size(), key.size()});
      arena_.insert(arena_.end(), key.begin(), key.end());
    }
    merged.insert(merged.end(), run_.begin() + static_cast<std::ptrdiff_t>(r), run_.end());
    run_ = std::move(merged);
  }
  // Above the run (unchanged by the merge, which only added keys below its last): appended.
  reserve_more(run_, keys.size() - inside);
  size_t above = 0;
  for (size_t i = inside; i < keys.size(); ++i) above += keys[i].size();
  // Sized once and copied into: a range insert per key costs more than the key's bytes.
  size_t at = arena_.size();
  arena_.resize(at + above);
  for (size_t i = inside; i < keys.size(); ++i) {
    run_.push_back(RunEntry{at, keys[i].size()});
    if (!keys[i].empty()) std::memcpy(arena_.data() + at, keys[i].data(), keys[i].size());
    at += keys[i].size();
  }
}

void ReadSet::grow() {
  slots_.assign(slots_.empty() ? 16 : slots_.size() * 2, 0);
  const size_t mask = slots_.size() - 1;
  for (size_t n = 0; n < entries_.size(); ++n) {
    const uint64_t hash = entries_[n].hash;
    size_t i = static_cast<size_t>(hash) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot_tag(hash) | (n + 1);
  }
}

void ReadSet::clear() {
  // Also gives the memory back: an ended transaction may have recorded a whole table.
  arena_ = {};
  run_ = {};
  entries_ = {};
  slots_ = {};
}

ReadSet make_read_set() { return ReadSet(); }

}  // namespace morvel
