/*
 * Exercises storing and searching vectors by key in a KvStore, from the byte form of one entry up
 * to ranked searches. The fixture opens an in-memory store with one read-write session; tests
 * write through vector_upsert and read back in the same session, so nothing has to be committed
 * first. Hits rank from the highest score down, and equal scores by key. Several tests end by
 * checking that a refused call has left the session or the stored data usable.
 */
#include "core/vector/flat_vectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/kv/change_journal.h"
#include "core/kv/kv_store.h"

namespace morvel {
namespace {

// Gives each test a fresh store. store is declared before session because members are initialized
// in that order and the session needs a transaction from the store; they are destroyed in reverse.
class FlatVectors : public ::testing::Test {
 protected:
  KvStore store = KvStore::in_memory();
  SessionPtr session =
      OwnedTransactionSession::create(*store.begin_owned_transaction(TxnMode::ReadWrite));

  // A failed ASSERT in here returns from put only, not from the test that called it.
  void put(std::string key, std::vector<float> v, Metric m = Metric::L2, std::string meta = "") {
    auto r = vector_upsert(session, to_bytes(key), to_bytes(meta), v, m);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::vector<std::string> keys_of(const std::vector<FlatSearchHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(to_string(h.key));
    return out;
  }
};

TEST_F(FlatVectors, entry_bytes_and_damaged_entries) {
  // An entry is 1 metric byte, two 4-byte counts, the metadata and the components, here 1 + 8 + 1
  // + 4 = 14 bytes. The damaged cases follow from this: 8 bytes fall one short of the fixed 9, and
  // 13 bytes cut into the only float.
  const Bytes e = encode_vector_entry(Metric::INNER_PRODUCT, to_bytes("m"), std::vector<float>{1});
  EXPECT_EQ(to_hex(e),
            "02"
            "01000000"
            "01000000"
            "6d"
            "0000803f");
  struct Case {
    Bytes bytes;
    std::string message;
  };
  Bytes bad_metric = e;
  bad_metric[0] = 7;
  const std::vector<Case> cases = {
      {Bytes(e.begin(), e.begin() + 8), "invalid format: vector entry too short"},
      {bad_metric, "unsupported metric: unknown(7)"},
      {Bytes(e.begin(), e.end() - 1), "invalid format: vector entry truncated"},
  };
  for (const Case& c : cases) {
    auto r = decode_vector_entry(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Bytes after the last component are ignored, so a longer entry still decodes.
  Bytes longer = e;
  longer.push_back(9);
  EXPECT_EQ(decode_vector_entry(longer)->components, std::vector<float>{1});
}

TEST_F(FlatVectors, key_list_round_trip_and_damage) {
  // A list is a 4-byte count, then for each key a 4-byte length and its bytes. The empty key
  // checks that a length of 0 still keeps its place between the others.
  const std::vector<Bytes> keys = {to_bytes("a"), to_bytes(""), to_bytes("bc")};
  const Bytes list = *encode_key_list(keys);
  EXPECT_EQ(*decode_key_list(list), keys);
  EXPECT_TRUE(decode_key_list(Bytes{0, 0, 0, 0})->empty());
  // These three inputs end at different depths: inside the count, inside the first key's length,
  // and inside a key that states 2 bytes but has 1.
  EXPECT_EQ(decode_key_list(Bytes{1, 0}).error().message(), "invalid format: index too short");
  EXPECT_EQ(decode_key_list(Bytes{1, 0, 0, 0, 1}).error().message(),
            "invalid format: index truncated");
  EXPECT_EQ(decode_key_list(Bytes{1, 0, 0, 0, 2, 0, 0, 0, 'a'}).error().message(),
            "invalid format: index key truncated");
}

TEST_F(FlatVectors, get_upsert_and_the_key_list) {
  // A key that was never stored is not an error: the call succeeds and holds an empty optional,
  // which is why stored vectors are read with two dereferences below.
  EXPECT_FALSE(*vector_get(session, to_bytes("never"), Metric::L2));
  EXPECT_EQ(
      vector_upsert(session, to_bytes("k"), {}, std::vector<float>{}, Metric::L2).error().message(),
      "invalid format: vector cannot be empty");
  put("k", {1, 2});
  // The second vector replaces the first even though its dimension differs.
  put("k", {3, 4, 5});
  EXPECT_EQ(**vector_get(session, to_bytes("k"), Metric::L2), (std::vector<float>{3, 4, 5}));
  EXPECT_EQ(vector_get(session, to_bytes("k"), Metric::COSINE).error().message(),
            "unsupported metric: cosine");
  // Many at once: each as vector_get gives it, in the keys' order; a wrong metric fails all.
  const std::vector<Bytes> keys{to_bytes("never"), to_bytes("k"), to_bytes("k")};
  auto many = vector_get_many(session, keys, Metric::L2);
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 3u);
  EXPECT_FALSE((*many)[0]);
  EXPECT_EQ(*(*many)[1], (std::vector<float>{3, 4, 5}));
  EXPECT_EQ((*many)[2], (*many)[1]);
  EXPECT_EQ(vector_get_many(session, keys, Metric::COSINE).error().message(),
            "unsupported metric: cosine");
  // The limit of 10 leaves room for a duplicate, so a key listed again by the second put would
  // show up as a second hit.
  auto list =
      vector_search_flat(session, std::vector<float>{0, 0, 0}, Metric::L2, 10, std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_EQ(keys_of(*list), std::vector<std::string>{"k"});  // listed once
}

TEST_F(FlatVectors, reserved_keys_are_refused) {
  const std::vector<Bytes> reserved = {Bytes{0x01, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1},
                                       Bytes{0x02, 0, 0, 0, 1},
                                       Bytes{0x04, 0},
                                       Bytes{0x00, 'm'},
                                       Bytes{0x11},
                                       Bytes{0x14, 1},
                                       to_bytes("__catalog__/meta"),
                                       to_bytes("__sequence__/s"),
                                       to_bytes("hnsw:meta:idx"),
                                       to_bytes("__morvel_vector_index")};
  for (const Bytes& key : reserved) {
    auto r = vector_upsert(session, key, {}, std::vector<float>{1}, Metric::L2);
    ASSERT_FALSE(r) << to_hex(key);
    EXPECT_TRUE(r.error().is<CoreError::InvalidParameter>()) << r.error().message();
  }
  put("hnsw", {1});  // only the prefixes themselves are kept
  // Refused writes must leave the session idle, ready for the next call.
  EXPECT_EQ(session->state(), OwnedTransactionSession::kIdle);
}

TEST_F(FlatVectors, top_k_equals_a_brute_force_ranking) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-1, 1);
  for (Metric m : {Metric::COSINE, Metric::L2, Metric::INNER_PRODUCT}) {
    // A search fails on an entry of another metric, as search_edge_cases shows, so each metric
    // gets its own store.
    KvStore s = KvStore::in_memory();
    SessionPtr sess =
        OwnedTransactionSession::create(*s.begin_owned_transaction(TxnMode::ReadWrite));
    std::vector<std::pair<std::string, std::vector<float>>> stored;
    for (int i = 0; i < 200; ++i) {
      std::vector<float> v = {d(rng), d(rng), d(rng), d(rng)};
      // A few repeats give equal scores, ordered by key.
      if (i % 50 == 49) v = stored[0].second;
      // Entries 49, 99, 149 and 199 repeat v0. Keys compare as text, so these ties rank as v0,
      // v149, v199, v49, v99.
      stored.emplace_back("v" + std::to_string(i), v);
      ASSERT_TRUE(vector_upsert(sess, to_bytes(stored.back().first),
                                to_bytes("m" + std::to_string(i)), v, m));
    }
    const std::vector<float> q = stored[0].second;
    // Scores are compared for exact equality below, so this must round as the search does: float
    // sums in index order. Another grouping of the terms could change the last bits.
    auto score = [&](const std::vector<float>& v) {
      float dot = 0, vv = 0, qq = 0, l2 = 0;
      for (size_t i = 0; i < 4; ++i) {
        dot += q[i] * v[i];
        vv += v[i] * v[i];
        qq += q[i] * q[i];
        l2 += (q[i] - v[i]) * (q[i] - v[i]);
      }
      if (m == Metric::COSINE) return dot / (std::sqrt(vv) * std::sqrt(qq));
      if (m == Metric::L2) return -std::sqrt(l2);
      return dot;
    };
    std::vector<std::pair<float, std::string>> ranked;
    for (const auto& [k, v] : stored) ranked.emplace_back(score(v), k);
    // The key settles ties, because std::sort leaves the order of equal elements open.
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    // The query is v0 itself, so under L2 a k of 7 takes in its five equal entries and two more. A
    // k of 500 exceeds the 200 stored and returns them all.
    for (uint64_t k : {uint64_t(1), uint64_t(7), uint64_t(500)}) {
      auto hits = vector_search_flat(sess, q, m, k, std::nullopt);
      ASSERT_TRUE(hits);
      ASSERT_EQ(hits->size(), std::min<uint64_t>(k, 200));
      for (size_t i = 0; i < hits->size(); ++i) {
        EXPECT_EQ(to_string((*hits)[i].key), ranked[i].second) << i;
        EXPECT_EQ((*hits)[i].score, ranked[i].first);
      }
      EXPECT_EQ(to_string((*hits)[0].metadata).substr(0, 1), "m");
    }
  }
}

TEST_F(FlatVectors, search_edge_cases) {
  // k = 0 needs no transaction at all.
  SessionPtr closed = OwnedTransactionSession::create(nullptr);
  EXPECT_TRUE(
      vector_search_flat(closed, std::vector<float>{1}, Metric::L2, 0, std::nullopt)->empty());
  // Nothing has been stored yet, and that gives an empty result rather than an error.
  EXPECT_TRUE(
      vector_search_flat(session, std::vector<float>{1}, Metric::L2, 3, std::nullopt)->empty());
  // The keys go in as b, ab, a, the reverse of their order, so the ranking expected below cannot
  // come from insertion order.
  put("b", {1, 0}, Metric::COSINE);
  put("ab", {0, 1}, Metric::COSINE, "xyz");  // components at an offset not a multiple of 4
  put("a", {1, 1}, Metric::COSINE);
  // An all-zero cosine query scores 0 everywhere: key order.
  auto zero =
      vector_search_flat(session, std::vector<float>{0, 0}, Metric::COSINE, 5, std::nullopt);
  EXPECT_EQ(keys_of(*zero), (std::vector<std::string>{"a", "ab", "b"}));
  // The filter is taken as a list of candidates: a key named twice gives two hits, and one that is
  // not stored is passed over.
  auto filtered =
      vector_search_flat(session, std::vector<float>{0, 1}, Metric::COSINE, 5,
                         std::vector<Bytes>{to_bytes("ab"), to_bytes("ab"), to_bytes("zz")});
  EXPECT_EQ(keys_of(*filtered), (std::vector<std::string>{"ab", "ab"}));
  EXPECT_EQ(to_string((*filtered)[0].metadata), "xyz");
  // An empty filter matches nothing, whereas std::nullopt searches every vector.
  EXPECT_TRUE(
      vector_search_flat(session, std::vector<float>{0, 1}, Metric::COSINE, 5, std::vector<Bytes>{})
          ->empty());
  EXPECT_EQ(
      vector_search_flat(session, std::vector<float>{0, 1, 2}, Metric::COSINE, 5, std::nullopt)
          .error()
          .message(),
      "dimension mismatch: expected 2, got 3");
  // A single L2 entry makes the unfiltered cosine search fail as a whole instead of being skipped.
  // This step comes last because it would spoil the cosine searches above.
  put("c", {1, 0}, Metric::L2);
  EXPECT_EQ(vector_search_flat(session, std::vector<float>{0, 1}, Metric::COSINE, 5, std::nullopt)
                .error()
                .message(),
            "unsupported metric: cosine");
  EXPECT_EQ(session->state(), OwnedTransactionSession::kIdle);  // errors leave it usable
}

}  // namespace
}  // namespace morvel
