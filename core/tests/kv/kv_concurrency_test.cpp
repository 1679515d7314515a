#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "common/endian.h"
#include "common/testing/child_process.h"
#include "core/tests/kv/kv_test_util.h"

namespace morvel {
namespace {

using namespace kvtest;

Bytes u64_value(uint64_t v) {
  Bytes out;
  append_le<uint64_t>(out, v);
  return out;
}
uint64_t as_u64(const std::optional<Bytes>& v) { return v ? load_le<uint64_t>(v->data()) : 0; }

bool is_conflict(const CoreError& e) { return e.is<CoreError::TxnConflict>(); }

// Threads increment shared counters (overlapping keys) and write keys of their own (disjoint)
// through plain and owned transactions, retrying on conflict. No increment may be lost and
// every committed write must be visible afterwards.
TEST(KvConcurrency, overlapping_increments_lose_nothing) {
  auto store = KvStore::in_memory();
  constexpr int kThreads = 8, kIncrements = 150, kCounters = 3;
  std::atomic<uint64_t> conflicts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kIncrements; ++i) {
        const std::string counter = "counter/" + std::to_string(rng() % kCounters);
        const std::string own = "own/" + std::to_string(t) + "/" + std::to_string(i);
        while (true) {
          CoreResult<void> r;
          if (t % 2 == 0) {
            auto txn = store.begin(TxnMode::ReadWrite);
            auto v = txn.get(b(counter));
            ASSERT_TRUE(v);
            ASSERT_TRUE(txn.put(b(counter), u64_value(as_u64(*v) + 1)));
            ASSERT_TRUE(txn.put(b(own), b("x")));
            r = txn.commit();
          } else {
            auto txn = std::move(*store.begin_owned_transaction(TxnMode::ReadWrite));
            auto v = txn->get(b(counter));
            ASSERT_TRUE(v);
            ASSERT_TRUE(txn->put(b(counter), u64_value(as_u64(*v) + 1)));
            ASSERT_TRUE(txn->put(b(own), b("x")));
            r = txn->commit();
          }
          if (r) break;
          ASSERT_TRUE(is_conflict(r.error())) << r.error().message();
          ++conflicts;
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  auto check = store.begin(TxnMode::ReadOnly);
  uint64_t total = 0;
  auto it = *check.scan_prefix(b("counter/"));
  while (auto p = it.next()) total += as_u64(p->second);
  EXPECT_EQ(total, uint64_t{kThreads} * kIncrements);
  auto own = *check.scan_prefix(b("own/"));
  EXPECT_EQ(own.skip(SIZE_MAX), size_t{kThreads} * kIncrements);
  // Every successful commit applied exactly once: versions = commits with writes.
  EXPECT_EQ(store.memory()->commit_version(), uint64_t{kThreads} * kIncrements);
  RecordProperty("conflicts", std::to_string(conflicts.load()));
}

// Transfers between accounts where an empty account is deleted. Readers sum every account
// with owned scans: a read that commits successfully must have seen the invariant total.
TEST(KvConcurrency, transfers_with_deletes_keep_total) {
  auto store = KvStore::in_memory();
  constexpr int kAccounts = 6;
  constexpr uint64_t kStart = 5;
  {
    auto txn = store.begin(TxnMode::ReadWrite);
    for (int a = 0; a < kAccounts; ++a) {
      ASSERT_TRUE(txn.put(b("acct/" + std::to_string(a)), u64_value(kStart)));
    }
    ASSERT_TRUE(txn.commit());
  }
  const uint64_t expected = kAccounts * kStart;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> transfers{0}, consistent_reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      for (int i = 0; i < 300; ++i) {
        const auto from = b("acct/" + std::to_string(rng() % kAccounts));
        const auto to = b("acct/" + std::to_string(rng() % kAccounts));
        if (from == to) continue;
        auto txn = store.begin(TxnMode::ReadWrite);
        const uint64_t fv = as_u64(*txn.get(from));
        const uint64_t tv = as_u64(*txn.get(to));
        if (fv == 0) continue;
        if (fv == 1) {
          ASSERT_TRUE(txn.delete_key(from));
        } else {
          ASSERT_TRUE(txn.put(from, u64_value(fv - 1)));
        }
        ASSERT_TRUE(txn.put(to, u64_value(tv + 1)));
        auto r = txn.commit();
        if (r) {
          ++transfers;
        } else {
          ASSERT_TRUE(is_conflict(r.error())) << r.error().message();
        }
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto txn = std::move(*store.begin_owned_transaction(TxnMode::ReadOnly));
        std::this_thread::yield();
        auto pairs = collect_owned_scan(std::move(*txn->scan_prefix(b("acct/"))));
        ASSERT_TRUE(pairs);
        uint64_t sum = 0;
        for (auto& [k, v] : *pairs) sum += as_u64(v);
        auto r = txn->commit();
        if (r) {
          ASSERT_EQ(sum, expected);
          ++consistent_reads;
        } else {
          ASSERT_TRUE(is_conflict(r.error())) << r.error().message();
        }
      }
    });
  }
  for (int t = 0; t < 4; ++t) threads[t].join();
  stop = true;
  for (size_t t = 4; t < threads.size(); ++t) threads[t].join();

  auto check = store.begin(TxnMode::ReadOnly);
  uint64_t sum = 0, bytes = 0;
  auto it = *check.scan_prefix(b("acct/"));
  while (auto p = it.next()) {
    sum += as_u64(p->second);
    bytes += p->first.size() + p->second.size();
  }
  EXPECT_EQ(sum, expected);
  EXPECT_GT(transfers.load(), 0u);
  EXPECT_EQ(store.memory()->used_bytes(), bytes);  // usage follows deletes and re-creations
}

}  // namespace
}  // namespace morvel

namespace morvel {
namespace {

using namespace kvtest;

// An open owned cursor holds back writing commits of the whole store (the snapshot gate);
// closing it lets them through.
TEST(SnapshotGate, commit_waits_for_open_cursor_of_another_thread) {
  auto store = KvStore::in_memory();
  seed(store, {{"a", "1"}});
  auto reader = std::move(*store.begin_owned_transaction(TxnMode::ReadOnly));
  auto cursor = std::move(*reader->scan_prefix(b("")));
  EXPECT_EQ(store.memory()->snapshot_gate()->open_count(), 1u);
  std::atomic<bool> committed{false};
  std::thread writer([&] {
    auto txn = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(txn.put(b("b"), b("2")));
    ASSERT_TRUE(txn.commit());
    committed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(committed.load());
  // The cursor still sees the snapshot's data only.
  auto first = cursor->next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->first, b("a"));
  ASSERT_TRUE(cursor->close());
  writer.join();
  EXPECT_TRUE(committed.load());
  EXPECT_EQ(store.memory()->snapshot_gate()->open_count(), 0u);
  EXPECT_FALSE(store.memory()->snapshot_gate()->blocked());
}

TEST(SnapshotGate, entry_waits_while_blocked) {
  auto gate = SnapshotGate::create();
  auto block = gate->block();
  std::atomic<bool> entered{false};
  std::thread t([&] {
    auto entry = gate->enter();
    entered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load());
  block.unblock();
  block.unblock();  // idempotent
  t.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(gate->open_count(), 0u);
}

// A memory scan iterator may move to another thread and end there. Only the thread that holds
// it has its commits refused (instead of waiting for itself), and nothing of it stays behind
// once it is gone, neither on the opening thread nor for a later store at the same address.
// Run in a child process that the deadline ends if a commit waits for its own thread.
TEST(KvConcurrency, scan_iterator_handed_to_another_thread) {
  std::string outcome = testutil::run_in_child({.deadline_seconds = 60}, [] {
    auto store = KvStore::in_memory();
    seed(store, {{"a", "1"}, {"b", "2"}});
    auto reader = store.begin(TxnMode::ReadOnly);
    auto it = *reader.scan_prefix(b(""));
    bool stepped = false;
    std::string on_other_thread;
    std::thread([&, moved = std::move(it)]() mutable {
      stepped = moved.next().has_value();
      auto txn = store.begin(TxnMode::ReadWrite);
      on_other_thread = txn.put(b("c"), b("3")) ? err(txn.commit()) : "put failed";
      moved = KvScanIterator::from_pairs({});  // ends the scan on this thread
    }).join();
    bool later_commits = reader.commit().has_value();
    for (int round = 0; round < 2; ++round) {
      auto txn = store.begin(TxnMode::ReadWrite);
      later_commits = later_commits && txn.put(b("d"), b("4")) && txn.commit();
      store = KvStore::in_memory();  // a new store, possibly at the old one's address
    }
    return stepped && on_other_thread == "transaction is closed" && later_commits;
  });
  EXPECT_EQ(outcome, "ok");
}

// Thread A holds a plain scan iterator (the committed read lock), thread B commits (holds the
// gate, waits for the write lock), then A opens an owned cursor. Run in a child process that
// the deadline ends if the three hang.
TEST(KvConcurrency, owned_cursor_opened_while_holding_a_scan_and_a_commit_waits) {
  std::string outcome = testutil::run_in_child({.deadline_seconds = 60}, [] {
    auto store = KvStore::in_memory();
    seed(store, {{"a", "1"}});
    auto reader = store.begin(TxnMode::ReadOnly);
    auto it = *reader.scan_prefix(b(""));
    bool committed = false;
    std::thread writer([&] {
      auto txn = store.begin(TxnMode::ReadWrite);
      committed = txn.put(b("b"), b("2")) && txn.commit();
    });
    while (!store.memory()->snapshot_gate()->blocked()) std::this_thread::yield();
    auto owned = *store.begin_owned_transaction(TxnMode::ReadOnly);
    bool opened = false;
    if (auto cursor = owned->scan_prefix(b(""))) opened = (*cursor)->close().has_value();
    it = KvScanIterator::from_pairs({});  // lets the writer through
    writer.join();
    return opened && committed;
  });
  EXPECT_EQ(outcome, "ok");
}

}  // namespace
}  // namespace morvel
