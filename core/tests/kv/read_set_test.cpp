#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "core/kv/txn_types.h"

namespace morvel {
namespace {

// Random keys from a small alphabet and short lengths, so that duplicates, the empty key and
// keys that are prefixes of others all occur, mixed with ascending stretches as scans record
// them; checked against std::set after every step.
TEST(ReadSetTest, behaves_as_a_set_of_byte_strings) {
  std::mt19937_64 rng(7);
  ReadSet set;
  std::set<Bytes> reference;
  std::vector<Bytes> first_order;
  Bytes ascending{0};
  for (int step = 0; step < 20000; ++step) {
    Bytes key;
    if (step % 3 == 0) {
      ascending.push_back(static_cast<uint8_t>(rng() % 3));  // each longer than the last
      if (ascending.size() > 6) ascending = {static_cast<uint8_t>(rng() % 3)};
      key = ascending;
    } else {
      key.resize(rng() % 5);
      for (auto& b : key) b = static_cast<uint8_t>(rng() % 3);
    }
    const bool fresh = reference.insert(key).second;
    if (fresh) first_order.push_back(key);
    ASSERT_EQ(set.insert(key), fresh);
    ASSERT_TRUE(set.contains(key));
    Bytes other(rng() % 6);
    for (auto& b : other) b = static_cast<uint8_t>(rng() % 4);
    ASSERT_EQ(set.contains(other), reference.contains(other));
  }
  ASSERT_EQ(set.size(), reference.size());
  std::vector<Bytes> iterated;
  for (ByteView k : set) iterated.emplace_back(k.begin(), k.end());
  std::sort(iterated.begin(), iterated.end());
  EXPECT_EQ(iterated, std::vector<Bytes>(reference.begin(), reference.end()));

  set.clear();
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(first_order.front()));
  EXPECT_EQ(set.begin(), set.end());
  EXPECT_TRUE(set.insert(first_order.front()));
}

// Many distinct keys through several growths: the even ones in ascending order (the sorted
// run), the odd ones descending (the hash table); none is lost or found twice.
TEST(ReadSetTest, keeps_every_key_across_growth) {
  auto key_of = [](uint32_t i) {
    return Bytes{static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                 static_cast<uint8_t>(i)};
  };
  ReadSet set;
  for (uint32_t i = 0; i < 100000; i += 2) ASSERT_TRUE(set.insert(key_of(i)));
  for (uint32_t i = 99999; i < 100000; i -= 2) ASSERT_TRUE(set.insert(key_of(i)));
  EXPECT_EQ(set.size(), 100000u);
  for (uint32_t i = 0; i < 100000; ++i) ASSERT_FALSE(set.insert(key_of(i))) << i;
  EXPECT_EQ(set.size(), 100000u);
  EXPECT_FALSE(set.contains(Bytes{1, 0x86, 0xa0, 0}));
}

// Batches of ascending keys (scans) mixed with single keys: batches above the run, inside it
// (large ones merged, small ones hashed), overlapping keys already in either part, against
// std::set after every step. Keys of one to four bytes, so that each batch lays keys of several
// lengths end to end.
TEST(ReadSetTest, ascending_batches_behave_as_single_inserts) {
  std::mt19937_64 rng(3);
  auto key_of = [](uint32_t i) {
    Bytes key{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    key.resize(1 + (i * 7) % 4, 0x7F);
    return key;
  };
  for (int round = 0; round < 40; ++round) {
    ReadSet set;
    std::set<Bytes> reference;
    for (int step = 0; step < 200; ++step) {
      if (rng() % 3 == 0) {
        const Bytes key = key_of(rng() % 4000);
        ASSERT_EQ(set.insert(key), reference.insert(key).second);
        continue;
      }
      std::set<Bytes> batch;
      const uint32_t from = rng() % 4000, span = 1 + rng() % (rng() % 4 == 0 ? 2000 : 40);
      for (uint32_t n = rng() % 300; n > 0; --n) batch.insert(key_of(from + rng() % span));
      std::vector<ByteView> views(batch.begin(), batch.end());
      set.insert_ascending(views);
      reference.insert(batch.begin(), batch.end());
      ASSERT_EQ(set.size(), reference.size()) << round << " " << step;
    }
    for (uint32_t i = 0; i < 4400; ++i) {
      ASSERT_EQ(set.contains(key_of(i)), reference.contains(key_of(i))) << i;
    }
    std::vector<Bytes> iterated;
    for (ByteView k : set) iterated.emplace_back(k.begin(), k.end());
    std::sort(iterated.begin(), iterated.end());
    ASSERT_EQ(iterated, std::vector<Bytes>(reference.begin(), reference.end()));
  }
}

}  // namespace
}  // namespace morvel
