/*
 * Pins the filter's hashes, sizes and bit layout to fixed values and checks that added keys are
 * found again. Filters are sized by sized_for, filled by add and queried by may_contain, where a
 * wrong true is tolerated up to a limit but a wrong false is not.
 */
#include "core/lsm/bloom_filter.h"

#include <gtest/gtest.h>

#include "core/tests/lsm/lsm_test_support.h"

namespace morvel::lsm {
namespace {

TEST(BloomFilter, hashes_of_abc) {
  auto [h1, h2] = bloom_hashes(testing::b("abc"));
  EXPECT_EQ(h1, 0x352441C2u);
  EXPECT_EQ(h2, 0x01E13F37u);
}

// Sizes match bits = -n ln p / (ln 2)^2, rounded up: 1000 keys at 0.01 need 9586 bits, so 1199
// bytes. Zero keys size like one, 1e-12 like 1e-9, and 0.9 like 0.5.
TEST(BloomFilter, worked_sizes) {
  struct Case {
    uint64_t n;
    double p;
    size_t bytes;
    uint32_t k;
  } cases[] = {{1000, 0.01, 1199, 7}, {5000, 0.01, 5991, 7}, {1, 0.01, 2, 7},
               {0, 0.01, 2, 7},       {100, 1e-12, 540, 30}, {100, 0.9, 19, 1}};
  for (const auto& c : cases) {
    auto f = BloomFilter::sized_for(c.n, c.p);
    EXPECT_EQ(f.bits.size(), c.bytes) << c.n << " " << c.p;
    EXPECT_EQ(f.k, c.k) << c.n << " " << c.p;
  }
}

// Readers refuse filters with more probes than kMaxBloomProbes, so no writer may exceed it.
TEST(BloomFilter, writers_never_exceed_the_probe_bound) {
  const double rates[] = {0, 1e-12, 1e-9, 2e-9, 1e-6, 0.01, 0.3, 0.5, 1};
  uint32_t most = 0;
  for (uint64_t n = 0; n <= 300; ++n) {
    for (double p : rates) most = std::max(most, BloomFilter::sized_for(n, p).k);
  }
  // Equality also proves that the bound is reached, not merely respected.
  EXPECT_EQ(most, kMaxBloomProbes);
}

TEST(BloomFilter, single_key_golden_bits_and_no_false_negatives) {
  auto f = BloomFilter::sized_for(1, 0.01);
  f.add(testing::b("a"));
  // The seven probes set seven distinct bits of the 16.
  EXPECT_EQ(to_hex(f.bits), "8aaa");
  auto g = BloomFilter::sized_for(2000, 0.01);
  for (int i = 0; i < 2000; ++i) g.add(testing::b("key" + std::to_string(i)));
  int false_positives = 0;
  for (int i = 0; i < 2000; ++i) {
    EXPECT_TRUE(g.may_contain(testing::b("key" + std::to_string(i))));
    false_positives += g.may_contain(testing::b("other" + std::to_string(i)));
  }
  EXPECT_LT(false_positives, 80);
}

TEST(BloomFilter, degenerate_filters_let_everything_through) {
  BloomFilter no_bits{5, {}};
  EXPECT_TRUE(no_bits.may_contain(testing::b("x")));
  // With all bits zero, a single probe would already turn the key down.
  BloomFilter no_probes{0, Bytes(4, 0)};
  EXPECT_TRUE(no_probes.may_contain(testing::b("x")));
}
}  // namespace
}  // namespace morvel::lsm
