// The in-memory store's memory account: committed data with its per-entry overheads and the
// write sets of open transactions, and the memory limit refusing writes once the account passes
// it by more than the allowance, before anything is committed.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "common/endian.h"
#include "core/kv/memory_charge.h"
#include "core/kv/memory_kv.h"
#include "core/kv/released_entries.h"
#include "core/tests/kv/kv_test_util.h"

namespace morvel {
namespace {

using namespace kvtest;

Bytes numbered_key(size_t i) { return b(fmt::format("k{:07}", i)); }

// One read-write transaction of either kind, driven through the same calls.
struct Writer {
  std::function<CoreResult<void>(Bytes, Bytes)> put;
  std::function<CoreResult<std::optional<Bytes>>(ByteView)> get;
  std::function<CoreResult<void>()> commit;
  std::function<CoreResult<void>()> rollback;
};

Writer begin_writer(const KvStore& store, bool owned) {
  if (owned) {
    std::shared_ptr<OwnedTransaction> txn(*store.begin_owned_transaction(TxnMode::ReadWrite));
    return {[txn](Bytes k, Bytes v) { return txn->put(std::move(k), std::move(v)); },
            [txn](ByteView k) { return txn->get(k); }, [txn] { return txn->commit(); },
            [txn] { return txn->rollback(); }};
  }
  auto txn = std::make_shared<KvTransaction>(store.begin(TxnMode::ReadWrite));
  return {[txn](Bytes k, Bytes v) { return txn->put(std::move(k), std::move(v)); },
          [txn](ByteView k) { return txn->get(k); }, [txn] { return txn->commit(); },
          [txn] { return txn->rollback(); }};
}

uint64_t map_overhead(MemoryKv& mem) {
  return mem.committed().read_or_throw()->map.held_overhead();
}

TEST(MemoryAccount, follows_committed_entries_and_open_write_sets) {
  for (const bool owned : {false, true}) {
    SCOPED_TRACE(owned ? "owned" : "plain");
    auto store = KvStore::in_memory();
    auto mem = store.memory();
    const Bytes value(20, 'v');
    constexpr size_t kKeys = 1000;
    {
      Writer w = begin_writer(store, owned);
      for (size_t i = 0; i < kKeys; ++i) ASSERT_TRUE(w.put(numbered_key(i), value));
      // The write set is charged as it grows, before anything is committed.
      EXPECT_GE(mem->pending_bytes(), kKeys * (8 + value.size()));
      EXPECT_EQ(mem->held_bytes(), 0u);
      ASSERT_TRUE(w.commit());
    }
    EXPECT_EQ(mem->pending_bytes(), 0u);
    EXPECT_EQ(mem->used_bytes(), kKeys * 28);
    EXPECT_EQ(mem->held_bytes(), kKeys * 28 + map_overhead(*mem));
    // A rolled-back and a dropped transaction give their charge back.
    {
      Writer w = begin_writer(store, owned);
      ASSERT_TRUE(w.put(b("x"), value));
      EXPECT_GT(mem->pending_bytes(), 0u);
      ASSERT_TRUE(w.rollback());
      EXPECT_EQ(mem->pending_bytes(), 0u);
      Writer dropped = begin_writer(store, owned);
      ASSERT_TRUE(dropped.put(b("x"), value));
    }
    EXPECT_EQ(mem->pending_bytes(), 0u);
    // Deletions under an older open snapshot keep traces, counted until the snapshot goes.
    auto older = store.begin(TxnMode::ReadOnly);
    auto deleter = store.begin(TxnMode::ReadWrite);
    for (size_t i = 0; i < kKeys; ++i) ASSERT_TRUE(deleter.delete_key(numbered_key(i)));
    ASSERT_TRUE(deleter.commit());
    EXPECT_EQ(mem->used_bytes(), 0u);
    EXPECT_EQ(mem->held_bytes(), kKeys * (2 * 8 + kDeletionTraceOverhead) + map_overhead(*mem));
    ASSERT_TRUE(older.rollback());
    // The next commit forgets the traces no open snapshot needs.
    seed(store, {{"a", "1"}});
    EXPECT_EQ(mem->held_bytes(), 2 + map_overhead(*mem));
    EXPECT_EQ(map_overhead(*mem), CommittedMap::kEntryOverhead + CommittedMap::kLeafOverhead);
  }
}

TEST(MemoryAccount, limit_refuses_writes_before_commit) {
  for (const bool owned : {false, true}) {
    SCOPED_TRACE(owned ? "owned" : "plain");
    constexpr uint64_t kLimit = uint64_t{1} << 20;
    auto store = KvStore::in_memory(kLimit);
    auto mem = store.memory();
    const Bytes value(1000, 'v');
    Writer w = begin_writer(store, owned);
    size_t written = 0;
    std::string refusal;
    for (;; ++written) {
      ASSERT_LT(written, 100000u) << "never refused";
      auto put = w.put(numbered_key(written), value);
      if (!put) {
        refusal = put.error().message();
        break;
      }
    }
    const std::string prefix = fmt::format("memory limit exceeded: limit={}, requested=", kLimit);
    ASSERT_EQ(refusal.substr(0, prefix.size()), prefix);
    EXPECT_GT(std::stoull(refusal.substr(prefix.size())), kLimit + kMemoryAccountAllowance);
    // Refused once the write set passed the limit and the allowance, not far beyond it (the
    // charge follows the arena a block at a time).
    const uint64_t buffered = written * (8 + value.size());
    EXPECT_LE(buffered, kLimit + kMemoryAccountAllowance);
    EXPECT_GE(written * (8 + value.size() + kWriteEntryOverhead) + (uint64_t{128} << 10),
              kLimit + kMemoryAccountAllowance);
    // The refused write buffered nothing; the ones before it are still readable.
    EXPECT_EQ(*w.get(numbered_key(written)), std::nullopt);
    EXPECT_EQ(*w.get(numbered_key(written - 1)), std::optional<Bytes>(value));
    ASSERT_TRUE(w.rollback());
    EXPECT_EQ(mem->account_bytes(), 0u);
    seed(store, {{"small", "fits"}});
    EXPECT_EQ(mem->used_bytes(), 9u);
  }
}

TEST(MemoryAccount, a_commit_is_not_charged_twice_for_the_write_set_it_applies) {
  // The commit frees the write set as it copies it into the store, so data that fits the limit
  // and the allowance commits although the set and the store's copy together would not.
  constexpr uint64_t kLimit = uint64_t{40} << 20;
  const Bytes value(size_t{1} << 20, 'v');
  for (const bool owned : {false, true}) {
    SCOPED_TRACE(owned ? "owned" : "plain");
    auto store = KvStore::in_memory(kLimit);
    auto mem = store.memory();
    Writer w = begin_writer(store, owned);
    for (size_t i = 0; i < 36; ++i) ASSERT_TRUE(w.put(numbered_key(i), value));
    ASSERT_GT(2 * mem->pending_bytes(), kLimit + kMemoryAccountAllowance);
    auto committed = w.commit();
    ASSERT_TRUE(committed) << committed.error().message();
    EXPECT_EQ(mem->pending_bytes(), 0u);
    EXPECT_EQ(mem->used_bytes(), 36 * (8 + value.size()));
  }
}

TEST(MemoryAccount, many_small_entries_are_bounded_by_their_overheads) {
  // 4-byte keys without values: the data count stays far below the limit, while what the
  // store holds for them passes it; commits (or their writes) are refused at the account.
  constexpr uint64_t kLimit = uint64_t{1} << 20;
  auto store = KvStore::in_memory(kLimit);
  auto mem = store.memory();
  std::string refusal;
  for (uint32_t batch = 0; refusal.empty(); ++batch) {
    ASSERT_LT(batch, 100u) << "never refused";
    auto txn = store.begin(TxnMode::ReadWrite);
    for (uint32_t i = 0; i < 10000 && refusal.empty(); ++i) {
      Bytes key(4);
      store_be<uint32_t>(key.data(), batch * 10000 + i);
      if (auto put = txn.put(std::move(key), Bytes{}); !put) refusal = put.error().message();
    }
    if (!refusal.empty()) break;
    if (auto done = txn.commit(); !done) refusal = done.error().message();
  }
  EXPECT_EQ(refusal.rfind("memory limit exceeded: limit=1048576, requested=", 0), 0u) << refusal;
  EXPECT_LT(mem->used_bytes(), kLimit);
  EXPECT_LE(mem->held_bytes(), kLimit + kMemoryAccountAllowance);
  EXPECT_EQ(mem->pending_bytes(), 0u);
}

// Commits `value` under the numbered keys [from, from + rows) in one transaction.
CoreResult<void> load_rows(const KvStore& store, size_t from, size_t rows, const Bytes& value) {
  auto txn = store.begin(TxnMode::ReadWrite);
  for (size_t i = from; i < from + rows; ++i) {
    if (auto put = txn.put(numbered_key(i), value); !put) return put;
  }
  return txn.commit();
}

// While alive, the freeing thread frees nothing unless let (batches stay queued and counted).
struct HeldFrees {
  HeldFrees() { hold_freed_entries(true); }
  ~HeldFrees() { hold_freed_entries(false); }
  HeldFrees(const HeldFrees&) = delete;
  HeldFrees& operator=(const HeldFrees&) = delete;
};

// Entries a commit removes and hands to the freeing thread stay in the account (not in the
// store's used bytes) until they are freed: a load that fits only once they are waits for the
// freeing thread rather than being admitted while the old entries are still allocated, or being
// refused; a load too large even then is refused. The freeing thread is held so that the
// entries are still queued when the load commits.
TEST(MemoryAccount, entries_being_freed_count_until_freed_and_a_load_waits_for_them) {
  constexpr size_t kRows = 150000;
  const Bytes value(40, 'v');
  auto store = KvStore::in_memory();
  auto mem = store.memory();
  auto load = [&](size_t from, size_t rows) { return load_rows(store, from, rows, value); };
  ASSERT_TRUE(load(0, kRows));
  const uint64_t held = mem->held_bytes();
  const uint64_t rows_bytes = mem->used_bytes();
  // The limit leaves room for one table's data and its account, not for two accounts at once.
  const uint64_t limit = held + held / 4 - kMemoryAccountAllowance;
  mem->set_memory_limit(limit);

  const HeldFrees held_frees;
  {
    auto txn = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(txn.delete_range(numbered_key(0), numbered_key(kRows)));
    ASSERT_TRUE(txn.commit());
  }
  EXPECT_EQ(mem->used_bytes(), 0u);
  EXPECT_EQ(mem->queued_bytes(), held);
  EXPECT_EQ(mem->account_bytes(), mem->held_bytes() + held);

  std::atomic<bool> done{false};
  std::thread release([&] {
    while (mem->queued_frees().waiting() == 0 && !done.load()) std::this_thread::yield();
    hold_freed_entries(false);
  });
  const CoreResult<void> second = load(kRows, kRows);
  done = true;
  release.join();
  ASSERT_TRUE(second) << second.error().message();
  wait_for_freed_entries();
  EXPECT_EQ(mem->queued_bytes(), 0u);
  EXPECT_EQ(mem->used_bytes(), rows_bytes);
  EXPECT_EQ(mem->account_bytes(), held);

  // Twice the rows fit in no account under this limit, freed or not.
  const CoreResult<void> third = load(2 * kRows, kRows);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message().rfind("memory limit exceeded", 0), 0u)
      << third.error().message();
}

// A load over the limit only while two earlier deletions' entries are queued waits until the
// freeing thread has freed enough of them, not all: the freeing thread is let free the first
// (larger) batch only, and the load commits with the second still queued.
TEST(MemoryAccount, a_load_waits_for_enough_of_the_queued_frees_not_all) {
  constexpr size_t kRows = 150000, kSmall = 20000;
  const Bytes value(40, 'v');
  auto store = KvStore::in_memory();
  auto mem = store.memory();
  auto load = [&](size_t from, size_t rows) { return load_rows(store, from, rows, value); };
  auto erase = [&](size_t from, size_t rows) {
    auto txn = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(txn.delete_range(numbered_key(from), numbered_key(from + rows)));
    ASSERT_TRUE(txn.commit());
  };
  ASSERT_TRUE(load(0, kRows));
  const uint64_t held = mem->held_bytes();
  ASSERT_TRUE(load(kRows, kSmall));
  // Room for one load's account and the small batch, not for both batches.
  mem->set_memory_limit(held + held / 2 - kMemoryAccountAllowance);

  const HeldFrees held_frees;
  erase(0, kRows);
  const uint64_t first = mem->queued_bytes();
  erase(kRows, kSmall);
  const uint64_t second = mem->queued_bytes() - first;
  ASSERT_GT(first, 0u);
  ASSERT_GT(second, 0u);

  std::atomic<bool> done{false};
  std::thread release([&] {
    while (mem->queued_frees().waiting() == 0 && !done.load()) std::this_thread::yield();
    free_held_batches(1);
  });
  const CoreResult<void> again = load(2 * kRows, kRows);
  done = true;
  release.join();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(mem->queued_bytes(), second);
  EXPECT_EQ(mem->used_bytes(), kRows * (numbered_key(0).size() + value.size()));
}

// A child forked while the parent's batches are queued counts none of them, loads without
// waiting for a thread it does not have, and frees its own deletions on a thread of its own.
TEST(MemoryAccount, a_forked_child_counts_none_of_the_parents_queued_frees) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator has no fork handlers: any thread of the parent inside it at the
  // fork (the freeing thread, a journal writer, an earlier test's pool) leaves its lock held in
  // the child, which then hangs in its first allocation. The release build runs this case.
  GTEST_SKIP() << "fork under the sanitizer's allocator";
#endif
  constexpr size_t kRows = 40000;
  const Bytes value(40, 'v');
  auto store = KvStore::in_memory();
  auto mem = store.memory();
  auto commit_rows = [&](size_t from, size_t rows, bool erase) {
    auto txn = store.begin(TxnMode::ReadWrite);
    if (erase) {
      if (auto gone = txn.delete_range(numbered_key(from), numbered_key(from + rows)); !gone) {
        return gone;
      }
    }
    for (size_t i = from; !erase && i < from + rows; ++i) {
      if (auto put = txn.put(numbered_key(i), value); !put) return put;
    }
    return txn.commit();
  };
  ASSERT_TRUE(commit_rows(0, kRows, false));
  const uint64_t held = mem->held_bytes();
  mem->set_memory_limit(held + held / 4 - kMemoryAccountAllowance);
  // Earlier tests' batches freed first: a fork while the freeing thread is inside free() can
  // leave an allocator lock held in the child where the allocator has no fork handlers (the
  // sanitizer's).
  wait_for_freed_entries();
  const HeldFrees held_frees;
  ASSERT_TRUE(commit_rows(0, kRows, true));
  ASSERT_EQ(mem->queued_bytes(), held);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(120);  // a child that would wait forever fails instead of hanging the suite
    int failed = mem->queued_bytes() == 0 ? 0 : 1;
    if (!commit_rows(kRows, kRows, false)) failed |= 2;
    if (!commit_rows(kRows, kRows, true)) failed |= 4;
    wait_for_freed_entries();
    if (mem->queued_bytes() != 0 || mem->used_bytes() != 0) failed |= 8;
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(mem->queued_bytes(), held);  // the parent's own count is untouched
}

}  // namespace
}  // namespace morvel
