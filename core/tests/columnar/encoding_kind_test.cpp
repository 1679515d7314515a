/*
 * Checks that encoding_kind_from_id accepts both ends of the id range, 0 and 9, and refuses 10 and
 * 0xFFFFFFFF.
 */
#include "core/encoding_kind.h"

#include <gtest/gtest.h>

namespace morvel {
namespace {

TEST(EncodingKind, ids_zero_to_nine_only) {
  EXPECT_EQ(encoding_kind_from_id(0), EncodingKind::Plain);
  EXPECT_EQ(encoding_kind_from_id(9), EncodingKind::IncrementalString);
  EXPECT_FALSE(encoding_kind_from_id(10));
  EXPECT_FALSE(encoding_kind_from_id(0xFFFFFFFF));
}

}  // namespace
}  // namespace morvel
