#include "core/lsm/memtable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "core/lsm/key_order.h"
#include "core/tests/lsm/lsm_test_support.h"

namespace morvel::lsm {
namespace {
using testing::b;
using testing::hex;

// The word-at-a-time order and equality must be compare_bytes's and bytes_equal's: strings
// sharing long prefixes, differing in a byte of either half of a word, in the top bit, or only
// in length.
TEST(Memtable, key_order_is_the_byte_order) {
  std::mt19937 rng(5);
  auto draw = [&] {
    Bytes k(rng() % 44, 0);
    for (auto& c : k) c = rng() % 4 == 0 ? 0xFF : static_cast<uint8_t>(rng() % 3);
    return k;
  };
  for (int i = 0; i < 200000; ++i) {
    Bytes x = draw(), y = i % 2 == 0 ? draw() : x;
    if (i % 2 != 0 && !y.empty()) {
      if (rng() % 3 == 0)
        y.resize(rng() % y.size());
      else
        y[rng() % y.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    ASSERT_EQ(key_order(x, y), compare_bytes(x, y)) << to_hex(x) << " " << to_hex(y);
    ASSERT_EQ(key_equal(x, y), bytes_equal(x, y)) << to_hex(x) << " " << to_hex(y);
  }
}

TEST(Memtable, internal_key_golden_bytes) {
  EXPECT_EQ(to_hex(make_internal_key(b("ab"), 5, 1)), "616200fffffffffffffffafffffffffffffffe");
  EXPECT_EQ(make_internal_key({}, 0, 0).size(), 17u);
  EXPECT_THROW(internal_user_key(hex("0001")), std::logic_error);
}

TEST(Memtable, insert_charges_key_trailer_and_value) {
  Memtable m;
  m.insert(b("ab"), b("xyz"), 5, 1);
  EXPECT_EQ(m.approximate_bytes(), 2u + 17 + 3);
  m.insert(b("ab"), std::nullopt, 6, 1);
  EXPECT_EQ(m.approximate_bytes(), 22u + 19);
  // Same internal key again: replaced, charged by the difference only.
  m.insert(b("ab"), b("xyzzy"), 5, 1);
  EXPECT_EQ(m.approximate_bytes(), 22u + 19 + 2);
  EXPECT_EQ(m.get(b("ab"), 5)->value, b("xyzzy"));
}

TEST(Memtable, get_returns_newest_visible_version) {
  Memtable m;
  m.insert(b("k"), b("v3"), 3, 1);
  m.insert(b("k"), b("v7"), 7, 1);
  struct Case {
    uint64_t snapshot;
    std::optional<std::string> expected;
  } cases[] = {{5, "v3"}, {7, "v7"}, {UINT64_MAX, "v7"}, {3, "v3"}, {2, std::nullopt}};
  for (const auto& c : cases) {
    auto got = m.get(b("k"), c.snapshot);
    if (!c.expected) {
      EXPECT_FALSE(got) << c.snapshot;
    } else {
      ASSERT_TRUE(got) << c.snapshot;
      EXPECT_EQ(*got->value, b(*c.expected)) << c.snapshot;
    }
  }
  EXPECT_FALSE(m.get(b("j"), UINT64_MAX));
  EXPECT_FALSE(m.get(b("kk"), UINT64_MAX));
}

TEST(Memtable, equal_seq_prefers_greatest_ord_and_tombstones_stop_search) {
  Memtable m;
  m.insert(b("k"), b("o1"), 4, 1);
  m.insert(b("k"), b("o2"), 4, 2);
  m.insert(b("t"), b("old"), 1, 1);
  m.insert(b("t"), std::nullopt, 2, 1);
  EXPECT_EQ(m.get(b("k"), 4)->value, b("o2"));
  auto t = m.get(b("t"), 9);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->value);
  EXPECT_EQ(t->seq, 2u);
  auto all = m.collect_range(KeyBound::unbounded(), KeyBound::unbounded(), 9);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (VersionedEntry{b("k"), b("o2"), 4, 2}));
  EXPECT_EQ(all[1], (VersionedEntry{b("t"), std::nullopt, 2, 1}));
}

TEST(Memtable, key_sorts_before_its_zero_extension) {
  Memtable m;
  Bytes longer = b("k");
  longer.push_back(0x00);
  longer.push_back(0x62);
  m.insert(longer, b("long"), 9, 1);
  m.insert(b("k"), b("short"), 1, 1);
  m.insert({}, b("empty"), 1, 1);
  EXPECT_EQ(m.get(b("k"), 5)->value, b("short"));
  EXPECT_EQ(m.get({}, 5)->value, b("empty"));
  auto all = m.collect_range(KeyBound::unbounded(), KeyBound::unbounded(), UINT64_MAX);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].key, Bytes{});
  EXPECT_EQ(all[1].key, b("k"));
  EXPECT_EQ(all[2].key, longer);
}

TEST(Memtable, collect_range_bounds_and_snapshot) {
  Memtable m;
  for (std::string k : {"a", "b", "c", "d"}) m.insert(b(k), b(k + "1"), 1, 1);
  m.insert(b("b"), b("b5"), 5, 1);
  m.insert(b("z"), b("z0"), 0, 3);
  m.insert(b("z"), b("z0b"), 0, 1);
  auto keys = [](const std::vector<VersionedEntry>& v) {
    std::string s;
    for (const auto& e : v) s += to_string(e.key) + "=" + to_string(*e.value) + " ";
    return s;
  };
  EXPECT_EQ(keys(m.collect_range(KeyBound::included(b("b")), KeyBound::excluded(b("d")), 9)),
            "b=b5 c=c1 ");
  EXPECT_EQ(keys(m.collect_range(KeyBound::excluded(b("b")), KeyBound::included(b("d")), 9)),
            "c=c1 d=d1 ");
  EXPECT_EQ(keys(m.collect_range(KeyBound::included(b("b")), KeyBound::included(b("b")), 4)),
            "b=b1 ");
  EXPECT_EQ(keys(m.collect_range(KeyBound::unbounded(), KeyBound::unbounded(), 0)), "z=z0 ");
}

TEST(Memtable, freeze_moves_entries_and_resets_counter) {
  Memtable m;
  auto empty = m.freeze();
  EXPECT_EQ(empty->approximate_bytes(), 0u);
  EXPECT_TRUE(empty->versions().empty());
  m.insert(b("a"), b("1"), 1, 1);
  auto frozen = m.freeze();
  EXPECT_EQ(frozen->approximate_bytes(), 19u);
  EXPECT_EQ(m.approximate_bytes(), 0u);
  EXPECT_EQ(frozen->get(b("a"), 9)->value, b("1"));
  // A reader that took the memtable before the freeze still finds what it held.
  EXPECT_EQ(m.get(b("a"), 9)->value, b("1"));
  EXPECT_EQ(m.next_key(KeyBound::included(b("")), nullptr, nullptr, 9), b("a"));
  EXPECT_EQ(m.first_value_key(b(""), b("b"), 9, nullptr), b("a"));
  EXPECT_EQ(m.newest_seq(b("a")), 1u);
  EXPECT_EQ(frozen->collect_range(KeyBound::unbounded(), KeyBound::unbounded(), 9).size(), 1u);
}

// A version's place in a memtable's order, for the plain ordered models below.
struct ModelKey {
  Bytes key;
  uint64_t seq, ord;
  bool operator<(const ModelKey& o) const {
    if (int c = compare_bytes(key, o.key); c != 0) return c < 0;
    if (seq != o.seq) return seq > o.seq;
    return ord > o.ord;
  }
};
using Model = std::map<ModelKey, std::optional<Bytes>>;

void expect_versions_match(const VersionMap& map, const Model& model) {
  ASSERT_EQ(map.size(), model.size());
  auto it = model.begin();
  for (VersionMap::Version v : map) {
    ASSERT_EQ(Bytes(v.key.begin(), v.key.end()), it->first.key);
    ASSERT_EQ(v.seq, it->first.seq);
    ASSERT_EQ(v.ord, it->first.ord);
    ASSERT_EQ(v.value.has_value(), it->second.has_value());
    if (v.value) {
      ASSERT_TRUE(bytes_equal(*v.value, *it->second));
    }
    ++it;
  }
}

// n as 8 big-endian bytes: keys whose byte order is their numeric order.
Bytes memtable_key8(uint64_t n) {
  Bytes k(8);
  for (int i = 0; i < 8; ++i) k[i] = uint8_t(n >> (56 - 8 * i));
  return k;
}

// Thousands of versions (a tall skip list), replacements, tombstones, zero-extended keys and
// values larger than an arena block, checked against a plain ordered model.
TEST(Memtable, matches_an_ordered_model) {
  Model model;
  Memtable m;
  std::mt19937_64 rng(7);
  uint64_t charged = 0;
  for (int i = 0; i < 6000; ++i) {
    Bytes key = b("k" + std::to_string(rng() % 700));
    if (rng() % 5 == 0) key.push_back(0);
    uint64_t seq = rng() % 40, ord = rng() % 3;
    std::optional<Bytes> value;
    if (rng() % 4 != 0) value = Bytes(i % 997 == 0 ? (1 << 19) + i : rng() % 40, uint8_t(i));
    ModelKey mk{key, seq, ord};
    if (auto it = model.find(mk); it != model.end()) {
      charged -= memtable_charge(key.size(), it->second);
    }
    charged += memtable_charge(key.size(), value);
    model[mk] = value;
    m.insert(key, value, seq, ord);
  }
  EXPECT_EQ(m.approximate_bytes(), charged);
  auto frozen = m.freeze();
  ASSERT_NO_FATAL_FAILURE(expect_versions_match(frozen->versions(), model));
  for (int i = 0; i < 2000; ++i) {
    Bytes key = b("k" + std::to_string(rng() % 710));
    uint64_t snap = rng() % 45;
    std::optional<MemtableValue> want;
    for (auto mi = model.lower_bound({key, snap, UINT64_MAX});
         mi != model.end() && mi->first.key == key; ++mi) {
      want = MemtableValue{mi->second, mi->first.seq, mi->first.ord};
      break;
    }
    ASSERT_EQ(frozen->get(key, snap), want) << to_string(key) << " @" << snap;
    std::optional<uint64_t> newest;
    if (auto mi = model.lower_bound({key, UINT64_MAX, UINT64_MAX});
        mi != model.end() && mi->first.key == key) {
      newest = mi->first.seq;
    }
    ASSERT_EQ(frozen->newest_seq(key), newest);
  }
  // A range with an excluded lower bound starts past every version of that key.
  auto lo = KeyBound::excluded(b("k1"));
  auto hi = KeyBound::included(b("k2"));
  std::vector<VersionedEntry> want;
  for (const auto& [mk, v] : model) {
    if (compare_bytes(mk.key, b("k1")) <= 0 || compare_bytes(mk.key, b("k2")) > 0) continue;
    if (mk.seq > 20 || (!want.empty() && want.back().key == mk.key)) continue;
    want.push_back({mk.key, v, mk.seq, mk.ord});
  }
  EXPECT_EQ(frozen->collect_range(lo, hi, 20), want);
  EXPECT_EQ(frozen->next_key(lo, nullptr, nullptr, 20), want.front().key);
}
// Inserts in ascending runs (as a commit's write set arrives), some landing between the
// versions of keys already there (a tombstone over an older put), some replacing a version,
// some going backwards, checked against an ordered model: the map's order and lookups stay
// those of a walk from the top.
TEST(Memtable, ascending_runs_keep_the_map_order) {
  Model model;
  VersionMap map;
  std::mt19937_64 rng(11);
  for (uint64_t run = 0; run < 300; ++run) {
    const uint64_t seq = 1 + rng() % 50;
    uint64_t n = rng() % 5000;
    const uint64_t length = 1 + rng() % 200;
    for (uint64_t i = 0; i < length; ++i) {
      n += rng() % 4 == 0 ? 0 : 1 + rng() % 3;
      if (rng() % 50 == 0) n = rng() % 5000;  // a jump backwards or ahead mid-run
      const uint64_t ord = rng() % 40 == 0 ? 0 : i % 2;
      std::optional<Bytes> value;
      if (rng() % 3 != 0) value = Bytes(rng() % 12, uint8_t(i));
      std::optional<ByteView> view;
      if (value) view = ByteView(*value);
      map.insert(memtable_key8(n), view, seq, ord);
      model[{memtable_key8(n), seq, ord}] = value;
    }
  }
  ASSERT_NO_FATAL_FAILURE(expect_versions_match(map, model));
  for (int i = 0; i < 3000; ++i) {
    const Bytes key = memtable_key8(rng() % 6000);
    const uint64_t snap = rng() % 55;
    std::optional<MemtableValue> want;
    if (auto mi = model.lower_bound({key, snap, UINT64_MAX});
        mi != model.end() && mi->first.key == key) {
      want = MemtableValue{mi->second, mi->first.seq, mi->first.ord};
    }
    ASSERT_EQ(versions_get(map, key, snap), want);
  }
}

// Long appends past the map's last node (no search), broken by inserts among the keys held,
// a replacement of the last version and newer versions of the last key, so that the next
// append finds the last insert elsewhere: every level stays linked in order, as lookups from
// the top and the map's order against an ordered model show.
TEST(Memtable, appends_past_the_end_keep_every_level_linked) {
  Model model;
  VersionMap map;
  std::mt19937_64 rng(5);
  auto put = [&](uint64_t n, uint64_t seq, uint64_t ord, bool tombstone) {
    std::optional<Bytes> value;
    if (!tombstone) value = Bytes(n % 7, uint8_t(n));
    std::optional<ByteView> view;
    if (value) view = ByteView(*value);
    map.insert(memtable_key8(n), view, seq, ord);
    model[{memtable_key8(n), seq, ord}] = value;
  };
  uint64_t top = 0;
  for (int phase = 0; phase < 12; ++phase) {
    const uint64_t seq = 10 + phase;
    const uint64_t length = phase % 3 == 0 ? 6000 : 1 + rng() % 300;
    for (uint64_t i = 0; i < length; ++i) put(top += 1 + rng() % 3, seq, i + 1, rng() % 2 == 0);
    switch (phase % 4) {
      case 0:
        put(rng() % top, seq, 0, false);  // among the keys held
        break;
      case 1:
        put(top, seq, length, true);  // the last version again: replaced in place
        break;
      case 2:
        put(top, seq + 100, 1, false);  // a newer version of the last key: before its old one
        break;
      default:
        break;  // the next phase appends straight on
    }
  }
  ASSERT_NO_FATAL_FAILURE(expect_versions_match(map, model));
  for (uint64_t n = 0; n <= top + 1; n += 1 + rng() % 5) {
    const uint64_t snap = rng() % 130;
    std::optional<MemtableValue> want;
    if (auto mi = model.lower_bound({memtable_key8(n), snap, UINT64_MAX});
        mi != model.end() && mi->first.key == memtable_key8(n)) {
      want = MemtableValue{mi->second, mi->first.seq, mi->first.ord};
    }
    ASSERT_EQ(versions_get(map, memtable_key8(n), snap), want) << n;
    auto past = map.seek_past(memtable_key8(n));
    auto mi = model.upper_bound({memtable_key8(n), 0, 0});
    ASSERT_EQ(past == map.end(), mi == model.end()) << n;
    if (mi != model.end()) {
      ASSERT_EQ(Bytes((*past).key.begin(), (*past).key.end()), mi->first.key);
    }
  }
}

}  // namespace
}  // namespace morvel::lsm
