// The catalog registry: byte-ordered listings, cascading deletes, the order its checks run in,
// and the scan-resolution cache never serving a location the registry no longer holds.
#include "catalog_client/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace morvel::catalog_client {
namespace registry_test {

// The display text of a failed result, or "ok".
template <class R>
std::string outcome(const R& r) {
  return r ? std::string("ok") : r.error().message();
}

// The names come out in the order list_catalogs gives them, with no sorting here, so comparing the
// vector checks the registry's own order.
std::vector<std::string> catalog_names(CatalogRegistry& reg) {
  auto list = reg.list_catalogs();
  EXPECT_TRUE(list);
  std::vector<std::string> out;
  for (const auto& c : *list) out.push_back(c.name);
  return out;
}

// main.default holding table t at `location`.
void make_table(CatalogRegistry& reg, const std::string& location) {
  // The steps must run in this order, since a namespace needs its catalog and a table needs its
  // namespace. The ASSERT macros return from the enclosing function without a value, so this
  // helper has to stay void.
  ASSERT_TRUE(reg.create_catalog("main"));
  ASSERT_TRUE(reg.create_namespace("main", "default"));
  ASSERT_TRUE(reg.create_table("main", "default", "t", {}, location, "parquet"));
}

TEST(CatalogRegistry, listings_follow_byte_order_and_copy_only_own_fields) {
  CatalogRegistry reg;
  EXPECT_TRUE(catalog_names(reg).empty());
  EXPECT_EQ(outcome(reg.list_namespaces("nope")), "カタログが見つかりません: nope");
  // Inserted out of order on purpose. The expected listing goes by byte value: A is 0x41, B 0x42,
  // a 0x61, then a_1 because its prefix "a" sorts first, b 0x62, and the two-byte letter starting
  // with 0xC3 last. Comparing bytes as signed chars would put that one first.
  for (const char* name : {"b", "B", "a_1", "a", "A", "\xc3\xa9"}) {
    ASSERT_TRUE(reg.create_catalog(name));
  }
  EXPECT_EQ(catalog_names(reg), (std::vector<std::string>{"A", "B", "a", "a_1", "b", "\xc3\xa9"}));

  // z is created before y, so a listing in insertion order would fail the check on index 0.
  ASSERT_TRUE(reg.create_namespace("a", "z"));
  ASSERT_TRUE(reg.create_namespace("a", "y"));
  auto ns = reg.list_namespaces("a");
  ASSERT_TRUE(ns);
  ASSERT_EQ(ns->size(), 2u);
  EXPECT_EQ((*ns)[0].name, "y");
  EXPECT_EQ((*ns)[0].catalog_name, "a");
  // Fails if either optional is set: a namespace created from just its two names has neither.
  EXPECT_FALSE((*ns)[0].comment || (*ns)[0].storage_root);

  std::vector<CatalogColumn> cols = {{"id", "BIGINT", 0, false, "key"},
                                     {"name", "TEXT", 1, true, std::nullopt}};
  // t2 goes in before t1, so index 1 below is t2 only if the listing is sorted by name. t1 carries
  // no columns, location or format, which makes a mix-up of the two entries visible.
  ASSERT_TRUE(reg.create_table("a", "y", "t2", cols, "/d/t2", "parquet"));
  ASSERT_TRUE(reg.create_table("a", "y", "t1", {}, std::nullopt, std::nullopt));
  auto tables = reg.list_tables("a", "y");
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ((*tables)[0].name, "t1");
  EXPECT_EQ((*tables)[1].columns, cols);
  EXPECT_EQ((*tables)[1].storage_location, "/d/t2");
  EXPECT_EQ((*tables)[1].catalog_name, "a");
  EXPECT_EQ((*tables)[1].namespace_name, "y");
  // z exists but holds nothing, so the result is an empty list and not an error, and the tables of
  // its sibling y must not show up in it.
  EXPECT_TRUE(reg.list_tables("a", "z")->empty());
}

TEST(CatalogRegistry, checks_run_in_order_and_failures_change_nothing) {
  CatalogRegistry reg;
  make_table(reg, "/d/t");
  struct Case {
    const char* what;
    std::function<CatalogResult<void>()> call;
    const char* expected;
  };
  // The lambdas hold reg by reference and run only in the loop below. Since each call is expected
  // to fail without changing anything, the rows can share one registry and do not depend on one
  // another.
  const std::vector<Case> cases = {
      {"duplicate catalog", [&] { return reg.create_catalog("main"); },
       "カタログは既に存在します: main"},
      {"namespace in missing catalog", [&] { return reg.create_namespace("x", "n"); },
       "カタログが見つかりません: x"},
      {"duplicate namespace", [&] { return reg.create_namespace("main", "default"); },
       "ネームスペースは既に存在します: main.default"},
      {"delete namespace in missing catalog", [&] { return reg.delete_namespace("x", "n"); },
       "カタログが見つかりません: x"},
      {"delete missing namespace", [&] { return reg.delete_namespace("main", "n"); },
       "ネームスペースが見つかりません: main.n"},
      {"table in missing namespace",
       [&] { return reg.create_table("main", "n", "t", {}, std::nullopt, std::nullopt); },
       "ネームスペースが見つかりません: main.n"},
      {"duplicate table",
       [&] { return reg.create_table("main", "default", "t", {}, "/other", "parquet"); },
       "テーブルは既に存在します: main.default.t"},
      // The format is checked before the lock, so even a missing catalog reports it.
      {"upper-case format",
       [&] { return reg.create_table("x", "n", "t", {}, std::nullopt, "PARQUET"); },
       "unsupported data source format: PARQUET"},
      {"padded format",
       [&] { return reg.create_table("main", "default", "u", {}, std::nullopt, " parquet"); },
       "unsupported data source format:  parquet"},
      {"delete missing table", [&] { return reg.delete_table("main", "default", "u"); },
       "table not found: main.default.u"},
      {"delete missing catalog", [&] { return reg.delete_catalog("x"); },
       "カタログが見つかりません: x"},
  };
  for (const auto& c : cases) {
    // The version is read before the call, because the check after it needs a strict increase
    // caused by this one call.
    const uint64_t before = reg.registry_version();
    EXPECT_EQ(outcome(c.call()), c.expected) << c.what;
    // Failed mutations still count, so cached resolutions are read again.
    EXPECT_GT(reg.registry_version(), before) << c.what;
  }
  // The location is still "/d/t", so the refused duplicate did not overwrite it with "/other".
  // Likewise "u", refused for its padded format, must not have been stored.
  auto t = reg.get_table("main", "default", "t");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->storage_location, "/d/t");
  EXPECT_EQ(outcome(reg.get_table("main", "default", "u")), "table not found: main.default.u");
}

TEST(CatalogRegistry, deleting_a_catalog_or_namespace_takes_everything_below) {
  CatalogRegistry reg;
  make_table(reg, "/d/t");
  ASSERT_TRUE(reg.delete_catalog("main"));
  // With the whole path gone, the error names the outermost missing level, the catalog, and not
  // the table that was asked for.
  EXPECT_EQ(outcome(reg.get_table("main", "default", "t")), "カタログが見つかりません: main");
  EXPECT_EQ(outcome(reg.resolve_scan_table("main", "default", "t")),
            "カタログが見つかりません: main");
  // Only the catalog is made again. The error now moves one level down to the namespace, which
  // shows that the old namespace did not survive inside the new catalog.
  ASSERT_TRUE(reg.create_catalog("main"));
  EXPECT_EQ(outcome(reg.get_table("main", "default", "t")),
            "ネームスペースが見つかりません: main.default");

  // The same proof one level lower: after the namespace is deleted and recreated, a lookup must
  // get as far as the table and find it missing.
  ASSERT_TRUE(reg.create_namespace("main", "default"));
  ASSERT_TRUE(reg.create_table("main", "default", "t", {}, std::nullopt, std::nullopt));
  ASSERT_TRUE(reg.delete_namespace("main", "default"));
  ASSERT_TRUE(reg.create_namespace("main", "default"));
  EXPECT_EQ(outcome(reg.get_table("main", "default", "t")), "table not found: main.default.t");
}

TEST(CatalogRegistry, resolution_upper_cases_the_format_and_keeps_an_absent_location) {
  CatalogRegistry reg;
  make_table(reg, "s3://b/t");
  ASSERT_TRUE(reg.create_table("main", "default", "bare", {}, std::nullopt, std::nullopt));
  for (int round = 0; round < 2; ++round) {  // the second round is served from the cache
    // The stored format is "parquet" and the target says "PARQUET". The table "bare" was created
    // without a format and still resolves to "PARQUET", while its missing location stays nullopt
    // and does not become an empty string.
    EXPECT_EQ(reg.resolve_scan_table("main", "default", "t"), (ScanTarget{"PARQUET", "s3://b/t"}));
    EXPECT_EQ(reg.resolve_scan_table("main", "default", "bare"),
              (ScanTarget{"PARQUET", std::nullopt}));
  }
  EXPECT_EQ(outcome(reg.resolve_scan_table("main", "default", "nope")),
            "table not found: main.default.nope");
  // The failed resolution just above must not be remembered as a lasting miss: once the table
  // exists, the next call has to find it.
  ASSERT_TRUE(reg.create_table("main", "default", "nope", {}, "/n", std::nullopt));
  EXPECT_EQ(reg.resolve_scan_table("main", "default", "nope"), (ScanTarget{"PARQUET", "/n"}));
}

TEST(CatalogRegistry, resolution_after_delete_and_recreate_gives_the_new_location) {
  CatalogRegistry reg;
  make_table(reg, "/old/t");
  // This first resolution puts "/old/t" in the cache. Without it the last check would read the
  // registry afresh and could not notice a stale entry.
  ASSERT_EQ(reg.resolve_scan_table("main", "default", "t")->storage_location, "/old/t");
  ASSERT_TRUE(reg.delete_table("main", "default", "t"));
  ASSERT_TRUE(reg.create_table("main", "default", "t", {}, "/new/t", "parquet"));
  EXPECT_EQ(reg.resolve_scan_table("main", "default", "t")->storage_location, "/new/t");
}

// A resolution that reads the version after a mutation has started but looks the table up
// before the change lands caches the old entry; the mutation must leave that entry stale.
TEST(CatalogRegistry, resolution_racing_a_mutation_is_not_served_afterwards) {
  CatalogRegistry reg;
  make_table(reg, "/old/t");
  // Fills the cache before the race, so the delete starts with an entry that has to go stale.
  ASSERT_TRUE(reg.resolve_scan_table("main", "default", "t"));
  std::optional<ScanTarget> seen_inside;
  // The hook runs inside delete_table, on this same thread, which makes the interleaving
  // repeatable without a second thread or any timing. It resolves the table while the change is
  // still pending, and seen_inside later proves that it ran and what it saw.
  reg.set_before_write_lock_hook([&] {
    auto r = reg.resolve_scan_table("main", "default", "t");
    if (r) seen_inside = *r;
  });
  ASSERT_TRUE(reg.delete_table("main", "default", "t"));
  // Cleared at once, so that the create_table below does not run the hook and overwrite
  // seen_inside.
  reg.set_before_write_lock_hook({});
  ASSERT_TRUE(seen_inside);
  EXPECT_EQ(seen_inside->storage_location, "/old/t");  // the race did happen
  EXPECT_EQ(outcome(reg.resolve_scan_table("main", "default", "t")),
            "table not found: main.default.t");

  // The same race against a cascading delete. Here the mutation names only the catalog, yet the
  // table's entry cached by the hook must go stale as well. The hook's result is dropped because
  // only its effect on the cache matters.
  ASSERT_TRUE(reg.create_table("main", "default", "t", {}, "/new/t", "parquet"));
  reg.set_before_write_lock_hook([&] { (void)reg.resolve_scan_table("main", "default", "t"); });
  ASSERT_TRUE(reg.delete_catalog("main"));
  reg.set_before_write_lock_hook({});
  EXPECT_EQ(outcome(reg.resolve_scan_table("main", "default", "t")),
            "カタログが見つかりません: main");
}

// Each writer owns one table and, after every change it makes, must resolve exactly that
// change while readers keep refilling the cache.
TEST(CatalogRegistry, concurrent_resolutions_never_outlive_the_change_that_ended_them) {
  CatalogRegistry reg;
  ASSERT_TRUE(reg.create_catalog("main"));
  ASSERT_TRUE(reg.create_namespace("main", "default"));
  constexpr int kWriters = 2;
  constexpr int kReaders = 4;
  constexpr int kRounds = 2000;
  for (int w = 0; w < kWriters; ++w) {
    // "-1" is a location that no round writes, as the rounds count up from 0, so a starting entry
    // served late cannot pass for a fresh one.
    ASSERT_TRUE(
        reg.create_table("main", "default", "t" + std::to_string(w), {}, "-1", std::nullopt));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    // r is captured by value because the loop variable changes while the threads start. Readers 0
    // and 2 begin with t0, readers 1 and 3 with t1, and each then alternates. Their results are
    // ignored, since in the middle of a change both a hit and a miss are correct.
    readers.emplace_back([&, r] {
      for (uint64_t i = r; !stop.load(); ++i) {
        (void)reg.resolve_scan_table("main", "default", "t" + std::to_string(i % kWriters));
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const std::string name = "t" + std::to_string(w);
      for (int i = 0; i < kRounds; ++i) {
        // No other thread changes this table, so each of the four steps has exactly one right
        // outcome. In round 5 the delete removes location "4", the next resolution must fail, the
        // create stores "5", and the last resolution must return "5". A reader that cached "4" in
        // between must not affect either answer.
        if (!reg.delete_table("main", "default", name)) ++wrong;
        if (reg.resolve_scan_table("main", "default", name)) ++wrong;
        if (!reg.create_table("main", "default", name, {}, std::to_string(i), std::nullopt)) {
          ++wrong;
        }
        auto got = reg.resolve_scan_table("main", "default", name);
        if (!got || got->storage_location != std::to_string(i)) ++wrong;
      }
    });
  }
  // The writers are joined while the readers still run, so every round meets a busy cache. Only
  // then is stop set, as the readers loop until they see it, and wrong is read after all threads
  // have ended.
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(CatalogRegistry, process_registry_is_one_instance_across_threads) {
  CatalogRegistry* seen[4] = {};
  std::vector<std::thread> threads;
  // Each thread writes its own array element, so the array needs no lock; the joins below make the
  // writes visible to this thread.
  for (auto& s : seen) threads.emplace_back([&s] { s = &CatalogRegistry::process(); });
  for (auto& t : threads) t.join();
  // The main thread asks for the instance only after the joins, so within this test the first call
  // comes from one of the four threads.
  for (auto* s : seen) EXPECT_EQ(s, &CatalogRegistry::process());
}

}  // namespace registry_test
}  // namespace morvel::catalog_client
