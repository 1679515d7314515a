/*
 * Checks the limits that HnswConfig::validate enforces, with their exact messages, and how scores
 * and stored numbers convert to distances and metrics.
 */
#include "core/vector/hnsw_config.h"

#include <gtest/gtest.h>

namespace morvel {
namespace {

TEST(HnswConfig, validation_reports_the_first_bad_field) {
  struct Case {
    HnswConfig config;
    const char* message;  // empty: valid
  };
  // The valid rows sit on the limits: dimension 1 and 65535, m 2 and 100, and ef_construction
  // equal to m. The refused ones lie just beyond, such as 101 for m, or 15 against an m of 16.
  const Case cases[] = {
      {{1, Metric::L2, 16, 200}, ""},
      {{65535, Metric::COSINE, 2, 2}, ""},
      {{8, Metric::L2, 100, 100}, ""},
      {{0, Metric::L2, 16, 200},
       "invalid parameter dimension: must be between 1 and 65535 (got 0)"},
      {{65536, Metric::L2, 16, 200},
       "invalid parameter dimension: must be between 1 and 65535 (got 65536)"},
      {{8, Metric::L2, 1, 200}, "invalid parameter m: must be between 2 and 100 (got 1)"},
      {{8, Metric::L2, 101, 200}, "invalid parameter m: must be between 2 and 100 (got 101)"},
      {{8, Metric::L2, 16, 15},
       "invalid parameter ef_construction: must be greater than or equal to m (m=16, "
       "ef_construction=15)"},
      // Several wrong fields: the first in the order dimension, m, ef_construction.
      {{0, Metric::L2, 1, 0}, "invalid parameter dimension: must be between 1 and 65535 (got 0)"},
      {{4, Metric::L2, 0, 0}, "invalid parameter m: must be between 2 and 100 (got 0)"},
  };
  for (const Case& c : cases) {
    auto r = c.config.validate();
    if (std::string(c.message).empty()) {
      // gtest evaluates the streamed text only on failure, so error() is not called on a valid
      // result.
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.message;
      EXPECT_EQ(r.error().message(), c.message);
      EXPECT_TRUE(r.error().is<CoreError::InvalidParameter>());
    }
  }
}

TEST(HnswConfig, distances_from_scores) {
  // Distances shrink as scores grow. L2 and inner-product scores are negated, so a distance can be
  // below 0; a cosine score of 1 maps to 0.
  EXPECT_EQ(distance_from_score(Metric::COSINE, 1.0f), 0.0f);
  EXPECT_EQ(distance_from_score(Metric::L2, -2.0f), 2.0f);
  EXPECT_EQ(distance_from_score(Metric::INNER_PRODUCT, 3.0f), -3.0f);
  EXPECT_EQ(metric_from_value(2), Metric::INNER_PRODUCT);
  // An unknown number gives no value rather than a default metric.
  EXPECT_FALSE(metric_from_value(3).has_value());
}

}  // namespace
}  // namespace morvel
