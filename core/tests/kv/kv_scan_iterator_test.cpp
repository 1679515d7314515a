#include "core/kv/kv_scan_iterator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/tests/kv/allocation_hooks.h"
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

std::string drain_runs(KvScanIterator it) {
  std::string out;
  while (true) {
    const auto run = it.next_views();
    if (run.empty()) break;
    for (const auto& [k, v] : run) {
      if (!out.empty()) out += ",";
      out += to_string(k) + "=" + to_string(v);
    }
  }
  EXPECT_TRUE(it.next_views().empty());  // the end stays the end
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
  EXPECT_EQ(drain_runs(*txn.scan_range(b("a"), b("z"))), want);
  LsmScanView again;
  again.emplace_back(b("a"), std::nullopt);
  again.emplace_back(b("b"), b("2"));
  EXPECT_EQ(drain_runs(KvScanIterator::from_lsm_view(std::move(again))), "b=2");
}

// Runs of a read-only memory scan, read after the iterator moved: every committed pair once, in
// order, across many gathering walks.
TEST(KvScanIterator, runs_hand_out_every_pair_in_order) {
  auto store = KvStore::in_memory();
  std::string want;
  {
    auto txn = store.begin(TxnMode::ReadWrite);
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(txn.put(b(fmt::format("k{:04}", i)), b(std::to_string(i))));
      want += fmt::format("{}k{:04}={}", i == 0 ? "" : ",", i, i);
    }
    ASSERT_TRUE(txn.commit());
  }
  auto txn = store.begin(TxnMode::ReadOnly);
  auto it = *txn.scan_prefix(b("k"));
  ASSERT_EQ(it.next_views().size(), 1u);  // the first pair, then runs of the rest
  KvScanIterator moved = std::move(it);
  EXPECT_EQ("k0000=0," + drain_runs(std::move(moved)), want);
}

// A read-only scan over committed keys changed after its snapshot: it passes over them and its
// transaction fails to commit once the caller has asked past one, and not before, however the
// walk reads ahead. Keys k000..k299; after the snapshot k100 is rewritten, k150 deleted and
// k200a (absent at the snapshot) added.
TEST(KvScanIterator, read_only_scan_meets_later_changes_where_it_steps) {
  auto store = KvStore::in_memory();
  auto key = [](int i) { return fmt::format("k{:03}", i); };
  {
    auto txn = store.begin(TxnMode::ReadWrite);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(txn.put(b(key(i)), b("v")));
    ASSERT_TRUE(txn.commit());
  }
  const std::vector<size_t> reads = {0, 64, 99, 100, 101, 148, 149, 297, 298};
  std::vector<decltype(store.begin(TxnMode::ReadOnly))> readers;
  std::vector<decltype(store.begin(TxnMode::ReadOnly))> run_readers;
  for (size_t i = 0; i < reads.size(); ++i) readers.push_back(store.begin(TxnMode::ReadOnly));
  for (size_t i = 0; i < reads.size(); ++i) run_readers.push_back(store.begin(TxnMode::ReadOnly));
  auto w = store.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(w.put(b("k100"), b("new")));
  ASSERT_TRUE(w.delete_key(b("k150")));
  ASSERT_TRUE(w.put(b("k200a"), b("new")));
  ASSERT_TRUE(w.commit());
  for (size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(reads[i]);
    {
      auto it = *readers[i].scan_range(b("k"), b("l"));
      std::string seen;
      for (size_t n = 0; n < reads[i]; ++n) {
        // Views and copies mixed: both take from the same walk.
        const auto p = n % 3 == 0 ? it.next() : std::optional<KvPair>();
        std::string k;
        if (p) {
          k = to_string(p->first);
        } else {
          const auto v = it.next_view();
          ASSERT_TRUE(v);
          k = to_string(v->first);
        }
        ASSERT_NE(k, "k100");
        ASSERT_NE(k, "k150");
        ASSERT_NE(k, "k200a");
        seen = k;
      }
      if (reads[i] == 298) {
        EXPECT_EQ(seen, "k299");
        EXPECT_FALSE(it.next_view());
      }
    }
    // The pair after k100 is the 101st read: a reader that stops at the 100th never asked past it.
    const bool stale = reads[i] >= 101;
    EXPECT_EQ(readers[i].commit().has_value(), !stale);
  }
  // Taken in runs: a run ends before a changed key, so the conflict comes with the 101st pair
  // handed out, whichever call hands it out.
  for (size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(reads[i]);
    const size_t want = reads[i];
    size_t handed = 0;
    {
      auto it = *run_readers[i].scan_range(b("k"), b("l"));
      std::string last;
      while (handed < want) {
        const auto run = it.next_views();
        ASSERT_FALSE(run.empty());
        for (const auto& [k, v] : run) {
          last = to_string(k);
          ASSERT_TRUE(last != "k100" && last != "k150" && last != "k200a");
        }
        handed += run.size();
      }
      if (want == 298) {
        EXPECT_EQ(last, "k299");
      }
    }
    EXPECT_EQ(run_readers[i].commit().has_value(), handed <= 100);
  }
}

// A read-write scan reads the pairs it hands out, however its walk reads ahead: a key another
// transaction rewrites after the scan conflicts with the scanning transaction's commit exactly
// when the scan handed that key out. Taken a pair at a time, as copies, and in runs; without own
// writes in the range (the walk gathers ahead) and with one past the keys read (it steps).
TEST(KvScanIterator, read_write_scan_reads_what_it_hands_out) {
  auto key = [](int i) { return fmt::format("k{:03}", i); };
  std::mt19937 rng(75);
  for (int round = 0; round < 120; ++round) {
    auto store = KvStore::in_memory();
    {
      auto txn = store.begin(TxnMode::ReadWrite);
      for (int i = 0; i < 300; ++i) ASSERT_TRUE(txn.put(b(key(i)), b("v")));
      ASSERT_TRUE(txn.commit());
    }
    const std::vector<size_t> edges = {0, 1, 63, 64, 65, 128, 299, 300};
    const size_t n = round < 8 ? edges[round] : rng() % 301;
    const int form = round % 3;  // 0: next_view, 1: next, 2: next_views
    const bool own_write = round % 2 == 1;
    // The rewritten key: just before, at or just past the last one handed out, or anywhere.
    const int pick = round % 4;
    int m = pick == 0   ? static_cast<int>(n) - 1
            : pick == 1 ? static_cast<int>(n)
            : pick == 2 ? static_cast<int>(n) + 1
                        : static_cast<int>(rng() % 300);
    m = std::clamp(m, 0, 299);
    SCOPED_TRACE(fmt::format("n {} form {} own write {} rewritten {}", n, form, own_write, m));
    auto reader = store.begin(TxnMode::ReadWrite);
    if (own_write) {
      ASSERT_TRUE(reader.put(b(key(299) + "x"), b("own")));
    }
    size_t handed = 0;
    {
      auto it = *reader.scan_range(b("k"), b("l"));
      while (handed < n) {
        if (form == 2) {
          const auto run = it.next_views();
          ASSERT_FALSE(run.empty());
          for (const auto& pair : run) {
            ASSERT_EQ(to_string(pair.first), key(static_cast<int>(handed)));
            ++handed;
          }
          continue;
        }
        const std::string got =
            form == 1 ? to_string(it.next()->first) : to_string(it.next_view()->first);
        ASSERT_EQ(got, key(static_cast<int>(handed)));
        ++handed;
      }
    }
    auto w = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(w.put(b(key(m)), b("new")));
    ASSERT_TRUE(w.commit());
    ASSERT_TRUE(reader.put(b("z"), b("1")));  // a commit with a write validates its reads
    const bool read = static_cast<size_t>(m) < handed;
    const auto committed = reader.commit();
    EXPECT_EQ(committed.has_value(), !read);
    if (!committed) {
      EXPECT_TRUE(committed.error().is<CoreError::TxnConflict>());
    }
  }
}

// A read-write scan whose handed-out keys cannot be recorded when it closes (the allocation
// fails) leaves its transaction failing to commit with a conflict, not committing without them:
// closed by leaving scope and by being assigned over (a move assignment cannot throw either).
TEST(KvScanIterator, reads_unrecorded_at_close_fail_the_commit) {
  for (const bool assigned : {false, true}) {
    SCOPED_TRACE(assigned ? "assigned over" : "out of scope");
    auto store = KvStore::in_memory();
    {
      auto txn = store.begin(TxnMode::ReadWrite);
      for (int i = 0; i < 300; ++i) ASSERT_TRUE(txn.put(b(fmt::format("k{:03}", i)), b("v")));
      ASSERT_TRUE(txn.commit());
    }
    auto reader = store.begin(TxnMode::ReadWrite);
    {
      auto it = *reader.scan_range(b("k"), b("l"));
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(it.next_view());
      KvScanIterator empty = KvScanIterator::from_pairs({});
      fail_allocation_in(0);
      if (assigned) it = std::move(empty);
    }
    EXPECT_LT(allocations_before_failure(), 0);  // the recording's allocation threw
    fail_allocation_in(-1);
    ASSERT_TRUE(reader.put(b("z"), b("1")));
    const auto committed = reader.commit();
    ASSERT_FALSE(committed);
    EXPECT_TRUE(committed.error().is<CoreError::TxnConflict>());
  }
}

// Read-only scans of snapshots held across many later commits (puts and deletes over a few
// thousand keys, so the store's leaves split, join and drop between reads): each scan, taken in
// runs or a pair at a time over random bounds, hands out exactly the keys whose newest state
// its snapshot holds, with their values, in order; keys changed after it are passed over.
TEST(KvScanIterator, held_snapshots_scan_their_pairs_across_later_commits) {
  auto store = KvStore::in_memory();
  std::mt19937 rng(72);
  struct State {
    std::optional<std::string> value;
    int commit = 0;
  };
  std::map<std::string, State> newest;
  struct Reader {
    KvTransaction txn;
    int at;
  };
  std::vector<Reader> readers;
  auto key = [](uint32_t n) { return fmt::format("k{:05}", n); };
  for (int round = 1; round <= 80; ++round) {
    auto w = store.begin(TxnMode::ReadWrite);
    const uint32_t base = rng() % 6000;
    const int n = static_cast<int>(rng() % 300) + 1;
    // Growing for the first half, shrinking over the second; dense runs and scattered keys.
    const bool dense = rng() % 2 == 0;
    for (int i = 0; i < n; ++i) {
      const std::string k = key(dense ? (base + static_cast<uint32_t>(i)) % 6000 : rng() % 6000);
      if (rng() % 4 < (round > 40 ? 3u : 1u)) {
        ASSERT_TRUE(w.delete_key(b(k)));
        newest[k] = State{std::nullopt, round};
      } else {
        const std::string v = fmt::format("{}.{}", round, i);
        ASSERT_TRUE(w.put(b(k), b(v)));
        newest[k] = State{v, round};
      }
    }
    ASSERT_TRUE(w.commit());
    if (round % 3 == 0) readers.push_back(Reader{store.begin(TxnMode::ReadOnly), round});
    if (readers.size() > 4) readers.erase(readers.begin() + static_cast<std::ptrdiff_t>(rng() % 4));
    for (Reader& r : readers) {
      std::string lo = key(rng() % 6000);
      std::string hi = rng() % 4 == 0 ? std::string("l") : key(rng() % 6000);
      if (hi < lo) std::swap(lo, hi);
      std::string want;
      for (auto it = newest.lower_bound(lo); it != newest.end() && it->first < hi; ++it) {
        if (it->second.commit > r.at || !it->second.value) continue;
        if (!want.empty()) want += ",";
        want += it->first + "=" + *it->second.value;
      }
      SCOPED_TRACE(fmt::format("round {} snapshot {} [{}, {})", round, r.at, lo, hi));
      ASSERT_EQ(drain_runs(*r.txn.scan_range(b(lo), b(hi))), want);
      ASSERT_EQ(drain_views(*r.txn.scan_range(b(lo), b(hi))), want);
    }
  }
}

}  // namespace
}  // namespace morvel
