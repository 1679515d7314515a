// Crash recovery: a child process commits transactions and reports each acknowledged commit
// on a pipe; the parent kills it with SIGKILL at a random moment, reopens the store and checks
// that it holds exactly the effect of the first L transactions, L being the last acknowledged
// one or the one after it (in flight when the child died): nothing acknowledged is lost and no
// transaction is partly applied. MORVEL_CRASH_ROUNDS sets the number of rounds (default 20).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "core/kv/kv_store.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/wal.h"
#include "core/tests/lsm/lsm_test_support.h"

namespace morvel::lsm {
namespace {
using testing::b;

uint64_t crash_rounds() {
  uint64_t rounds = 20;
  if (const char* env = std::getenv("MORVEL_CRASH_ROUNDS"))
    rounds = std::strtoull(env, nullptr, 10);
  return rounds;
}

// Small log and memtables, so that rounds cross flushes, log release and wrap-around.
LsmOptions crash_options() {
  LsmOptions o;
  o.segment_size = 8192;
  o.max_segments = 4;
  o.memtable_flush_bytes = 6000;
  o.max_immutable_memtables = 1;
  o.block_size = 512;
  return o;
}

// Transaction i writes "t/i" (a value padded with `pad` bytes), overwrites "s/(i % 7)", deletes
// "t/(i - 5)" and sets "n" = i.
std::string row_value(uint64_t i, size_t pad) {
  return fmt::format("value {} {}", i, std::string(pad, 'x'));
}

void apply(KvTransaction& txn, uint64_t i, size_t pad) {
  auto ok = [](const CoreResult<void>& r) {
    if (!r) std::_Exit(3);
  };
  ok(txn.put(b(fmt::format("t/{:08}", i)), b(row_value(i, pad))));
  ok(txn.put(b(fmt::format("s/{}", i % 7)), b(std::to_string(i))));
  if (i >= 5) ok(txn.delete_key(b(fmt::format("t/{:08}", i - 5))));
  ok(txn.put(b("n"), b(std::to_string(i))));
}

// The whole expected store after transactions 1..last.
std::map<std::string, std::string> model(uint64_t last, size_t pad) {
  std::map<std::string, std::string> m;
  for (uint64_t i = 1; i <= last; ++i) {
    m[fmt::format("t/{:08}", i)] = row_value(i, pad);
    m[fmt::format("s/{}", i % 7)] = std::to_string(i);
    if (i >= 5) m.erase(fmt::format("t/{:08}", i - 5));
    m["n"] = std::to_string(i);
  }
  return m;
}

std::map<std::string, std::string> contents(LsmKv& store) {
  std::map<std::string, std::string> m;
  auto txn = store.begin(TxnMode::ReadOnly);
  auto it = txn.scan_prefix({});
  EXPECT_TRUE(it);
  if (!it) return m;
  while (auto p = it->next()) {
    m.emplace(std::string(p->first.begin(), p->first.end()),
              std::string(p->second.begin(), p->second.end()));
  }
  return m;
}

uint64_t last_committed(LsmKv& store) {
  auto txn = store.begin(TxnMode::ReadOnly);
  auto v = txn.get(b("n"));
  if (!v || !*v) return 0;
  return std::stoull(std::string((*v)->begin(), (*v)->end()));
}

// How the writers of a crash run commit: the store's options, the padding of each row's value
// and how many commits apart the writer checkpoints (0: never).
struct WriterShape {
  LsmOptions options;
  size_t pad = 60;
  uint64_t checkpoint_every = 40;
};

// The child: commits transactions from `first` on forever, acknowledging each on `fd`.
[[noreturn]] void run_child(const std::filesystem::path& path, const WriterShape& shape,
                            uint64_t first, int fd) {
  auto store = LsmKv::open(path, shape.options);
  if (!store) std::_Exit(2);
  for (uint64_t i = first;; ++i) {
    auto txn = (*store)->begin(TxnMode::ReadWrite);
    apply(txn, i, shape.pad);
    if (!txn.commit()) std::_Exit(4);
    if (shape.checkpoint_every != 0 && i % shape.checkpoint_every == 0 && !(*store)->checkpoint()) {
      std::_Exit(5);
    }
    if (::write(fd, &i, sizeof i) != sizeof i) std::_Exit(6);
  }
}

// Rounds of: a child writer killed with SIGKILL after a random number of acknowledgements,
// then a reopen that must hold every acknowledged commit, at most the one in flight besides,
// and nothing partly applied.
void kill_writers(const WriterShape& shape) {
  const uint64_t rounds = crash_rounds();
  testing::TempDir dir;
  const auto path = dir / "data";
  std::mt19937_64 rng(std::random_device{}());
  uint64_t acked = 0;
  for (uint64_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    uint64_t first = 1;
    if (std::filesystem::exists(path / "lsm.wal")) {  // the child may have died creating it
      auto store = LsmKv::open(path, shape.options);
      ASSERT_TRUE(store) << store.error().message();
      first = last_committed(**store) + 1;
    }
    acked = first - 1;  // what the store holds counts as acknowledged
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      run_child(path, shape, first, fds[1]);
    }
    ::close(fds[1]);
    // Kill after a random number of acknowledgements, at whatever point the child has reached.
    const uint64_t wait_for = rng() % 25;
    uint64_t got = 0, value;
    while (got < wait_for && ::read(fds[0], &value, sizeof value) == sizeof value) {
      acked = value;
      ++got;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    while (::read(fds[0], &value, sizeof value) == sizeof value) acked = value;
    ::close(fds[0]);

    if (!std::filesystem::exists(path / "lsm.wal")) {
      ASSERT_EQ(acked, 0u);  // killed before its log existed
      continue;
    }
    auto store = LsmKv::open(path, shape.options);
    ASSERT_TRUE(store) << store.error().message();
    const uint64_t last = last_committed(**store);
    ASSERT_GE(last, acked);                                // every acknowledged commit survived
    ASSERT_LE(last, acked + 1);                            // at most the one in flight besides
    ASSERT_EQ(contents(**store), model(last, shape.pad));  // and nothing partly applied
  }
  // The store keeps working after the last crash.
  auto store = LsmKv::open(path, shape.options);
  ASSERT_TRUE(store);
  const uint64_t last = last_committed(**store);
  auto txn = (*store)->begin(TxnMode::ReadWrite);
  apply(txn, last + 1, shape.pad);
  ASSERT_TRUE(txn.commit());
  EXPECT_EQ(contents(**store), model(last + 1, shape.pad));
}

TEST(LsmCrash, killed_writers_lose_nothing_acknowledged_and_apply_nothing_halfway) {
  kill_writers(WriterShape{crash_options()});
}

// Records of 4 KB into a log of 4 MiB that is never released early: the writer keeps filling
// the log file's holes ahead of it, so kills land after fills that no sync has covered yet.
TEST(LsmCrash, killed_writers_filling_the_log_ahead_lose_nothing_acknowledged) {
  LsmOptions o;
  o.segment_size = 512 << 10;
  o.max_segments = 8;
  o.memtable_flush_bytes = 2 << 20;
  o.block_size = 4096;
  kill_writers(WriterShape{o, 4000, 0});
}

// Opening a log far above the memtable limit writes tables while it replays, each followed by
// checkpoint metadata. Children replaying it are killed at random moments (inside a table
// write, between a table and its metadata, after the last one); each time a copy of what they
// left must open with exactly the logged commits, and the next child carries on from there
// (from the whole log again once one got through).
TEST(LsmCrash, replay_killed_while_writing_tables_recovers_every_logged_commit) {
  const uint64_t rounds = crash_rounds();
  constexpr uint64_t kRecords = 400;
  testing::TempDir dir;
  const auto path = dir / "data";
  // About 330 KB of log over two segments, replayed into a dozen tables or more: the crash
  // points (inside a table, between a table and its metadata, after the last) are all there,
  // while each round's replay (under the sanitizers the test's whole cost) stays short.
  LsmOptions o;
  o.segment_size = 256 << 10;
  o.max_segments = 8;
  o.memtable_flush_bytes = 20 << 10;
  o.block_size = 512;
  std::map<std::string, std::string> model;
  {
    std::filesystem::create_directories(path / "sst");
    LsmOptions deferred = o;
    deferred.sync_mode = WalSyncMode::deferred();
    auto wal = Wal::create(path / "lsm.wal", WalConfig::from_options(deferred), 1);
    ASSERT_TRUE(wal) << wal.error().message();
    // Overwrites and deletes spread over the log, so that a record applied twice, skipped
    // or applied out of order shows in the result.
    for (uint64_t r = 1; r <= kRecords; ++r) {
      std::map<std::string, std::optional<std::string>> ops;
      for (uint64_t i = 0; i < 8; ++i) {
        ops[fmt::format("k/{:04}", (r * 37 + i * 101) % 900)] =
            fmt::format("{}.{} {}", r, i, std::string(80, 'v'));
      }
      if (r % 3 == 0) ops[fmt::format("k/{:04}", (r * 11) % 900)] = std::nullopt;
      WalBatch batch;
      for (auto& [k, v] : ops) {
        if (v) {
          model[k] = *v;
          batch.ops.push_back(WalBatchOp{b(k), b(*v), 0});
        } else {
          model.erase(k);
          batch.ops.push_back(WalBatchOp{b(k), std::nullopt, 1});
        }
      }
      ASSERT_TRUE(wal->append(WalEntry{std::move(batch), r}));
    }
    ASSERT_TRUE(wal->sync_wal_file());
  }
  // One uninterrupted replay of a copy tells how long the kill window is.
  const auto pristine = dir / "pristine";
  const auto probe = dir / "probe";
  std::filesystem::copy(path, pristine, std::filesystem::copy_options::recursive);
  std::filesystem::copy(path, probe, std::filesystem::copy_options::recursive);
  int64_t window = 0;
  const auto start = std::chrono::steady_clock::now();
  {
    auto store = LsmKv::open(probe, o);
    // The window is the open alone: timing the check below with it would put the later kills
    // after the replay's end, rounds that only repeat the finished state.
    const auto opened = std::chrono::steady_clock::now();
    window = std::chrono::duration_cast<std::chrono::microseconds>(opened - start).count();
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_GE((*store)->tables()[0].size(), 10u);  // the replay did write tables
    ASSERT_EQ(contents(**store), model);
  }
  std::mt19937_64 rng(std::random_device{}());
  for (uint64_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      auto store = LsmKv::open(path, o);
      const char done = store ? 1 : 2;
      if (::write(fds[1], &done, 1) != 1) std::_Exit(6);
      ::pause();
      std::_Exit(0);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (window + 1)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    char done = 0;
    const bool finished = ::read(fds[0], &done, 1) == 1;
    ASSERT_TRUE(!finished || done == 1) << "the child's open failed";
    ::close(fds[0]);
    const auto check = dir / fmt::format("check{}", round);
    std::filesystem::copy(path, check, std::filesystem::copy_options::recursive);
    auto store = LsmKv::open(check, o);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_EQ(contents(**store), model);
    store->reset();
    std::filesystem::remove_all(check);
    if (finished) {  // the replay ran to its end: start the next rounds from the whole log
      std::filesystem::remove_all(path);
      std::filesystem::copy(pristine, path, std::filesystem::copy_options::recursive);
    }
  }
  auto store = LsmKv::open(path, o);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(contents(**store), model);
  EXPECT_GE((*store)->next_sequence(), kRecords + 1);
}

}  // namespace
}  // namespace morvel::lsm
