#include "core/kv/kv_scan_iterator.h"

#include <gtest/gtest.h>

#include "core/tests/kv/kv_test_util.h"

namespace morvel {
namespace {

using namespace kvtest;

TEST(KvScanIterator, lsm_and_owned_forms) {
  LsmScanView view;
  view.emplace_back(b("a"), b("1"));
  view.emplace_back(b("b"), std::nullopt);  // deletion: passed over
  view.emplace_back(b("c"), b("3"));
  auto it = KvScanIterator::from_lsm_view(std::move(view));
  EXPECT_EQ(it.size_hint().second, 3u);
  EXPECT_EQ(drain(std::move(it)), "a=1,c=3");
  auto owned = KvScanIterator::from_pairs({{b("x"), b("1")}, {b("y"), b("2")}});
  EXPECT_EQ(owned.size_hint().first, 2u);
  EXPECT_EQ(owned.nth(1)->first, b("y"));
  EXPECT_EQ(owned.size_hint().second, 0u);
}

std::string drain_views(KvScanIterator it) {
  std::string out;
  while (auto p = it.next_view()) {
    if (!out.empty()) out += ",";
    out += to_string(p->first) + "=" + to_string(p->second);
  }
  EXPECT_FALSE(it.next_view());  // the end stays the end
  return out;
}

// next_view hands out exactly what next does, in every form: committed keys merged with own
// writes and deletions, shadowed keys once, deletions passed over.
TEST(KvScanIterator, views_give_the_pairs_next_gives) {
  auto store = KvStore::in_memory();
  seed(store, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"e", "5"}});
  auto txn = store.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(txn.put(b("b"), b("two")));
  ASSERT_TRUE(txn.delete_key(b("c")));
  ASSERT_TRUE(txn.put(b("d"), b("4")));
  ASSERT_TRUE(txn.delete_key(b("f")));
  const std::string want = "a=1,b=two,d=4,e=5";
  EXPECT_EQ(drain(*txn.scan_range(b("a"), b("z"))), want);
  EXPECT_EQ(drain_views(*txn.scan_range(b("a"), b("z"))), want);
  EXPECT_EQ(drain_views(*txn.scan_prefix(b("b"))), "b=two");

  LsmScanView view;
  view.emplace_back(b("a"), b("1"));
  view.emplace_back(b("b"), std::nullopt);
  view.emplace_back(b("c"), b("3"));
  EXPECT_EQ(drain_views(KvScanIterator::from_lsm_view(std::move(view))), "a=1,c=3");
  EXPECT_EQ(drain_views(KvScanIterator::from_pairs({{b("x"), b("1")}, {b("y"), b("2")}})),
            "x=1,y=2");
}

}  // namespace
}  // namespace morvel
