// The committed map against std::map of owned bytes: random inserts, value rewrites (growing,
// shrinking, emptied), value drops, erases of one entry, of a key and of a range must leave the
// same entries with the same versions, found by every lookup and walked in the same order both
// ways and a leaf's run at a time (a range erased at once, or detached and its blocks freed
// apart). Keys mix lengths around the slot's inline room, share long
// heads and are prefixes of one another, so comparisons go through both the inline and the
// block paths; a wider key space of row-like keys fills, splits, joins and drops leaves.
#include "core/kv/committed_map.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <new>
#include <random>
#include <vector>

#include "core/tests/kv/allocation_hooks.h"

namespace morvel {
namespace {

struct ModelEntry {
  std::optional<Bytes> value;
  uint64_t version = 0;
  uint64_t born = 0;
  uint64_t absent_from = 0;
};
using MapModel = std::map<Bytes, ModelEntry, BytesLess>;

Bytes short_space_key(std::mt19937& rng) {
  // A long shared head, cut at lengths on both sides of the inline room, with a varying tail.
  static const Bytes head = to_bytes("0123456789abcdefghijklmnopqrstuvwxyz");
  const size_t len = rng() % 24;
  Bytes key(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(std::min(len, head.size())));
  if (!key.empty() && rng() % 2 == 0) key.back() = static_cast<uint8_t>(rng() % 4);
  if (rng() % 8 == 0) key.push_back(0xFF);
  return key;
}

// Row-like keys (a table byte and a big-endian number), some with a long tail, dense enough
// that thousands are present at once.
Bytes wide_space_key(std::mt19937& rng) {
  Bytes key{0x02, 0, 0, 0, 0};
  const uint32_t n = rng() % 6000;
  for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<uint8_t>(n >> shift));
  if (n % 7 == 0) {
    const Bytes tail = to_bytes("-a-tail-past-the-inline-room");
    key.insert(key.end(), tail.begin(), tail.end());
  }
  return key;
}

// The row-like key of number `n` (a table byte and a big-endian number), with a tail past the
// slot's inline room when `long_key`.
Bytes numbered_row_key(uint32_t n, bool long_key) {
  Bytes key{0x02, 0, 0, 0, 0};
  for (int shift = 24; shift >= 0; shift -= 8) key.push_back(static_cast<uint8_t>(n >> shift));
  if (long_key) {
    const Bytes tail = to_bytes("-a-tail-past-the-inline-room");
    key.insert(key.end(), tail.begin(), tail.end());
  }
  return key;
}

// The keys of [first, last) read a run at a time.
std::vector<Bytes> run_keys(CommittedMap::iterator first, CommittedMap::iterator last) {
  std::vector<Bytes> keys;
  while (first != last) {
    const auto run = first.run_to(last);
    EXPECT_FALSE(run.empty());
    if (run.empty()) break;
    for (const CommittedSlot& slot : run) keys.emplace_back(slot.key().begin(), slot.key().end());
    first.skip(run.size());
  }
  return keys;
}

void expect_same(const CommittedMap& map, const MapModel& model) {
  ASSERT_EQ(map.size(), model.size());
  auto it = map.begin();
  for (const auto& [key, e] : model) {
    ASSERT_NE(it, map.end());
    ASSERT_TRUE(bytes_equal(it.key(), key));
    EXPECT_EQ(it.entry().owned_value(), e.value);
    EXPECT_EQ(it.entry().version(), e.version);
    EXPECT_EQ(it.entry().born(), e.born);
    EXPECT_EQ(it.entry().absent_from(), e.absent_from);
    ++it;
  }
  EXPECT_EQ(it, map.end());
  // Backwards too: the tree's decrement across nodes.
  auto back = map.end();
  for (auto m = model.rbegin(); m != model.rend(); ++m) {
    --back;
    ASSERT_TRUE(bytes_equal(back.key(), m->first));
  }
  EXPECT_EQ(back, map.begin());
  // In runs, whole and to a bound inside the map.
  std::vector<Bytes> keys;
  for (const auto& [key, e] : model) keys.push_back(key);
  EXPECT_EQ(run_keys(map.begin(), map.end()), keys);
  if (!keys.empty()) {
    const size_t cut = keys.size() / 3;
    const std::vector<Bytes> head(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(run_keys(map.begin(), map.lower_bound(keys[cut])), head);
  }
}

// [first, last) removed `how`: 0 erased at once, 1 its blocks taken first, the slots detached,
// then the blocks freed, 2 detached by count into `detached` (whole leaves and loose blocks,
// freed later); the position after it.
CommittedMap::iterator remove_range(CommittedMap& map, CommittedMap::iterator first,
                                    CommittedMap::iterator last, unsigned how,
                                    DetachedBlocks& detached) {
  if (how == 0) return map.erase(first, last);
  if (how == 1) {
    std::vector<CommittedEntry*> blocks;
    for (auto it = first; it != last; ++it) blocks.push_back(&it.entry());
    const CommittedMap::iterator next = map.detach(first, last);
    CommittedMap::free_entries(blocks);
    return next;
  }
  size_t n = 0;
  for (auto it = first; it != last; ++it) ++n;
  return map.detach(first, n, detached, 0);
}

// The model's entry at `it`, or end, as the map's iterator must be.
void expect_at(const CommittedMap& map, CommittedMap::iterator got, const MapModel& model,
               MapModel::const_iterator want) {
  if (want == model.end()) {
    EXPECT_EQ(got, map.end());
  } else {
    ASSERT_NE(got, map.end());
    EXPECT_TRUE(bytes_equal(got.key(), want->first));
  }
}

// A slot compared with a probe gives the sign of the byte order for every pair of keys from a
// small alphabet (zero bytes among them, so padding cannot pass for a byte) of lengths around
// the slot's inline room.
TEST(CommittedMap, slot_probe_comparison_is_byte_order) {
  std::mt19937 rng(5);
  const uint8_t alphabet[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
  auto random_key = [&] {
    Bytes k(rng() % 20);
    for (uint8_t& c : k) c = alphabet[rng() % 5];
    return k;
  };
  CommittedMap map;
  std::vector<Bytes> keys;
  for (int i = 0; i < 400; ++i) {
    Bytes k = random_key();
    if (!map.contains(k)) {
      map.insert_before(map.lower_bound(k), k);
      keys.push_back(k);
    }
  }
  for (int i = 0; i < 4000; ++i) {
    const Bytes probe_key = rng() % 2 ? random_key() : keys[rng() % keys.size()];
    const SlotProbe probe(probe_key);
    const auto it = map.find(keys[rng() % keys.size()]);
    ASSERT_NE(it, map.end());
    const int want = compare_bytes(it.key(), probe_key);
    ASSERT_EQ(it.compare(probe), want) << to_hex(it.key()) << " " << to_hex(probe_key);
  }
}

TEST(CommittedMap, matches_an_ordered_map_under_random_changes) {
  struct Space {
    Bytes (*key)(std::mt19937&);
    int steps;
  };
  for (const Space space : {Space{short_space_key, 3000}, Space{wide_space_key, 20000}})
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      std::mt19937 rng(seed);
      CommittedMap map;
      MapModel model;
      DetachedBlocks detached;
      const auto model_key = space.key;
      for (int step = 0; step < space.steps; ++step) {
        const Bytes key = model_key(rng);
        int op = static_cast<int>(rng() % 20);
        // The wide space grows for its first half and shrinks over its second, so that leaves
        // join and drop, the first among them.
        const bool wide = space.key == wide_space_key;
        if (wide && step > space.steps / 2 && op < 9 && rng() % 2 == 0) op = 11;
        auto at = map.lower_bound(key);
        const bool present = at != map.end() && bytes_equal(at.key(), key);
        ASSERT_EQ(present, model.contains(key));
        if (op < 9) {
          // Insert or rewrite; value sizes jump around the block's room.
          const size_t size = rng() % 5 == 0 ? rng() % 400 : rng() % 40;
          const Bytes value(size, static_cast<uint8_t>(step));
          // A new key comes as a first value (no history: born at its version) or over a trace
          // given a history; a rewrite moves the version and keeps the birth.
          const auto v = static_cast<uint64_t>(step);
          ModelEntry& m = model[key];
          if (present) {
            if (rng() % 4 == 0) {
              // A history given to an entry that has a value (a new block for one without).
              map.set_history(at, v % 5, v + 3);
              m.absent_from = v % 5;
              m.born = v + 3;
              ASSERT_EQ(map.find(key).entry().owned_value(), m.value);
            }
            // A birth that no longer matters may become 0 instead of being kept.
            const bool birth_matters = rng() % 3 != 0;
            map.set_value(map.find(key), value, v, birth_matters);
            if (!birth_matters) {
              const uint64_t born = map.find(key).entry().born();
              ASSERT_TRUE(born == m.born || born == 0) << born;
              m.born = born;
            }
          } else if (rng() % 2 == 0) {
            map.insert_before(at, key, ByteView(value)).entry().set_version(v);
            m.born = v;
          } else {
            auto it = map.insert_before(at, key);
            map.set_history(it, v % 3, v + 7);
            map.set_value(it, value, v);
            m.absent_from = v % 3;
            m.born = v + 7;
          }
          m.value = value;
          m.version = v;
        } else if (op < 11) {
          if (!present) continue;
          map.clear_value(at);
          model[key].value.reset();
        } else if (op < 13) {
          if (!present) continue;
          CommittedMap::iterator next;
          if (rng() % 2 == 0) {
            next = map.erase(at);
          } else {
            CommittedEntry* block = &at.entry();
            next = map.detach(at);
            CommittedMap::free_entries(std::span<CommittedEntry* const>(&block, 1));
          }
          auto want = model.erase(model.find(key));
          expect_at(map, next, model, want);
        } else if (op < 14) {
          EXPECT_EQ(map.erase(key), present ? 1u : 0u);
          model.erase(key);
        } else if (op < 15) {
          // Erase [key, other) in one call.
          Bytes other = model_key(rng);
          if (wide) {
            // A short span: up to a few hundred numbers on.
            other = key;
            other.resize(9);
            uint32_t n = load_be<uint32_t>(other.data() + 5) + rng() % 300;
            for (int i = 8; i >= 5; --i, n >>= 8)
              other[static_cast<size_t>(i)] = static_cast<uint8_t>(n);
          }
          if (compare_bytes(other, key) < 0) continue;
          auto first = map.lower_bound(key), last = map.lower_bound(other);
          const unsigned how = rng() % 3;
          const CommittedMap::iterator next = remove_range(map, first, last, how, detached);
          if (how == 2 && rng() % 4 == 0) CommittedMap::free_detached(detached);
          auto want = model.erase(model.lower_bound(key), model.lower_bound(other));
          expect_at(map, next, model, want);
        } else {
          expect_at(map, map.find(key), model, model.find(key));
          expect_at(map, map.lower_bound(key), model, model.lower_bound(key));
          expect_at(map, map.upper_bound(key), model, model.upper_bound(key));
          EXPECT_EQ(map.contains(key), model.contains(key));
        }
        if (step % 500 == 0) expect_same(map, model);
        if (::testing::Test::HasFatalFailure()) return;
      }
      expect_same(map, model);
      CommittedMap::free_detached(detached);
      map.clear();
      EXPECT_TRUE(map.empty());
    }
}

// A run of new keys sharing a lower bound, inserted at once, leaves the map as inserting them
// one by one does: runs of 1 to 300 keys at the map's start and end, inside leaves, at a
// leaf's start below and above its fence (erases leave fences below the first keys), long keys
// among them, into an empty map and one that grows and shrinks around them.
TEST(CommittedMap, a_run_inserted_at_once_equals_its_keys_inserted_one_by_one) {
  const auto row_key = [](uint32_t n) {
    Bytes key{0x02, 0, 0, 0, 0};
    append_be<uint32_t>(key, n);
    if (n % 7 == 0) {
      const Bytes tail = to_bytes("-a-tail-past-the-inline-room");
      key.insert(key.end(), tail.begin(), tail.end());
    }
    return key;
  };
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    CommittedMap map;
    MapModel model;
    for (int step = 0; step < 400; ++step) {
      const int op = static_cast<int>(rng() % 4);
      const uint32_t from = rng() % 9000;
      if (op == 0) {
        // Erases of a span, so that leaves lose their first keys and join.
        const Bytes a = row_key(from), b = row_key(from + 1 + rng() % 200);
        map.erase(map.lower_bound(a), map.lower_bound(b));
        model.erase(model.lower_bound(a), model.lower_bound(b));
        continue;
      }
      // The absent keys from `from` on, every `stride`-th number, up to the next present key.
      const uint32_t stride = 1 + rng() % 3;
      const size_t want = rng() % 3 == 0 ? 1 + rng() % 300 : 1 + rng() % 8;
      const Bytes first_key = row_key(from);
      const auto at = map.lower_bound(first_key);
      if (at != map.end() && bytes_equal(at.key(), first_key)) continue;
      std::vector<Bytes> keys;
      for (uint32_t n = from; keys.size() < want; n += stride) {
        Bytes key = row_key(n);
        if (at != map.end() && compare_bytes(key, at.key()) >= 0) break;
        keys.push_back(std::move(key));
      }
      std::vector<Bytes> values;
      std::vector<CommittedMap::RunEntry> run;
      for (size_t i = 0; i < keys.size(); ++i) values.emplace_back(rng() % 60, uint8_t(step));
      for (size_t i = 0; i < keys.size(); ++i) run.push_back({keys[i], values[i]});
      const auto placed = map.insert_run_before(at, run);
      auto it = placed;
      for (size_t i = 0; i < keys.size(); ++i, ++it) {
        ASSERT_TRUE(bytes_equal(it.key(), keys[i]));
        it.entry().set_version(static_cast<uint64_t>(step));
        model[keys[i]] =
            ModelEntry{values[i], static_cast<uint64_t>(step), static_cast<uint64_t>(step)};
      }
      // Left where the run's lower bound now is.
      expect_at(map, it, model, model.upper_bound(keys.back()));
      if (step % 50 == 0) expect_same(map, model);
      if (::testing::Test::HasFatalFailure()) return;
    }
    expect_same(map, model);
  }
}

// The entry count of each leaf, in key order.
std::vector<size_t> committed_leaf_sizes(const CommittedMap& map) {
  std::vector<size_t> sizes;
  for (auto it = map.begin(); it != map.end();) {
    const auto run = it.run_to(map.end());
    sizes.push_back(run.size());
    it.skip(run.size());
  }
  return sizes;
}

// Entries detached a sorted stretch at a time (detach_ascending) leave the map as detaching each
// one after a search does: the same entries, the same blocks handed back, and leaves that no
// sparse neighbour could join. Stretches come dense (whole leaves, the first and last among
// them), every other key, a few keys far apart and a single key; in a random order of
// stretches, some reaching below the one before, over maps with long keys (fences with blocks)
// that earlier stretches left sparse.
TEST(CommittedMap, entries_detached_a_sorted_stretch_at_a_time_match_one_by_one) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 rng(seed);
    CommittedMap map, twin;
    MapModel model;
    const uint32_t keys = 50 + rng() % 6000;
    // Appended (full leaves), or inserted in a random order (leaves split part full), and in
    // some rounds thinned one erase at a time, so leaves of every fill meet the stretches.
    std::vector<uint32_t> order(keys);
    for (uint32_t n = 0; n < keys; ++n) order[n] = n;
    if (seed % 2 == 0) std::shuffle(order.begin(), order.end(), rng);
    for (uint32_t n : order) {
      const Bytes key = numbered_row_key(n, n % 5 == rng() % 5);
      const Bytes value(rng() % 30, static_cast<uint8_t>(n));
      map.insert_before(map.lower_bound(key), key, ByteView(value)).entry().set_version(n);
      twin.insert_before(twin.lower_bound(key), key, ByteView(value)).entry().set_version(n);
      model[key] = ModelEntry{value, n, n};
    }
    if (seed % 3 != 0) {
      const uint32_t keep = 1 + rng() % 4;  // of every four
      std::vector<Bytes> thinned;
      for (const auto& [key, e] : model) {
        if (rng() % 4 >= keep) thinned.push_back(key);
      }
      for (const Bytes& key : thinned) {
        for (CommittedMap* m : {&map, &twin}) {
          const auto it = m->find(key);
          CommittedEntry* e = &it.entry();
          m->detach(it);
          CommittedMap::free_entries(std::span<CommittedEntry* const>(&e, 1));
        }
        model.erase(key);
      }
      ASSERT_EQ(committed_leaf_sizes(map), committed_leaf_sizes(twin));
    }
    for (int round = 0; round < 8 && !model.empty(); ++round) {
      // A stretch of present keys from a random place: every key, every other, or far apart.
      std::vector<Bytes> present;
      for (const auto& [key, e] : model) present.push_back(key);
      const int shape = static_cast<int>(rng() % 4);
      const size_t from = rng() % present.size();
      const size_t stride = shape == 0 ? 1 : shape == 1 ? 2 : 1 + rng() % 200;
      const size_t want = shape == 3 ? 1 : 1 + rng() % 1500;
      std::vector<Bytes> doomed;
      for (size_t i = from; i < present.size() && doomed.size() < want; i += stride)
        doomed.push_back(present[i]);
      std::vector<CommittedSlot> slots;
      for (const Bytes& key : doomed) slots.push_back(map.find(key).slot_now());
      std::vector<CommittedEntry*> handed;
      map.detach_ascending(
          slots.size(), [&](size_t i) -> const CommittedSlot& { return slots[i]; },
          [&](const CommittedSlot& slot) {
            ASSERT_TRUE(bytes_equal(slot.key(), doomed[handed.size()]));
            handed.push_back(slot.entry);
          });
      ASSERT_EQ(handed.size(), doomed.size()) << "seed " << seed << " round " << round;
      for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(handed[i], slots[i].entry);
      CommittedMap::free_entries(handed);
      std::vector<CommittedEntry*> blocks;
      for (const Bytes& key : doomed) {
        const auto it = twin.find(key);
        blocks.push_back(&it.entry());
        twin.detach(it);
        model.erase(key);
      }
      CommittedMap::free_entries(blocks);
      expect_same(map, model);
      EXPECT_EQ(committed_leaf_sizes(map), committed_leaf_sizes(twin))
          << "seed " << seed << " round " << round;
      if (::testing::Test::HasFailure()) return;
    }
    expect_same(twin, model);
  }
}

// A sparse leaf that one erase at a time joins to its left neighbour part way through its
// erases, and that would fit its right one only once they were all done: detach_ascending
// leaves the leaves [64 20 20 40 64 64] as detaching each key does, with the same number of
// leaves (and so the same bytes held).
TEST(CommittedMap, stretch_detached_from_a_sparse_leaf_joins_the_neighbour_one_by_one_joins) {
  // (leaf, how many of its first keys) detached in one stretch.
  const std::vector<std::vector<std::pair<size_t, size_t>>> cases = {{{2, 14}}, {{2, 14}, {3, 30}}};
  for (const auto& stretch : cases) {
    CommittedMap map, twin;
    std::vector<std::vector<Bytes>> leaves(6);
    for (uint32_t n = 0; n < 64 * 6; ++n) {
      const Bytes key = numbered_row_key(n, false);
      leaves[n / 64].push_back(key);
      map.insert_before(map.end(), key, ByteView()).entry().set_version(n);
      twin.insert_before(twin.end(), key, ByteView()).entry().set_version(n);
    }
    ASSERT_EQ(committed_leaf_sizes(map), std::vector<size_t>(6, 64));
    const auto detach_each = [](CommittedMap& m, const std::vector<Bytes>& keys) {
      std::vector<CommittedEntry*> blocks;
      for (const Bytes& key : keys) {
        const auto it = m.find(key);
        blocks.push_back(&it.entry());
        m.detach(it);
      }
      CommittedMap::free_entries(blocks);
    };
    const size_t kept[3] = {20, 20, 40};
    for (size_t l = 1; l <= 3; ++l) {
      const std::vector<Bytes> tail(leaves[l].begin() + kept[l - 1], leaves[l].end());
      leaves[l].resize(kept[l - 1]);
      detach_each(map, tail);
      detach_each(twin, tail);
    }
    ASSERT_EQ(committed_leaf_sizes(map), (std::vector<size_t>{64, 20, 20, 40, 64, 64}));
    std::vector<Bytes> doomed;
    for (const auto& [l, k] : stretch)
      doomed.insert(doomed.end(), leaves[l].begin(), leaves[l].begin() + k);
    std::vector<CommittedSlot> slots;
    for (const Bytes& key : doomed) slots.push_back(map.find(key).slot_now());
    std::vector<CommittedEntry*> handed;
    map.detach_ascending(
        slots.size(), [&](size_t i) -> const CommittedSlot& { return slots[i]; },
        [&](const CommittedSlot& slot) { handed.push_back(slot.entry); });
    CommittedMap::free_entries(handed);
    detach_each(twin, doomed);
    EXPECT_EQ(handed.size(), doomed.size());
    EXPECT_EQ(committed_leaf_sizes(map), committed_leaf_sizes(twin)) << stretch.size();
    EXPECT_EQ(map.held_overhead(), twin.held_overhead());
  }
}

// Inserts made after mark_inserts (single keys and runs, long keys among them, splitting
// leaves and filling new ones) are taken back by undo_inserts at each insert's first key,
// highest first: the entries, the leaves and the bytes held are as before the inserts.
TEST(CommittedMap, inserts_taken_back_leave_the_leaves_as_they_were) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    CommittedMap map;
    MapModel model;
    // A shape of any fill: inserts, then erases of spans.
    for (int step = 0; step < 3000; ++step) {
      const Bytes key = numbered_row_key(rng() % 20000, rng() % 5 == 0);
      const auto at = map.lower_bound(key);
      if (at != map.end() && bytes_equal(at.key(), key)) continue;
      map.insert_before(at, key, Bytes(rng() % 40, 'v')).entry().set_version(1);
      model[key] = ModelEntry{Bytes(), 1, 1};
    }
    for (int step = 0; step < 20; ++step) {
      const uint32_t from = rng() % 20000;
      const Bytes a = numbered_row_key(from, false),
                  b = numbered_row_key(from + rng() % 600, false);
      map.erase(map.lower_bound(a), map.lower_bound(b));
      model.erase(model.lower_bound(a), model.lower_bound(b));
    }
    for (auto& [key, entry] : model) entry.value = map.find(key).entry().owned_value();
    const size_t leaves = map.leaf_count();
    const uint64_t overhead = map.held_overhead();

    map.mark_inserts();
    std::vector<Bytes> firsts;
    for (int step = 0; step < 60; ++step) {
      const uint32_t from = rng() % 20000;
      const Bytes first = numbered_row_key(from, rng() % 4 == 0);
      const auto at = map.lower_bound(first);
      if (at != map.end() && bytes_equal(at.key(), first)) continue;
      std::vector<Bytes> keys{first};
      const size_t want = rng() % 2 == 0 ? 1 : 1 + rng() % 200;
      for (uint32_t n = from + 1; keys.size() < want; ++n) {
        Bytes key = numbered_row_key(n, n % 5 == 0);
        if (at != map.end() && compare_bytes(key, at.key()) >= 0) break;
        keys.push_back(std::move(key));
      }
      const Bytes value(rng() % 40, 'n');
      std::vector<CommittedMap::RunEntry> run;
      for (const Bytes& key : keys) run.push_back({key, value});
      auto it =
          keys.size() == 1 ? map.insert_before(at, first, value) : map.insert_run_before(at, run);
      for (size_t i = 0; i < keys.size(); ++i, ++it) it.entry().set_version(2);
      firsts.push_back(first);
    }
    std::sort(firsts.begin(), firsts.end(), BytesLess());
    for (auto k = firsts.rbegin(); k != firsts.rend(); ++k) map.undo_inserts(*k, 2);
    EXPECT_EQ(map.leaf_count(), leaves);
    EXPECT_EQ(map.held_overhead(), overhead);
    expect_same(map, model);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(CommittedMap, rewriting_a_value_keeps_versions_and_the_key_readable) {
  // A long key whose block is replaced when its value outgrows the room, then shrinks, then is
  // dropped: the key stays in order and its versions stay.
  CommittedMap map;
  const Bytes long_key = to_bytes("a-key-longer-than-the-inline-room");
  auto it = map.insert_before(map.end(), long_key);
  it.entry().set_version(3);
  map.set_history(it, 1, 2);
  for (size_t size : {0, 5, 5000, 4990, 3, 0}) {
    map.set_value(it, Bytes(size, 'v'));
    it = map.find(long_key);
    ASSERT_NE(it, map.end());
    EXPECT_EQ(it.entry().value().size(), size);
    EXPECT_TRUE(it.entry().has_value());
    EXPECT_EQ(it.entry().version(), 3u);
    EXPECT_EQ(it.entry().absent_from(), 1u);
    EXPECT_EQ(it.entry().born(), 2u);
    EXPECT_TRUE(bytes_equal(it.key(), long_key));
  }
  map.clear_value(it);
  EXPECT_FALSE(map.find(long_key).entry().has_value());
  EXPECT_EQ(map.find(long_key).entry().version(), 3u);
}

// Erasing whole leaves, the first among them, through a range erase, a detach or single erases,
// allocates nothing and leaves the map as the model. Two and three leaves: the fence tree's
// root holds two or three fences, so a fence re-inserted after the first leaf's drop would need
// a new node. Long keys give the fences blocks of their own.
TEST(CommittedMap, dropping_leaves_allocates_nothing) {
  struct Case {
    uint32_t keys;
    uint32_t first, last;  // the erased numbers
    bool long_keys;
    int how;  // 0 range erase, 1 detach, 2 one key at a time, 3 detach into DetachedBlocks
  };
  const Case cases[] = {
      {65, 0, 64, false, 0},
      {65, 0, 64, true, 0},
      {65, 0, 64, false, 1},
      {130, 0, 64, true, 1},
      {130, 0, 129, false, 0},
      {130, 64, 128, true, 0},
      {130, 0, 130, false, 2},
      {130, 0, 64, true, 2},
      {192, 10, 150, false, 0},
      {65, 0, 64, true, 3},
      {130, 0, 130, true, 3},
      {192, 10, 150, true, 3},
      {192, 64, 128, false, 3},
      // 4: the same with no room in DetachedBlocks and its first allocation failing: what
      // finds no room is freed at once, the map still ends as the model.
      {130, 0, 130, true, 4},
      {192, 10, 150, false, 4},
  };
  const auto key_of = numbered_row_key;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.keys << " keys, erase [" << c.first << ", " << c.last
                                      << ") long " << c.long_keys << " how " << c.how);
    CommittedMap map;
    MapModel model;
    for (uint32_t n = 0; n < c.keys; ++n) {
      const Bytes key = key_of(n, c.long_keys);
      map.insert_before(map.end(), key, ByteView(key));
      model[key].value = key;
    }
    const Bytes from = key_of(c.first, c.long_keys);
    const Bytes to = key_of(c.last, c.long_keys);
    std::vector<Bytes> erased;
    for (uint32_t n = c.first; n < c.last; ++n) erased.push_back(key_of(n, c.long_keys));
    std::vector<CommittedEntry*> blocks;
    if (c.how == 1) {
      for (auto it = map.lower_bound(from); it != map.lower_bound(to); ++it)
        blocks.push_back(&it.entry());
    }
    // Room for every block and leaf: the detach then takes none.
    DetachedBlocks detached;
    if (c.how == 3) {
      detached.entries.reserve(2 * c.keys);
      detached.leaves.reserve(c.keys);
    }
    // Dropping a leaf must take no memory, or a commit's erase could fail halfway.
    const long before = kvtest::thread_allocations();
    if (c.how == 0) {
      map.erase(map.lower_bound(from), map.lower_bound(to));
    } else if (c.how == 1) {
      map.detach(map.lower_bound(from), map.lower_bound(to));
    } else if (c.how == 2) {
      for (const Bytes& key : erased) map.erase(map.find(key));
    } else if (c.how == 3) {
      map.detach(map.lower_bound(from), erased.size(), detached, 0);
    } else {
      kvtest::fail_allocation_in(0);
      map.detach(map.lower_bound(from), erased.size(), detached, 0);
      EXPECT_LT(kvtest::allocations_before_failure(), 0) << "the failure was met";
      kvtest::fail_allocation_in(-1);
    }
    const long taken = c.how == 4 ? 0 : kvtest::thread_allocations() - before;
    CommittedMap::free_entries(blocks);
    if (c.how == 3) {
      // Ascending inserts fill leaves of 64: [64i, 64i + 63]. Those inside the range go whole
      // with their slots; with the loose blocks they hold every erased entry, and the blocks
      // of the dropped fences (all but the last leaf's when the map empties).
      size_t whole = 0;
      for (uint32_t at = 0; at < c.keys; at += 64) {
        whole += c.first <= at && std::min(at + 64, c.keys) <= c.last ? 1 : 0;
      }
      EXPECT_EQ(detached.leaves.size(), whole);
      const size_t fences = c.long_keys ? whole - (model.size() == erased.size() ? 1 : 0) : 0;
      EXPECT_EQ(detached.held, erased.size() + fences);
      size_t in_leaves = 0;
      for (const CommittedLeaf* leaf : detached.leaves) in_leaves += leaf->count;
      EXPECT_EQ(in_leaves + detached.entries.size(), detached.held);
    }
    CommittedMap::free_detached(detached);
    model.erase(model.lower_bound(from), model.lower_bound(to));
    EXPECT_EQ(taken, 0);
    expect_same(map, model);
  }
}

// Removing a range leaves neither of its ends in a sparse leaf that could join a neighbour: the
// leaf keeping the slots before the range is settled as well as the one keeping those after it,
// so that range deletes cannot leave a row of near-empty leaves. Ascending maps (full leaves),
// random ranges erased or detached one after another, against the model.
TEST(CommittedMap, removing_a_range_settles_both_ends) {
  constexpr uint32_t kCap = CommittedLeaf::kCapacity;
  const auto key_of = [](uint32_t n) { return numbered_row_key(n, false); };
  // The leaf sizes in order, and the index of the leaf holding each key.
  auto leaves = [](const CommittedMap& map, std::map<Bytes, size_t, BytesLess>& leaf_of) {
    std::vector<size_t> sizes;
    for (auto it = map.begin(); it != map.end();) {
      const auto run = it.run_to(map.end());
      for (const CommittedSlot& slot : run)
        leaf_of[Bytes(slot.key().begin(), slot.key().end())] = sizes.size();
      sizes.push_back(run.size());
      it.skip(run.size());
    }
    return sizes;
  };
  for (uint32_t seed = 1; seed <= 330; ++seed) {
    std::mt19937 rng(seed);
    CommittedMap map;
    DetachedBlocks detached;
    MapModel model;
    const uint32_t keys = 200 + rng() % 2000;
    for (uint32_t n = 0; n < keys; ++n) {
      map.insert_before(map.end(), key_of(n));
      model[key_of(n)];
    }
    for (int op = 0; op < 12 && !model.empty(); ++op) {
      const uint32_t from = rng() % keys;
      const uint32_t to = from + 1 + rng() % 300;
      // Which ends of the range lie inside a leaf, sharing it with a key kept.
      std::map<Bytes, size_t, BytesLess> before;
      leaves(map, before);
      const auto lo = model.lower_bound(key_of(from));
      const auto hi = model.lower_bound(key_of(to));
      if (lo == hi) continue;
      const bool head_inside =
          lo != model.begin() && before[std::prev(lo)->first] == before[lo->first];
      const bool tail_inside =
          hi != model.end() && before[hi->first] == before[std::prev(hi)->first];
      auto first = map.lower_bound(key_of(from)), last = map.lower_bound(key_of(to));
      const CommittedMap::iterator next = remove_range(map, first, last, rng() % 3, detached);
      const auto want = model.erase(lo, hi);
      expect_at(map, next, model, want);
      // The leaves that kept slots beside the range.
      std::map<Bytes, size_t, BytesLess> leaf_of;
      const std::vector<size_t> sizes = leaves(map, leaf_of);
      std::vector<size_t> ends;
      if (tail_inside) ends.push_back(leaf_of[want->first]);
      if (head_inside) ends.push_back(leaf_of[std::prev(want)->first]);
      for (size_t leaf : ends) {
        if (sizes[leaf] >= kCap / 4) continue;
        for (size_t other : {leaf - 1, leaf + 1}) {
          if (other >= sizes.size()) continue;
          EXPECT_GT(sizes[leaf] + sizes[other], kCap * 3 / 4)
              << "seed " << seed << " op " << op << ": leaf " << leaf << " of " << sizes[leaf]
              << " beside " << sizes[other] << " from " << from << " to " << to << " h "
              << head_inside << " t " << tail_inside << " sizes "
              << ::testing::PrintToString(sizes);
        }
      }
      if (::testing::Test::HasFailure()) {
        CommittedMap::free_detached(detached);
        return;
      }
    }
    expect_same(map, model);
    CommittedMap::free_detached(detached);
  }
}

// Bytes the allocator has handed out and not had back, headers and rounding included.
size_t allocated_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// What the map charges beyond its keys and values is at least what it holds beyond them, as the
// allocator counts it, whatever erases leave of its leaves: single erases at random, of every
// other key, of three in four, from either end, ranges, values rewritten smaller and larger in
// place, long keys giving fences blocks of their own. Also not far above it (twice), or limits
// would refuse what fits.
TEST(CommittedMap, held_overhead_covers_what_the_allocator_holds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps no glibc counts";
#endif
  constexpr uint32_t kKeys = 20000;
  const auto key_of = numbered_row_key;
  struct Case {
    const char* name;
    bool long_keys;
    bool shuffled_inserts;
    // Whether key n (of its order among the keys) is erased, given a random draw.
    int pattern;  // 0 none, 1 every other, 2 three in four at random, 3 all but every 64th,
                  // 4 ranges of 100 every 130, 5 the first nine tenths, 6 values rewritten
  };
  const Case cases[] = {
      {"ascending, none erased", false, false, 0},
      {"shuffled, none erased", false, true, 0},
      {"every other", false, false, 1},
      {"three in four at random", false, true, 2},
      {"three in four, long keys", true, false, 2},
      {"all but every 64th", false, false, 3},
      {"all but every 64th, long keys", true, true, 3},
      {"ranges", false, false, 4},
      {"the first nine tenths", true, false, 5},
      {"values rewritten", false, true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    std::vector<uint32_t> order(kKeys);
    for (uint32_t n = 0; n < kKeys; ++n) order[n] = n;
    if (c.shuffled_inserts) std::shuffle(order.begin(), order.end(), rng);
    std::vector<uint8_t> erased(kKeys, 0);
    for (uint32_t n = 0; n < kKeys; ++n) {
      switch (c.pattern) {
        case 1:
          erased[n] = n % 2;
          break;
        case 2:
          erased[n] = rng() % 4 != 0;
          break;
        case 3:
          erased[n] = n % 64 != 0;
          break;
        case 4:
          erased[n] = n % 130 < 100;
          break;
        case 5:
          erased[n] = n < kKeys * 9 / 10;
          break;
        default:
          break;
      }
    }
    Bytes value(200, 'v');
    uint64_t data = 0;
    const size_t before = allocated_bytes();
    {
      CommittedMap map;
      for (uint32_t n : order) {
        const Bytes key = key_of(n, c.long_keys);
        const ByteView v(value.data(), n % 97);
        map.insert_before(map.lower_bound(key), key, v);
      }
      if (c.pattern == 4) {
        for (uint32_t from = 0; from < kKeys; from += 130) {
          map.erase(map.lower_bound(key_of(from, c.long_keys)),
                    map.lower_bound(key_of(from + 100, c.long_keys)));
        }
      } else {
        for (uint32_t n : order) {
          if (erased[n]) map.erase(map.find(key_of(n, c.long_keys)));
        }
      }
      if (c.pattern == 6) {
        uint32_t n = 0;
        for (auto it = map.begin(); it != map.end(); ++it, ++n) {
          const size_t size = it.entry().value().size();
          map.set_value(
              it, ByteView(value.data(), n % 3 == 0 ? size / 2 : std::min<size_t>(200, size + 9)));
        }
      }
      for (auto it = map.begin(); it != map.end(); ++it) {
        data += it.key().size() + it.entry().value().size();
      }
      const size_t held = allocated_bytes() - before;
      ASSERT_GE(held, data);
      const uint64_t real = held - data;
      EXPECT_GE(map.held_overhead(), real)
          << map.size() << " entries in " << map.leaf_count() << " leaves";
      EXPECT_LE(map.held_overhead(), real * 2 + 4096)
          << map.size() << " entries in " << map.leaf_count() << " leaves";
    }
  }
}

// A value large enough for the allocator to map it in whole pages: a rewrite that fits its block
// stays in place, and the charge covers the pages' rounding, whatever sizes the values take.
TEST(CommittedMap, large_values_are_rewritten_in_place_and_charged_as_held) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps no glibc counts";
#endif
  const size_t large = CommittedMap::kLargeValue;
  const Bytes value(large + 40000, 'v');
  const size_t before = allocated_bytes();
  {
    CommittedMap map;
    for (uint32_t n = 0; n < 40; ++n) {
      const Bytes key = numbered_row_key(n, n % 2 == 0);
      map.insert_before(map.lower_bound(key), key, ByteView(value.data(), large + 16 + n * 997));
    }
    auto expect_charged = [&](const char* after) {
      SCOPED_TRACE(after);
      uint64_t data = 0;
      for (auto it = map.begin(); it != map.end(); ++it) {
        data += it.key().size() + it.entry().value().size();
      }
      const size_t held = allocated_bytes() - before;
      ASSERT_GE(held, data);
      EXPECT_GE(map.held_overhead(), held - data);
    };
    expect_charged("inserts");
    // The same size, and a little smaller.
    for (const int change : {0, -16}) {
      uint32_t n = 0;
      for (auto it = map.begin(); it != map.end(); ++it, ++n) {
        const CommittedEntry* block = &it.entry();
        const size_t next = it.entry().value().size() + change;
        map.set_value(it, ByteView(value.data(), next));
        EXPECT_EQ(&it.entry(), block) << n << " resized by " << change;
        EXPECT_EQ(it.entry().value().size(), next);
      }
    }
    expect_charged("rewrites in place");
    uint32_t n = 0;
    for (auto it = map.begin(); it != map.end(); ++it, ++n) {
      map.set_value(it, ByteView(value.data(), n % 2 == 0 ? large - 1 : large + 30000));
    }
    expect_charged("rewrites to other sizes");
    for (auto it = map.begin(); it != map.end();) it = n++ % 3 == 0 ? map.erase(it) : std::next(it);
    expect_charged("erases");
  }
}

}  // namespace
}  // namespace morvel
