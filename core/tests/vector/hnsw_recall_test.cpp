// Recall of the approximate search against exact search at the default width, per metric.
// The vectors are random points around 100 random centres: uniform noise in 64 dimensions has
// no neighbourhood structure, and no graph index reaches 0.95 on it at width 50 (this one
// gives about 0.84 there, hnswlib about 0.80).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "common/endian.h"
#include "core/vector/hnsw_index.h"

namespace morvel {
namespace {

// The full size under the release build; the sanitizer build (10× slower) checks a smaller
// set so the suite stays fast there.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kCount = 1000;
#else
constexpr int kCount = 10000;
#endif
constexpr int kDim = 64;
constexpr int kQueries = 100;
constexpr int kK = 10;
constexpr int kClusters = 100;

float exact_score(Metric metric, const float* a, const float* b) {
  double dot = 0, aa = 0, bb = 0, l2 = 0;
  for (int i = 0; i < kDim; ++i) {
    dot += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
    l2 += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  }
  switch (metric) {
    case Metric::COSINE:
      return float(dot / std::sqrt(aa * bb));
    // The distance is negated so that a larger score means a nearer row, as with the other two
    // metrics: distances 3 and 5 score -3 and -5, and the descending sort below puts 3 first.
    case Metric::L2:
      return float(-std::sqrt(l2));
    case Metric::INNER_PRODUCT:
      return float(dot);
  }
  return 0;
}

class HnswRecall : public ::testing::TestWithParam<Metric> {};

TEST_P(HnswRecall, recall_at_10_reaches_095_at_the_default_width) {
  const Metric metric = GetParam();
  // One seeded generator feeds the centres, the rows and then the queries, so adding or reordering
  // draws changes all the data after that point.
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 0.8f);
  std::vector<float> centres(size_t(kClusters) * kDim);
  for (float& x : centres) x = uniform(rng);
  // Queries come from the same centres as the rows, so each has a cluster of rows near it. With
  // 10000 rows and 100 centres a cluster holds about 100 rows.
  auto draw = [&](std::vector<float>& out, int count) {
    out.resize(size_t(count) * kDim);
    for (int i = 0; i < count; ++i) {
      const float* c = &centres[size_t(rng() % kClusters) * kDim];
      for (int d = 0; d < kDim; ++d) out[size_t(i) * kDim + d] = c[d] + noise(rng);
    }
  };
  std::vector<float> data, queries;
  draw(data, kCount);
  draw(queries, kQueries);

  HnswIndex index = *HnswIndex::create(to_bytes("recall"), HnswConfig{kDim, metric, 16, 200});
  for (int i = 0; i < kCount; ++i) {
    Bytes key;
    // The key is the row number as eight big-endian bytes; the hit loop decodes it with load_be to
    // compare it with the exact ids.
    append_be<uint64_t>(key, uint64_t(i));
    ASSERT_TRUE(index.upsert_row(key, std::span<const float>(&data[size_t(i) * kDim], kDim)));
  }

  int hits = 0;
  for (int q = 0; q < kQueries; ++q) {
    const float* query = &queries[size_t(q) * kDim];
    std::vector<std::pair<float, int>> exact(kCount);
    for (int i = 0; i < kCount; ++i) {
      exact[i] = {exact_score(metric, query, &data[size_t(i) * kDim]), i};
    }
    // Only the first kK places need to be in order. The comparison looks at the score alone, so
    // rows with equal scores may come in either order.
    std::partial_sort(exact.begin(), exact.begin() + kK, exact.end(),
                      [](auto& a, auto& b) { return a.first > b.first; });
    std::set<uint64_t> truth;
    for (int i = 0; i < kK; ++i) truth.insert(uint64_t(exact[i].second));

    // Passing nullopt leaves the width to the index, which is what this test measures.
    auto found = index.search(std::span<const float>(query, kDim), kK, std::nullopt);
    ASSERT_TRUE(found.has_value());
    // The recall below divides by kK for each query, so a short result list fails here instead of
    // passing as lower recall.
    ASSERT_EQ(found->hits.size(), size_t(kK));
    for (const auto& hit : found->hits) hits += truth.count(load_be<uint64_t>(hit.key.data()));
  }
  // The denominator is 100 * 10 = 1000, so 0.95 allows 50 misses summed over the queries; a single
  // query may do worse.
  double recall = double(hits) / (kQueries * kK);
  RecordProperty("recall", std::to_string(recall));
  EXPECT_GE(recall, 0.95) << "recall@10 " << recall;
}

INSTANTIATE_TEST_SUITE_P(Metrics, HnswRecall,
                         ::testing::Values(Metric::COSINE, Metric::L2, Metric::INNER_PRODUCT),
                         [](const auto& info) {
                           // The returned text becomes part of the test's name, so it must be
                           // unique and hold only letters, digits and underscores.
                           switch (info.param) {
                             case Metric::COSINE:
                               return std::string("cosine");
                             case Metric::L2:
                               return std::string("l2");
                             default:
                               return std::string("inner_product");
                           }
                         });

}  // namespace
}  // namespace morvel
