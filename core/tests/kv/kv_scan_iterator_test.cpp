#include "core/kv/kv_scan_iterator.h"

#include <gtest/gtest.h>

#include "core/tests/kv/kv_test_util.h"

namespace morvel {
namespace {

using namespace kvtest;

TEST(KvScanIterator, lsm_and_owned_forms) {
  LsmScanView view;
  view[b("a")] = b("1");
  view[b("b")] = std::nullopt;  // deletion: passed over
  view[b("c")] = b("3");
  auto it = KvScanIterator::from_lsm_view(std::move(view));
  EXPECT_EQ(it.size_hint().second, 3u);
  EXPECT_EQ(drain(std::move(it)), "a=1,c=3");
  auto owned = KvScanIterator::from_pairs({{b("x"), b("1")}, {b("y"), b("2")}});
  EXPECT_EQ(owned.size_hint().first, 2u);
  EXPECT_EQ(owned.nth(1)->first, b("y"));
  EXPECT_EQ(owned.size_hint().second, 0u);
}

}  // namespace
}  // namespace morvel
