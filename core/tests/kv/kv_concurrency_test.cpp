#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "common/endian.h"
#include "common/testing/child_process.h"
#include "core/kv/owned_memory_transaction.h"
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

// An open owned cursor holds nothing between its steps: a writing commit of another thread
// goes through while it is open, and the cursor still shows the data as it stood at its opening.
TEST(SnapshotGate, commit_goes_on_while_a_cursor_of_another_thread_is_open) {
  auto store = KvStore::in_memory();
  seed(store, {{"a", "1"}, {"c", "3"}});
  auto reader = std::move(*store.begin_owned_transaction(TxnMode::ReadOnly));
  auto cursor = std::move(*reader->scan_prefix(b("")));
  EXPECT_EQ(store.memory()->snapshot_gate()->open_count(), 0u);
  std::thread writer([&] {
    auto txn = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(txn.put(b("b"), b("2")));
    ASSERT_TRUE(txn.put(b("c"), b("changed")));
    ASSERT_TRUE(txn.commit());
  });
  writer.join();
  std::string seen;
  while (true) {
    auto p = cursor->next();
    ASSERT_TRUE(p) << p.error().message();
    if (!*p) break;
    seen += to_string((*p)->first) + "=" + to_string((*p)->second) + ";";
  }
  EXPECT_EQ(seen, "a=1;c=3;");
  EXPECT_TRUE(reader->commit());  // read-only: what it read is its snapshot's own view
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

namespace morvel {
namespace {

using namespace kvtest;

std::string stream_key(int i) { return fmt::format("k{:05}", i); }

// What a plain read-only transaction sees now, in key order.
std::map<std::string, std::string> committed_state(const KvStore& store) {
  std::map<std::string, std::string> out;
  auto txn = store.begin(TxnMode::ReadOnly);
  auto it = *txn.scan_prefix(b(""));
  while (auto p = it.next()) out.emplace(to_string(p->first), to_string(p->second));
  return out;
}

// Writer threads commit overwrites, deletions and inserts (each thread its own keys, so no
// commit of theirs may fail) while owned scans stream the store in batches. Every scan must
// give exactly the data as it stood when it opened, however far the writers got, and the
// writers must finish while a scan is held open between two steps.
TEST(OwnedStreaming, scans_read_the_data_as_it_stood_at_their_opening) {
  constexpr int kKeys = 12000, kWriters = 3;
  auto store = KvStore::in_memory();
  {
    auto txn = store.begin(TxnMode::ReadWrite);
    for (int i = 0; i < kKeys; i += 2) ASSERT_TRUE(txn.put(b(stream_key(i)), b("v0")));
    ASSERT_TRUE(txn.commit());
  }
  std::atomic<int> failures{0}, commits{0};
  std::atomic<int> serial{0};
  auto write_round = [&](int thread, int) {
    auto txn = store.begin(TxnMode::ReadWrite);
    const int round = serial++;  // every round writes values of its own
    std::mt19937 rng(round);
    for (int n = 0; n < 40; ++n) {
      const int i = static_cast<int>(rng() % (kKeys / kWriters)) * kWriters + thread;
      const std::string key = stream_key(i);
      if (rng() % 3 == 0) {
        if (!txn.delete_key(b(key))) ++failures;
      } else if (!txn.put(b(key), b(fmt::format("w{}.{}", thread, round)))) {
        ++failures;
      }
    }
    if (txn.commit()) {
      ++commits;
    } else {
      ++failures;
    }
  };
  for (bool stepped : {true, false}) {
    for (TxnMode mode : {TxnMode::ReadOnly, TxnMode::ReadWrite}) {
      const auto before = committed_state(store);
      auto owned = std::move(*store.begin_owned_transaction(mode));
      std::map<std::string, std::string> seen;
      std::atomic<bool> stop{false};
      std::vector<std::thread> writers;
      if (stepped) {
        // Held open after its first pair while whole rounds of commits run to the end.
        auto cursor = std::move(*owned->scan_prefix(b("k")));
        auto first = cursor->next();
        ASSERT_TRUE(first && *first);
        seen.emplace(to_string((*first)->first), to_string((*first)->second));
        for (int t = 0; t < kWriters; ++t) {
          writers.emplace_back([&, t] {
            for (int r = 0; r < 20; ++r) write_round(t, r);
          });
        }
        for (auto& w : writers) w.join();
        while (true) {
          auto p = cursor->next();
          ASSERT_TRUE(p) << p.error().message();
          if (!*p) break;
          seen.emplace(to_string((*p)->first), to_string((*p)->second));
        }
      } else {
        // The plain scan over the owned transaction, with writers running throughout.
        auto txn = KvTransaction::borrow_owned(*owned);
        auto it = *txn.scan_prefix(b("k"));
        const int started = commits.load();
        for (int t = 0; t < kWriters; ++t) {
          writers.emplace_back([&, t] {
            for (int r = 100; !stop.load(); ++r) write_round(t, r);
          });
        }
        while (commits.load() < started + 5) std::this_thread::yield();
        int pairs = 0;
        while (auto p = it.next()) {
          seen.emplace(to_string(p->first), to_string(p->second));
          // Give the writers time between batches.
          if (++pairs % 1024 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        stop = true;
        for (auto& w : writers) w.join();
      }
      EXPECT_EQ(seen, before) << "stepped " << stepped;
      EXPECT_EQ(failures.load(), 0);
      EXPECT_NE(committed_state(store), before);  // the writers did change the data
      // The scanning transaction read keys that changed since: it commits only if it writes
      // nothing (the read-only one never validates reads).
      if (mode == TxnMode::ReadWrite) {
        ASSERT_TRUE(owned->put(b("zz"), b("x")));
      }
      EXPECT_EQ(err(owned->commit()), mode == TxnMode::ReadOnly ? "ok" : "transaction conflict");
    }
  }
  EXPECT_GT(commits.load(), 0);
}

// The plain scan over an owned transaction leaves it idle: it may write, roll back to a
// savepoint and even commit while the scan is open, and the scan still shows the view as it
// stood when it opened (committed data and the transaction's own writes).
TEST(OwnedStreaming, plain_scan_keeps_its_view_across_own_writes_and_the_end) {
  auto store = KvStore::in_memory();
  {
    auto txn = store.begin(TxnMode::ReadWrite);
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(txn.put(b(stream_key(i)), b("c")));
    ASSERT_TRUE(txn.commit());
  }
  auto owned = std::move(*store.begin_owned_transaction(TxnMode::ReadWrite));
  ASSERT_TRUE(owned->put(b(stream_key(3000)), b("own")));
  ASSERT_TRUE(owned->delete_key(b(stream_key(3001))));
  ASSERT_TRUE(owned->put(b(stream_key(3002) + "x"), b("new")));
  std::map<std::string, std::string> before;
  {
    auto txn = KvTransaction::borrow_owned(*owned);
    auto it = *txn.scan_prefix(b("k"));
    while (auto p = it.next()) before.emplace(to_string(p->first), to_string(p->second));
  }
  auto txn = KvTransaction::borrow_owned(*owned);
  auto it = *txn.scan_range(b("k"), b("l"));
  std::map<std::string, std::string> seen;
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto p = it.next();
      if (!p) return;
      seen.emplace(to_string(p->first), to_string(p->second));
    }
  };
  take(10);
  // Own writes ahead of the scan and behind it, a savepoint rollback, then the commit.
  auto sp = *owned->savepoint();
  ASSERT_TRUE(owned->put(b(stream_key(4000)), b("later")));
  ASSERT_TRUE(owned->delete_key(b(stream_key(2000))));
  ASSERT_TRUE(owned->put(b(stream_key(3001)), b("back")));
  ASSERT_TRUE(owned->rollback_to_savepoint(sp));
  ASSERT_TRUE(owned->delete_key(b(stream_key(3000))));
  ASSERT_TRUE(owned->put(b(stream_key(2500) + "x"), b("later")));
  ASSERT_TRUE(owned->put(b(stream_key(1)), b("behind")));
  take(1500);
  // Other transactions, after the scan opened: a new key, and one the scan has not reached.
  seed(store, {{stream_key(4500) + "y", "other"}});
  seed(store, {{stream_key(4600) + "y", "other"}, {stream_key(4600) + "y", "again"}});
  ASSERT_TRUE(owned->commit());
  take(1 << 20);
  EXPECT_EQ(seen, before);
  EXPECT_EQ(seen.at(stream_key(3000)), "own");
  EXPECT_FALSE(seen.contains(stream_key(3001)));
  auto check = store.begin(TxnMode::ReadOnly);
  EXPECT_EQ(read(check, stream_key(2500) + "x"), "later");
}

}  // namespace
}  // namespace morvel
