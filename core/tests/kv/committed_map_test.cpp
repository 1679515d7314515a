// The committed map against std::map of owned bytes: random inserts, value rewrites (growing,
// shrinking, emptied), value drops, erases of one entry, of a key and of a range must leave the
// same entries with the same versions, found by every lookup and walked in the same order both
// ways (a range erased at once, or detached and its blocks freed apart). Keys mix lengths around
// the slot's inline room, share long heads and are prefixes of one another, so comparisons go
// through both the inline and the block paths.
#include "core/kv/committed_map.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>
#include <vector>

namespace morvel {
namespace {

struct ModelEntry {
  std::optional<Bytes> value;
  uint64_t version = 0;
  uint64_t born = 0;
};
using MapModel = std::map<Bytes, ModelEntry, BytesLess>;

Bytes model_key(std::mt19937& rng) {
  // A long shared head, cut at lengths on both sides of the inline room, with a varying tail.
  static const Bytes head = to_bytes("0123456789abcdefghijklmnopqrstuvwxyz");
  const size_t len = rng() % 24;
  Bytes key(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(std::min(len, head.size())));
  if (!key.empty() && rng() % 2 == 0) key.back() = static_cast<uint8_t>(rng() % 4);
  if (rng() % 8 == 0) key.push_back(0xFF);
  return key;
}

void expect_same(const CommittedMap& map, const MapModel& model) {
  ASSERT_EQ(map.size(), model.size());
  auto it = map.begin();
  for (const auto& [key, e] : model) {
    ASSERT_NE(it, map.end());
    ASSERT_TRUE(bytes_equal(it.key(), key));
    EXPECT_EQ(it.entry().owned_value(), e.value);
    EXPECT_EQ(it.entry().version, e.version);
    EXPECT_EQ(it.entry().born, e.born);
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
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    CommittedMap map;
    MapModel model;
    for (int step = 0; step < 3000; ++step) {
      const Bytes key = model_key(rng);
      const int op = static_cast<int>(rng() % 20);
      auto at = map.lower_bound(key);
      const bool present = at != map.end() && bytes_equal(at.key(), key);
      ASSERT_EQ(present, model.contains(key));
      if (op < 9) {
        // Insert or rewrite; value sizes jump around the block's room.
        const size_t size = rng() % 5 == 0 ? rng() % 400 : rng() % 40;
        const Bytes value(size, static_cast<uint8_t>(step));
        auto it = present ? at : map.insert_before(at, key);
        it.entry().version = static_cast<uint64_t>(step);
        if (!present) it.entry().born = static_cast<uint64_t>(step) + 7;
        map.set_value(it, value);
        ModelEntry& m = model[key];
        m.value = value;
        m.version = static_cast<uint64_t>(step);
        if (!present) m.born = static_cast<uint64_t>(step) + 7;
      } else if (op < 11) {
        if (!present) continue;
        map.clear_value(at);
        model[key].value.reset();
      } else if (op < 13) {
        if (!present) continue;
        auto next = map.erase(at);
        auto want = model.erase(model.find(key));
        expect_at(map, next, model, want);
      } else if (op < 14) {
        EXPECT_EQ(map.erase(key), present ? 1u : 0u);
        model.erase(key);
      } else if (op < 15) {
        // Erase [key, other) in one call.
        Bytes other = model_key(rng);
        if (compare_bytes(other, key) < 0) continue;
        auto first = map.lower_bound(key), last = map.lower_bound(other);
        CommittedMap::iterator next;
        if (rng() % 2 == 0) {
          next = map.erase(first, last);
        } else {
          // The blocks taken first, the slots detached, then the blocks freed.
          std::vector<CommittedEntry*> blocks;
          for (auto it = first; it != last; ++it) blocks.push_back(&it.entry());
          next = map.detach(first, last);
          CommittedMap::free_entries(blocks);
        }
        auto want = model.erase(model.lower_bound(key), model.lower_bound(other));
        expect_at(map, next, model, want);
      } else {
        expect_at(map, map.find(key), model, model.find(key));
        expect_at(map, map.lower_bound(key), model, model.lower_bound(key));
        expect_at(map, map.upper_bound(key), model, model.upper_bound(key));
        EXPECT_EQ(map.contains(key), model.contains(key));
      }
      if (step % 500 == 0) expect_same(map, model);
    }
    expect_same(map, model);
    map.clear();
    EXPECT_TRUE(map.empty());
  }
}

TEST(CommittedMap, rewriting_a_value_keeps_versions_and_the_key_readable) {
  // A long key whose block is replaced when its value outgrows the room, then shrinks, then is
  // dropped: the key stays in order and its versions stay.
  CommittedMap map;
  const Bytes long_key = to_bytes("a-key-longer-than-the-inline-room");
  auto it = map.insert_before(map.end(), long_key);
  it.entry().version = 3;
  it.entry().absent_from = 1;
  it.entry().born = 2;
  for (size_t size : {0, 5, 5000, 4990, 3, 0}) {
    map.set_value(it, Bytes(size, 'v'));
    it = map.find(long_key);
    ASSERT_NE(it, map.end());
    EXPECT_EQ(it.entry().value().size(), size);
    EXPECT_TRUE(it.entry().has_value());
    EXPECT_EQ(it.entry().version, 3u);
    EXPECT_EQ(it.entry().absent_from, 1u);
    EXPECT_EQ(it.entry().born, 2u);
    EXPECT_TRUE(bytes_equal(it.key(), long_key));
  }
  map.clear_value(it);
  EXPECT_FALSE(map.find(long_key).entry().has_value());
  EXPECT_EQ(map.find(long_key).entry().version, 3u);
}

}  // namespace
}  // namespace morvel
