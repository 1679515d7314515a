#include "core/vector/distance_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace morvel {
namespace {

std::vector<const DistanceKernels*> kernel_sets() {
  std::vector<const DistanceKernels*> sets{&portable_kernels()};
  if (avx2_fma_supported()) sets.push_back(&avx2_kernels());
  return sets;
}

TEST(DistanceKernels, known_values_in_every_set) {
  for (const DistanceKernels* k : kernel_sets()) {
    SCOPED_TRACE(std::string(k->name()));
    std::vector<float> a{1, 2, 3}, b{4, 5, 6};
    EXPECT_EQ(k->dot(a, b), 32.0f);
    std::vector<float> z{0, 0}, p{3, 4};
    EXPECT_EQ(k->l2(z, p), -5.0f);
    float self = k->l2(p, p);
    EXPECT_EQ(self, 0.0f);
    EXPECT_TRUE(std::signbit(self));  // −0 after the negation
    EXPECT_EQ(k->cosine(p, z), 0.0f);
    std::vector<float> q{6, 8}, opposite{-3, -4};
    EXPECT_NEAR(k->cosine(p, q), 1.0f, 1e-6);
    EXPECT_NEAR(k->cosine(p, opposite), -1.0f, 1e-6);
    // A pair is scored over the shorter length.
    std::vector<float> longer{1, 2, 3, 100};
    EXPECT_EQ(k->dot(longer, b), 32.0f);
    EXPECT_EQ(k->score(Metric::INNER_PRODUCT, a, b), 32.0f);
    EXPECT_EQ(k->score(Metric::L2, z, p), -5.0f);
  }
}

// The wide set's block and tail paths for lengths around one block of eight.
TEST(DistanceKernels, block_and_tail_lengths_agree_with_portable) {
  if (!avx2_fma_supported()) GTEST_SKIP() << "no AVX2+FMA";
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  for (size_t n = 0; n <= 300; ++n) {
    std::vector<float> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
      a[i] = dist(rng);
      b[i] = dist(rng);
    }
    const auto& p = portable_kernels();
    const auto& w = avx2_kernels();
    SCOPED_TRACE(n);
    // Within 1e-5, relative to the size of the result.
    auto near = [](float a, float b) {
      return std::fabs(a - b) <= 1e-5f * std::max(1.0f, std::fabs(a));
    };
    EXPECT_PRED2(near, p.dot(a, b), w.dot(a, b));
    EXPECT_PRED2(near, p.l2(a, b), w.l2(a, b));
    EXPECT_PRED2(near, p.cosine(a, b), w.cosine(a, b));
    if (n < 8) {  // one-by-one path only: same order as the portable loop apart from −0
      EXPECT_EQ(p.dot(a, b), w.dot(a, b));
      EXPECT_EQ(p.l2(a, b), w.l2(a, b));
    }
  }
}

// Golden sums that pin the wide set's order: lanes reduce as (s2 + s3) + (s0 + s1), the tail
// adds one rounded term at a time, and block terms are fused.
TEST(DistanceKernels, wide_set_follows_its_reduction_order) {
  if (!avx2_fma_supported()) GTEST_SKIP() << "no AVX2+FMA";
  const auto& w = avx2_kernels();
  const auto& p = portable_kernels();
  std::vector<float> ones(9, 1.0f);
  // s0 = 1e8, s1 = 1, s2 = −1e8, s3 = 1: (s2 + s3) + (s0 + s1) = 0; in index order it is 1.
  std::vector<float> lanes{1e8f, 1, -1e8f, 1, 0, 0, 0, 0};
  EXPECT_EQ(w.dot(lanes, ones), 0.0f);
  EXPECT_EQ(p.dot(lanes, ones), 1.0f);
  // Fused: lane 0 takes −1 then (1 + 2^-12)², whose exact 2^-24 term survives only in an fma.
  const float x = 1.0f + 0x1p-12f;
  std::vector<float> a(16, 0.0f), b(16, 0.0f);
  a[0] = 1;
  b[0] = -1;
  a[8] = x;
  b[8] = x;
  EXPECT_EQ(w.dot(a, b), 0x1p-11f + 0x1p-24f);
  EXPECT_EQ(p.dot(a, b), 0x1p-11f);
}

// The four-pair forms give exactly the one-pair results (searches score through them).
TEST(DistanceKernels, four_pair_forms_equal_single_pairs_bit_for_bit) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
  for (const DistanceKernels* k : kernel_sets()) {
    for (size_t n : {1, 7, 8, 9, 64, 100, 128, 131}) {
      std::vector<float> q(n);
      std::vector<std::vector<float>> v(4, std::vector<float>(n));
      for (float& x : q) x = dist(rng);
      for (auto& vec : v)
        for (float& x : vec) x = dist(rng);
      const float* ptrs[4] = {v[0].data(), v[1].data(), v[2].data(), v[3].data()};
      float l2[4], dot[4], ordered[4];
      k->quad_fn(Metric::L2)(q.data(), ptrs, n, l2);
      k->quad_fn(Metric::INNER_PRODUCT)(q.data(), ptrs, n, dot);
      ordered_dot_x4(q.data(), ptrs, n, ordered);
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(l2[i], k->l2(q, v[i])) << k->name() << " n=" << n;
        EXPECT_EQ(dot[i], k->dot(q, v[i])) << k->name() << " n=" << n;
        EXPECT_EQ(ordered[i], ordered_dot(q.data(), v[i].data(), n)) << n;
      }
    }
  }
}

TEST(DistanceKernels, score_batch_writes_only_what_both_sides_hold) {
  for (const DistanceKernels* k : kernel_sets()) {
    std::vector<float> query{1, 0};
    std::vector<float> flat{1, 0, 0, 1, 2, 0};  // three chunks of 2
    std::vector<float> out(5, 42.0f);
    k->score_batch(2, query, flat, 2, out);
    EXPECT_EQ(out, (std::vector<float>{1, 0, 2, 42, 42}));
    std::vector<float> two(2, 42.0f);
    k->score_batch(1, query, flat, 2, two);
    EXPECT_EQ(two[0], -0.0f);
    EXPECT_FLOAT_EQ(two[1], -std::sqrt(2.0f));
    // A shorter last chunk, and an unknown metric value scoring as cosine.
    std::vector<float> ragged{3, 4, 5};
    std::vector<float> cos_out(2, 42.0f);
    k->score_batch(9, query, ragged, 2, cos_out);
    EXPECT_FLOAT_EQ(cos_out[0], 0.6f);
    EXPECT_FLOAT_EQ(cos_out[1], 1.0f);
  }
}

TEST(DistanceKernels, processor_choice_is_stable) {
  const DistanceKernels& first = kernels_for_processor();
  EXPECT_EQ(&first, &kernels_for_processor());
  EXPECT_EQ(first.name(), avx2_fma_supported() ? "avx2" : "portable");
}

}  // namespace
}  // namespace morvel
