// MemoryReadView against a fresh read-only transaction's reads of the same store: the same first
// key of every range and the same values, over deletions whose traces an older open snapshot
// keeps in the committed map.
#include "core/kv/memory_read_view.h"

#include <gtest/gtest.h>

#include <random>

#include "core/tests/kv/kv_test_util.h"

namespace morvel {
namespace {

using namespace kvtest;

Bytes view_key(std::mt19937& rng) {
  static constexpr uint8_t kAlphabet[] = {0x00, 'a', 'b', 0xFF};
  Bytes key(1 + rng() % 3);
  for (uint8_t& c : key) c = kAlphabet[rng() % 4];
  return key;
}

TEST(MemoryReadView, reads_what_a_new_read_only_transaction_reads) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    KvStore store = KvStore::in_memory();
    // Held open so that later deletions stay in the map as traces.
    std::optional<KvTransaction> old;
    for (int round = 0; round < 4; ++round) {
      KvTransaction w = store.begin(TxnMode::ReadWrite);
      for (int i = 0; i < 10; ++i) {
        if (rng() % 3 == 0) {
          ASSERT_TRUE(w.delete_key(view_key(rng)));
        } else {
          ASSERT_TRUE(w.put(view_key(rng), Bytes(rng() % 3, static_cast<uint8_t>(round))));
        }
      }
      ASSERT_TRUE(w.commit());
      if (round == 0) old.emplace(store.begin(TxnMode::ReadOnly));
    }
    KvTransaction reader = store.begin(TxnMode::ReadOnly);
    const MemoryReadView view(*store.memory());
    for (int i = 0; i < 60; ++i) {
      const Bytes start = i % 7 == 0 ? Bytes() : view_key(rng), end = view_key(rng);
      auto expected = reader.first_key(start, end);
      ASSERT_TRUE(expected);
      const std::optional<ByteView> got = view.first_key(start, end);
      ASSERT_EQ(got.has_value(), expected->has_value()) << to_hex(start) << " .. " << to_hex(end);
      if (got) EXPECT_EQ(to_hex(*got), to_hex(**expected));
      const Bytes key = view_key(rng);
      auto value = reader.get(key);
      ASSERT_TRUE(value);
      const std::optional<ByteView> seen = view.get(key);
      ASSERT_EQ(seen.has_value(), value->has_value()) << to_hex(key);
      if (seen) EXPECT_EQ(to_hex(*seen), to_hex(**value));
    }
  }
}

}  // namespace
}  // namespace morvel
