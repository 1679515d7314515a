#include "core/kv/memory_kv.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/testing/child_process.h"
#include "core/tests/kv/allocation_hooks.h"
#include "core/tests/kv/kv_test_util.h"

namespace morvel {
namespace {

using namespace kvtest;

TEST(MemoryKv, put_get_delete_commit_round_trip) {
  auto store = KvStore::in_memory();
  auto txn = store.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(txn.put(b(""), b("empty key")));
  ASSERT_TRUE(txn.put(b("a"), b("1")));
  ASSERT_TRUE(txn.put(b("b"), b("2")));
  ASSERT_TRUE(txn.delete_key(b("b")));  // put then delete: tombstone
  ASSERT_TRUE(txn.delete_key(b("c")));
  ASSERT_TRUE(txn.put(b("c"), b("3")));  // delete then put: value
  EXPECT_EQ(read(txn, ""), "empty key");
  EXPECT_EQ(read(txn, "b"), std::nullopt);
  EXPECT_EQ(read(txn, "c"), "3");
  ASSERT_TRUE(txn.commit());
  EXPECT_EQ(err(txn.get(b("a"))), "transaction is closed");
  EXPECT_EQ(err(txn.commit()), "transaction is closed");

  auto r = store.begin(TxnMode::ReadOnly);
  EXPECT_EQ(read(r, "a"), "1");
  EXPECT_EQ(read(r, "b"), std::nullopt);
  EXPECT_EQ(drain(*r.scan_prefix(b(""))), "=empty key,a=1,c=3");
  EXPECT_EQ(store.memory()->used_bytes(), 9u + 2 + 2);
  EXPECT_EQ(store.memory()->commit_version(), 1u);
}

// Values from 16 MiB up are copied into the store a piece at a time, giving the write set's
// pages back behind the copy: each reads back whole, at sizes either side of the threshold and
// of page and piece boundaries, put whole or filled in place, beside small keys.
TEST(MemoryKv, large_values_commit_whole) {
  auto store = KvStore::in_memory();
  auto txn = store.begin(TxnMode::ReadWrite);
  const std::vector<size_t> sizes = {(size_t{16} << 20) - 1, size_t{16} << 20,
                                     (size_t{16} << 20) + 4097, (size_t{21} << 20) + 123};
  auto pattern = [](size_t size, size_t salt) {
    Bytes v(size);
    for (size_t i = 0; i < size; ++i) v[i] = uint8_t((i * 131 + salt) >> 3);
    return v;
  };
  for (size_t i = 0; i < sizes.size(); ++i) {
    const Bytes value = pattern(sizes[i], i);
    const std::string key = "big" + std::to_string(i);
    if (i % 2 == 0) {
      ASSERT_TRUE(txn.put(b(key), value));
    } else {
      auto room = txn.as_memory()->put_room(b(key), value.size());
      ASSERT_TRUE(room);
      std::copy(value.begin(), value.end(), room->begin());
    }
    ASSERT_TRUE(txn.put(b(key + "-small"), b("s")));
  }
  ASSERT_TRUE(txn.commit());
  auto r = store.begin(TxnMode::ReadOnly);
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string key = "big" + std::to_string(i);
    auto got = r.get(b(key));
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE(**got == pattern(sizes[i], i)) << sizes[i];
    EXPECT_EQ(read(r, key + "-small"), "s");
  }
}

TEST(MemoryKv, read_only_and_ended_refusals) {
  auto store = KvStore::in_memory();
  auto ro = store.begin(TxnMode::ReadOnly);
  EXPECT_EQ(err(ro.put(b("k"), b("v"))), "transaction is read-only");
  EXPECT_EQ(err(ro.delete_key(b("k"))), "transaction is read-only");
  EXPECT_TRUE(ro.commit());
  // An ended read-only transaction reports closed first.
  EXPECT_EQ(err(ro.put(b("k"), b("v"))), "transaction is closed");
  EXPECT_EQ(err(ro.rollback()), "transaction is closed");
  EXPECT_EQ(err(ro.scan_prefix(b(""))), "transaction is closed");

  auto rw = store.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(rw.put(b("k"), b("v")));
  EXPECT_TRUE(rw.rollback());
  EXPECT_EQ(err(rw.put(b("k"), b("v"))), "transaction is closed");
  auto check = store.begin(TxnMode::ReadOnly);
  EXPECT_EQ(read(check, "k"), std::nullopt);
}

TEST(MemoryKv, empty_read_write_commit_uses_no_version) {
  auto store = KvStore::in_memory();
  auto txn = store.begin(TxnMode::ReadWrite);
  EXPECT_TRUE(txn.commit());
  EXPECT_EQ(store.memory()->commit_version(), 0u);
  auto a = store.begin(TxnMode::ReadWrite);
  auto c = store.begin(TxnMode::ReadWrite);
  EXPECT_LT(a.as_memory()->txn_id(), c.as_memory()->txn_id());
}

TEST(MemoryKv, first_committer_wins) {
  auto store = KvStore::in_memory();
  seed(store, {{"k", "0"}});
  // Both read K; one commits a new value; the other fails only if it writes.
  auto t1 = store.begin(TxnMode::ReadWrite);
  auto t2 = store.begin(TxnMode::ReadWrite);
  auto t3 = store.begin(TxnMode::ReadWrite);
  read(t1, "k");
  read(t2, "k");
  read(t3, "k");
  ASSERT_TRUE(t1.put(b("k"), b("1")));
  ASSERT_TRUE(t1.commit());
  ASSERT_TRUE(t2.put(b("other"), b("x")));
  EXPECT_EQ(err(t2.commit()), "transaction conflict");
  EXPECT_TRUE(t3.commit());  // only read

  // A read after the other commit sees the new value, and still conflicts if it writes.
  auto t4 = store.begin(TxnMode::ReadWrite);
  seed(store, {{"k", "2"}});
  EXPECT_EQ(read(t4, "k"), "2");
  ASSERT_TRUE(t4.put(b("z"), b("z")));
  EXPECT_EQ(err(t4.commit()), "transaction conflict");

  // A blind write of a key committed after the snapshot conflicts too.
  auto t5 = store.begin(TxnMode::ReadWrite);
  seed(store, {{"k", "3"}});
  ASSERT_TRUE(t5.put(b("k"), b("5")));
  EXPECT_EQ(err(t5.commit()), "transaction conflict");
  auto check = store.begin(TxnMode::ReadOnly);
  EXPECT_EQ(read(check, "k"), "3");
  EXPECT_EQ(read(check, "z"), std::nullopt);
  EXPECT_EQ(read(check, "other"), std::nullopt);
}

// A deletion must conflict exactly as an update does (no lost update).
TEST(MemoryKv, deletion_by_another_transaction_conflicts) {
  auto store = KvStore::in_memory();
  seed(store, {{"k", "v"}, {"j", "w"}});
  auto reader = store.begin(TxnMode::ReadWrite);
  auto writer = store.begin(TxnMode::ReadWrite);
  EXPECT_EQ(read(reader, "k"), "v");
  auto deleter = store.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(deleter.delete_key(b("k")));
  ASSERT_TRUE(deleter.delete_key(b("j")));
  ASSERT_TRUE(deleter.commit());
  ASSERT_TRUE(reader.put(b("copy"), b("v")));
  EXPECT_EQ(err(reader.commit()), "transaction conflict");
  ASSERT_TRUE(writer.put(b("j"), b("revived")));  // blind write over a newer deletion
  EXPECT_EQ(err(writer.commit()), "transaction conflict");

  // Once no transaction predates the deletion, its trace is dropped at the next commit.
  seed(store, {{"x", "1"}});
  auto data = store.memory()->committed().read_or_throw();
  EXPECT_FALSE(data->map.contains(b("k")));
  EXPECT_TRUE(data->traces.empty());
  EXPECT_EQ(store.memory()->deletion_trace_bytes(), 0u);
}

TEST(MemoryKv, deletion_trace_kept_while_an_older_snapshot_is_open) {
  auto store = KvStore::in_memory();
  seed(store, {{"k", "v"}});
  auto old = store.begin(TxnMode::ReadWrite);
  seed(store, {{"k", "w"}});
  {
    auto del = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(del.delete_key(b("k")));
    ASSERT_TRUE(del.commit());
  }
  seed(store, {{"x", "1"}});
  EXPECT_TRUE(store.memory()->committed().read_or_throw()->map.contains(b("k")));
  ASSERT_TRUE(old.put(b("k"), b("mine")));
  EXPECT_EQ(err(old.commit()), "transaction conflict");
  seed(store, {{"y", "1"}});
  EXPECT_FALSE(store.memory()->committed().read_or_throw()->map.contains(b("k")));
  EXPECT_EQ(store.memory()->used_bytes(), 4u);
}

// Deletion traces kept for an open snapshot hold memory: a key keeps at most one, and their key
// bytes count against the memory limit.
TEST(MemoryKv, deletion_traces_count_against_the_memory_limit) {
  auto cycle = [](const KvStore& store, const std::string& key) {
    auto put = store.begin(TxnMode::ReadWrite);
    if (!put.put(b(key), b("0123456789")) || !put.commit()) return false;
    auto del = store.begin(TxnMode::ReadWrite);
    return del.delete_key(b(key)) && del.commit();
  };
  // A million put-and-delete cycles of one key under an open snapshot, with 16 MiB to spare.
  const int cycles = testutil::kAddressSpaceCapAvailable ? 1000000 : 20000;
  std::string outcome = testutil::run_in_child({.memory_headroom = 16 << 20}, [&] {
    auto store = KvStore::in_memory();
    store.memory()->set_memory_limit(100);
    auto reader = store.begin(TxnMode::ReadOnly);
    for (int i = 0; i < cycles; ++i) {
      if (!cycle(store, "k")) return false;
    }
    return store.memory()->used_bytes() == 0 && store.memory()->deletion_trace_bytes() == 1;
  });
  EXPECT_EQ(outcome, "ok");

  // Distinct keys: each cycle leaves a 4-byte trace, so the limit ends them ...
  auto store = KvStore::in_memory();
  auto mem = store.memory();
  mem->set_memory_limit(100);
  std::optional<KvTransaction> reader = store.begin(TxnMode::ReadOnly);
  int done = 0;
  while (done < 1000 && cycle(store, fmt::format("k{:03}", done))) ++done;
  EXPECT_EQ(done, 22);  // 22 traces (88 bytes) + the 14 bytes of one more put pass 100
  EXPECT_EQ(mem->used_bytes(), 0u);
  EXPECT_EQ(mem->deletion_trace_bytes(), 88u);
  auto put = store.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(put.put(b("k999"), b("0123456789")));
  EXPECT_EQ(err(put.commit()), "memory limit exceeded: limit=100, requested=102");
  // ... until the snapshot that needed the traces ends; the next commit drops them.
  reader.reset();
  EXPECT_TRUE(cycle(store, "k999"));
  EXPECT_EQ(mem->deletion_trace_bytes(), 0u);
  EXPECT_TRUE(mem->committed().read_or_throw()->map.empty());
}

TEST(MemoryKv, memory_limit_on_commit) {
  auto store = KvStore::in_memory();
  auto mem = store.memory();
  seed(store, {{"k", std::string(89, 'x')}});  // 90 bytes
  mem->set_memory_limit(100);
  {
    auto txn = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(txn.put(b("8bytekey"), b("abc")));
    EXPECT_EQ(err(txn.commit()), "memory limit exceeded: limit=100, requested=101");
    EXPECT_EQ(mem->used_bytes(), 90u);
    EXPECT_EQ(mem->commit_version(), 1u);
  }
  {
    auto txn = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(txn.put(b("8bytekey"), b("ab")));  // exactly 100 passes
    EXPECT_TRUE(txn.commit());
    EXPECT_EQ(mem->used_bytes(), 100u);
  }
  // Lowering the limit below the usage succeeds; deletes still pass, additions fail.
  mem->set_memory_limit(50);
  {
    auto txn = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(txn.put(b("n"), b("")));
    EXPECT_EQ(err(txn.commit()), "memory limit exceeded: limit=50, requested=101");
  }
  {
    auto txn = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(txn.delete_key(b("8bytekey")));
    ASSERT_TRUE(txn.delete_key(b("never-there")));  // delta 0
    EXPECT_TRUE(txn.commit());
    EXPECT_EQ(mem->used_bytes(), 90u);
  }
  {
    // Overwriting shrinks usage (delta negative), even above the limit.
    auto txn = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(txn.put(b("k"), b("1234")));
    EXPECT_TRUE(txn.commit());
    EXPECT_EQ(mem->used_bytes(), 5u);
  }
  mem->set_memory_limit(std::nullopt);
  EXPECT_EQ(mem->memory_limit(), std::nullopt);
}

// The store's rules restated as a model: a commit conflicts when a key it writes changed after
// its snapshot; once it passes, it drops its snapshot, prunes the traces no open snapshot needs,
// fails with the memory limit when the data it adds passes it, and otherwise applies its writes,
// a delete leaving a trace while another snapshot is open. Random interleavings of transactions
// over keys short and long, traces and a limit must give the model's outcome and byte counts.
struct CommitModel {
  struct Entry {
    std::optional<std::string> value;  // none: a deletion trace
    uint64_t version = 0;
  };
  using Data = std::map<std::string, Entry>;
  using Writes = std::map<std::string, std::optional<std::string>>;
  Data data;
  uint64_t version = 0;
  std::optional<uint64_t> limit;

  static uint64_t bytes(const Data& d, bool traces) {
    uint64_t n = 0;
    for (const auto& [k, e] : d) {
      if (e.value && !traces) n += k.size() + e.value->size();
      if (!e.value && traces) n += k.size();
    }
    return n;
  }
  // `others`: the snapshots of the other open transactions.
  std::string commit(uint64_t snapshot, const Writes& writes,
                     const std::multiset<uint64_t>& others) {
    if (writes.empty()) return "ok";
    for (const auto& [k, v] : writes) {
      auto it = data.find(k);
      if (it != data.end() && it->second.version > snapshot) return "transaction conflict";
    }
    const uint64_t horizon = others.empty() ? UINT64_MAX : *others.begin();
    std::erase_if(data,
                  [&](const auto& kv) { return !kv.second.value && kv.second.version <= horizon; });
    Data next = data;
    const uint64_t v = version + 1;
    for (const auto& [k, value] : writes) {
      auto it = next.find(k);
      if (value) {
        next[k] = Entry{value, v};
      } else if (!others.empty()) {
        next[k] = Entry{std::nullopt, v};
      } else if (it != next.end() && it->second.value) {
        next.erase(it);
      }
    }
    const uint64_t before = bytes(data, false) + bytes(data, true);
    const uint64_t after = bytes(next, false) + bytes(next, true);
    if (limit && after > before && after > *limit) {
      return fmt::format("memory limit exceeded: limit={}, requested={}", *limit, after);
    }
    data = std::move(next);
    version = v;
    return "ok";
  }
};

// The store's entries, versions, traces and byte counts are the model's.
void expect_store_is(MemoryKv& store, const CommitModel& model) {
  MemoryKv* mem = &store;
  ASSERT_EQ(mem->commit_version(), model.version);
  const uint64_t used = CommitModel::bytes(model.data, false);
  const uint64_t traces = CommitModel::bytes(model.data, true);
  ASSERT_EQ(mem->used_bytes(), used);
  ASSERT_EQ(mem->deletion_trace_bytes(), traces);
  const auto d = mem->committed().read_or_throw();
  ASSERT_EQ(d->map.size(), model.data.size());
  const size_t trace_count = static_cast<size_t>(std::count_if(
      model.data.begin(), model.data.end(), [](const auto& kv) { return !kv.second.value; }));
  ASSERT_EQ(d->traces.size(), trace_count);
  for (auto it = d->map.begin(); it != d->map.end(); ++it) {
    auto m = model.data.find(to_string(it.key()));
    ASSERT_NE(m, model.data.end());
    ASSERT_EQ(it.entry().version(), m->second.version);
    ASSERT_EQ(it.entry().has_value(), m->second.value.has_value());
    if (m->second.value) {
      ASSERT_EQ(to_string(it.entry().value()), *m->second.value);
    }
  }
  ASSERT_EQ(mem->held_bytes(),
            used + 2 * traces + d->map.held_overhead() + trace_count * kDeletionTraceOverhead);
}

// `prefilled`: keys given values by a first commit, so that the map spans many tree nodes and
// the random commits' inserts split and rebalance them. `limit_from`: the least room a limit
// leaves over the prefilled bytes.
void run_commit_model(const std::vector<std::string>& keys, uint32_t seeds,
                      const std::vector<std::string>& prefilled, uint64_t limit_from) {
  for (uint32_t seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    auto store = KvStore::in_memory();
    auto mem = store.memory();
    CommitModel model;
    if (!prefilled.empty()) {
      auto txn = store.begin(TxnMode::ReadWrite);
      CommitModel::Writes writes;
      for (const std::string& key : prefilled) {
        ASSERT_TRUE(txn.put(b(key), b("v" + key)));
        writes[key] = "v" + key;
      }
      ASSERT_EQ(err(txn.commit()), model.commit(0, writes, {}));
    }
    if (seed % 2 == 0) {
      model.limit = CommitModel::bytes(model.data, false) + limit_from + pick(60);
      mem->set_memory_limit(model.limit);
    }
    struct Open {
      KvTransaction txn;
      uint64_t snapshot;
      CommitModel::Writes writes;
    };
    std::vector<std::unique_ptr<Open>> open;
    for (int step = 0; step < 400; ++step) {
      const size_t what = pick(10);
      if (open.empty() || (what == 0 && open.size() < 4)) {
        open.push_back(
            std::make_unique<Open>(Open{store.begin(TxnMode::ReadWrite), model.version, {}}));
        continue;
      }
      const size_t at = pick(open.size());
      Open& o = *open[at];
      const std::string& key = keys[pick(keys.size())];
      if (what <= 4) {
        const std::string value(pick(24), static_cast<char>('a' + pick(26)));
        ASSERT_TRUE(o.txn.put(b(key), b(value)));
        o.writes[key] = value;
      } else if (what <= 6) {
        ASSERT_TRUE(o.txn.delete_key(b(key)));
        o.writes[key] = std::nullopt;
      } else {
        std::multiset<uint64_t> others;
        for (const auto& other : open) {
          if (other.get() != &o) others.insert(other->snapshot);
        }
        const std::string want = what == 9 ? "ok" : model.commit(o.snapshot, o.writes, others);
        const std::string got = what == 9 ? err(o.txn.rollback()) : err(o.txn.commit());
        ASSERT_EQ(got, want) << "step " << step;
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(at));
        {
          SCOPED_TRACE(fmt::format("step {} {}", step, got));
          expect_store_is(*mem, model);
        }
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

TEST(MemoryKv, random_interleaved_commits_match_a_model) {
  run_commit_model(
      {"a", "ab", "b", "k0123456789abcd", "k0123456789abcde", "k0123456789abcdef0", "z", ""}, 40,
      {}, 60);
}

// Commits of a few keys each over a map of many nodes: new keys land in full nodes among
// rewritten and deleted ones, so an insert that splits a node comes before other writes of the
// same commit.
TEST(MemoryKv, random_commits_over_a_large_map_match_a_model) {
  std::vector<std::string> keys, prefilled;
  for (int i = 0; i < 2400; ++i) {
    keys.push_back(fmt::format("r{:05}", i * 7 % 2400));
    if (i % 3 != 0) prefilled.push_back(keys.back());
  }
  run_commit_model(keys, 8, prefilled, 60);
}

// Loads of thousands of keys in one commit, written as a load writes them: rows ascending,
// some over rows already there, each with a unique index's probe delete and its entry (ascending
// in a key space of their own, some long), deletes of stored rows, and stray keys out of order,
// with another transaction's snapshot open across some of them (the deletes then leave traces).
// The commit applies such sets a block at a time in runs; the model says what one write at a
// time gives.
TEST(MemoryKv, large_interleaved_commits_match_a_model) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto store = KvStore::in_memory();
    auto mem = store.memory();
    CommitModel model;
    std::optional<KvTransaction> reader;
    uint64_t reader_snapshot = 0;
    for (int round = 0; round < 4; ++round) {
      if (rng() % 2 == 0) {
        reader.emplace(store.begin(TxnMode::ReadWrite));
        reader_snapshot = model.version;
      } else {
        reader.reset();
      }
      auto txn = store.begin(TxnMode::ReadWrite);
      CommitModel::Writes writes;
      auto put = [&](const std::string& key, std::string value) {
        ASSERT_TRUE(txn.put(b(key), b(value)));
        writes[key] = std::move(value);
      };
      auto del = [&](const std::string& key) {
        ASSERT_TRUE(txn.delete_key(b(key)));
        writes[key] = std::nullopt;
      };
      const int from = static_cast<int>(rng() % 6000);
      const int rows = 500 + static_cast<int>(rng() % 3000);
      for (int n = from; n < from + rows; ++n) {
        put(fmt::format("r{:06}", n), std::string(20 + rng() % 40, static_cast<char>('a' + round)));
        const std::string probe = fmt::format("i{:06}", n * 3 + round);
        del(probe);
        put(probe + (n % 5 == 0 ? ".long-entry-tail-" : ".") + std::to_string(n), "");
        if (rng() % 50 == 0) del(fmt::format("r{:06}", rng() % 9000));
        if (rng() % 80 == 0) put(fmt::format("s{:06}", rng() % 9000), "stray");
      }
      std::multiset<uint64_t> others;
      if (reader) others.insert(reader_snapshot);
      ASSERT_EQ(err(txn.commit()), model.commit(model.version, writes, others));
      expect_store_is(*mem, model);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Large commits that erase stored entries written in every order (descending, shuffled, in
// ascending stretches that overlap), among rewrites and inserts: the erases are made in the order
// read, each found from the one before or searched for, and the store is what the model says.
TEST(MemoryKv, large_commits_erase_keys_written_in_any_order) {
  std::vector<std::string> keys;
  for (int i = 0; i < 6000; ++i) {
    keys.push_back(i % 7 == 0 ? fmt::format("row-with-a-long-key-{:05}", i)
                              : fmt::format("r{:05}", i));
  }
  for (int order = 0; order < 3; ++order) {
    SCOPED_TRACE(order);
    std::mt19937 rng(order + 1);
    auto store = KvStore::in_memory();
    auto mem = store.memory();
    CommitModel model;
    {
      auto txn = store.begin(TxnMode::ReadWrite);
      CommitModel::Writes writes;
      for (const std::string& key : keys) {
        ASSERT_TRUE(txn.put(b(key), b("v" + key)));
        writes[key] = "v" + key;
      }
      ASSERT_EQ(err(txn.commit()), model.commit(0, writes, {}));
    }
    for (int round = 0; round < 3; ++round) {
      std::vector<std::string> picked;
      for (const std::string& key : keys) {
        if (rng() % 3 == 0) picked.push_back(key);
      }
      if (order == 0) std::reverse(picked.begin(), picked.end());
      if (order == 1) std::shuffle(picked.begin(), picked.end(), rng);
      if (order == 2) {
        // Stretches of 64 ascending keys, each starting below where the one before ended.
        for (size_t at = 0; at + 64 < picked.size(); at += 64) {
          std::rotate(picked.begin() + at, picked.begin() + at + 32, picked.begin() + at + 64);
        }
      }
      auto txn = store.begin(TxnMode::ReadWrite);
      CommitModel::Writes writes;
      for (const std::string& key : picked) {
        if (rng() % 4 == 0) {
          const std::string value(rng() % 30, 'w');
          ASSERT_TRUE(txn.put(b(key), b(value)));
          writes[key] = value;
        } else {
          ASSERT_TRUE(txn.delete_key(b(key)));
          writes[key] = std::nullopt;
        }
        if (rng() % 20 == 0) {
          const std::string fresh = key + "+" + std::to_string(round);
          ASSERT_TRUE(txn.put(b(fresh), b("new")));
          writes[fresh] = "new";
        }
      }
      ASSERT_EQ(err(txn.commit()), model.commit(model.version, writes, {}));
      expect_store_is(*mem, model);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Commits `txn` with the calling thread's allocation `n` from now failing: none when it threw.
std::optional<CoreResult<void>> commit_failing_allocation(KvTransaction& txn, long n) {
  std::optional<CoreResult<void>> done;
  kvtest::fail_allocation_in(n);
  try {
    done = txn.commit();
  } catch (const std::bad_alloc&) {
  }
  kvtest::fail_allocation_in(-1);
  return done;
}

// A commit whose allocation fails applies nothing: what its apply pass works in is taken before
// it takes its version. Each allocation of the commit fails in turn, for a set applied at
// validation's bounds and one applied a block at a time (rewrites of the same size and erases,
// so that the map itself allocates nothing while applying).
TEST(MemoryKv, a_commit_whose_allocation_fails_applies_nothing) {
  for (const int keys : {200, 1500}) {
    SCOPED_TRACE(keys);
    auto store = KvStore::in_memory();
    auto mem = store.memory();
    auto key = [](int i) { return b(fmt::format("r{:06}", i)); };
    {
      auto txn = store.begin(TxnMode::ReadWrite);
      for (int i = 0; i < keys; ++i) ASSERT_TRUE(txn.put(key(i), Bytes(24, 'a')));
      ASSERT_TRUE(txn.commit());
    }
    const uint64_t version = mem->commit_version();
    const uint64_t used = mem->used_bytes();
    // Every key as the commit leaves it (`applied`) or as it was before.
    auto expect_values = [&](bool applied) {
      auto txn = store.begin(TxnMode::ReadOnly);
      for (int i = 0; i < keys; ++i) {
        const auto got = txn.get(key(i));
        ASSERT_TRUE(got);
        if (applied && i % 4 == 0) {
          ASSERT_EQ(*got, std::nullopt) << i;
        } else {
          ASSERT_EQ(*got, std::optional<Bytes>(Bytes(24, applied ? 'b' : 'a'))) << i;
        }
      }
    };
    for (long n = 0;; ++n) {
      auto txn = store.begin(TxnMode::ReadWrite);
      for (int i = 0; i < keys; ++i) {
        ASSERT_TRUE(i % 4 == 0 ? txn.delete_key(key(i)) : txn.put(key(i), Bytes(24, 'b')));
      }
      const auto done = commit_failing_allocation(txn, n);
      if (done) {
        ASSERT_TRUE(*done) << done->error().message();
        EXPECT_EQ(mem->commit_version(), version + 1);
        expect_values(true);
        break;
      }
      SCOPED_TRACE(n);
      ASSERT_EQ(mem->commit_version(), version);
      ASSERT_EQ(mem->used_bytes(), used);
      expect_values(false);
    }
  }
}

// A snapshot begun while a commit applies takes that commit's version; when the commit then
// fails, the version stays used up, so that the next commit's changes are newer than the
// snapshot and it never reads them. The snapshot is begun just as the commit's allocation
// fails, at allocations spread over the commit (inserts, so that the map grows while applying).
SnapshotLease* g_failure_snapshot_lease = nullptr;
MemoryKv* g_failure_snapshot_store = nullptr;
void begin_snapshot_at_failure() {
  *g_failure_snapshot_lease = g_failure_snapshot_store->acquire_snapshot();
}

TEST(MemoryKv, a_snapshot_begun_while_a_failing_commit_applies_predates_the_next_commit) {
  const int keys = 3000;
  auto key = [](int i) { return b(fmt::format("m{:06}", i)); };
  long total = 0;
  size_t during_apply = 0;
  for (long n = 0;; n += 41) {
    auto store = KvStore::in_memory();
    auto mem = store.memory();
    {
      auto seed = store.begin(TxnMode::ReadWrite);
      for (int i = 0; i < keys; i += 2) ASSERT_TRUE(seed.put(key(i), Bytes(16, 'v')));
      ASSERT_TRUE(seed.commit());
    }
    const uint64_t before = mem->commit_version();
    auto txn = store.begin(TxnMode::ReadWrite);
    for (int i = 1; i < keys; i += 2) ASSERT_TRUE(txn.put(key(i), Bytes(16, 'v')));
    SnapshotLease lease;
    g_failure_snapshot_lease = &lease;
    g_failure_snapshot_store = mem.get();
    before_failed_allocation(&begin_snapshot_at_failure);
    const auto done = commit_failing_allocation(txn, n);
    before_failed_allocation(nullptr);
    if (done) {
      ASSERT_TRUE(*done) << done->error().message();
      total = n;
      break;
    }
    SCOPED_TRACE(n);
    ASSERT_NE(lease.version(), 0u);
    if (lease.version() == before + 1) ++during_apply;  // the failing commit's version
    auto next = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(next.put(b("q"), b("1")));
    ASSERT_TRUE(next.commit());
    EXPECT_GT(mem->commit_version(), lease.version());
    lease.release();
  }
  EXPECT_GT(total, 0);
  EXPECT_GT(during_apply, 0u);
}

// A key longer than an entry can hold is refused when it is written, before any commit; the
// transaction keeps its other writes. The key is a view of reserved, untouched pages: the check
// reads only its length.
TEST(MemoryKv, a_key_the_store_cannot_hold_is_refused_when_written) {
  const size_t size = CommittedMap::kMaxKeySize + 1;
  void* pages =
      ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  const ByteView huge(static_cast<const uint8_t*>(pages), size);
  auto store = KvStore::in_memory();
  auto txn = store.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(txn.put(b("a"), b("1")));
  EXPECT_EQ(err(txn.put_view(huge, b("v"))), "invalid format: key too long");
  EXPECT_EQ(err(txn.delete_key_view(huge)), "invalid format: key too long");
  ASSERT_TRUE(txn.commit());
  auto owned = std::move(*store.begin_owned_transaction(TxnMode::ReadWrite));
  EXPECT_EQ(err(owned->write_view(huge, b("v"))), "invalid format: key too long");
  EXPECT_EQ(err(owned->write_view(huge, std::nullopt)), "invalid format: key too long");
  ASSERT_TRUE(owned->put(b("b"), b("2")));
  ASSERT_TRUE(owned->commit());
  ::munmap(pages, size);
  auto r = store.begin(TxnMode::ReadOnly);
  EXPECT_EQ(drain(*r.scan_prefix(b(""))), "a=1,b=2");
  EXPECT_EQ(store.memory()->commit_version(), 2u);
}

// The same for every kind of change a commit makes, each allocation failing in turn, with and
// without an older snapshot open: inserts (single, and runs of neighbours in a large set),
// values rewritten at the same size and at others, erases, deletion traces made, renewed and
// written over, keys deleted that were never stored, and a range deletion; short and long keys.
// A commit that throws leaves the store as before (entries, versions, byte counts) and usable;
// one that completes leaves what the same commit leaves on a store where nothing fails.
TEST(MemoryKv, a_commit_that_fails_to_allocate_changes_nothing_or_applies_whole) {
  struct Case {
    const char* name;
    int keys;  // the write set applied at its bounds (small) or a block at a time (large)
    bool snapshot_open;
  };
  const Case cases[] = {
      {"small, no snapshot", 60, false},
      {"small, snapshot open", 60, true},
      {"large, no snapshot", 900, false},
      {"large, snapshot open", 900, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = [](int i) {
      return b(i % 2 == 0 ? fmt::format("k{:05}", i) : fmt::format("k{:05}-a-long-key-tail", i));
    };
    auto value = [](int i, int round) {
      return Bytes(20 + (i * 7 + round * 13) % 50, 'a' + round);
    };
    // Every sixth key deleted first, so that the commit meets traces while a snapshot is open.
    auto seed = [&](const KvStore& store) {
      auto txn = store.begin(TxnMode::ReadWrite);
      for (int i = 0; i < c.keys; ++i) ASSERT_TRUE(txn.put(key(i), value(i, 0)));
      ASSERT_TRUE(txn.commit());
    };
    // Then, the snapshot closed or not, one more commit: it drops the traces no snapshot needs,
    // which any later commit would drop first.
    auto trace = [&](const KvStore& store, std::unique_ptr<OwnedTransaction>& snapshot) {
      {
        auto txn = store.begin(TxnMode::ReadWrite);
        for (int i = 5; i < c.keys; i += 6) ASSERT_TRUE(txn.delete_key(key(i)));
        ASSERT_TRUE(txn.commit());
      }
      if (!c.snapshot_open) snapshot.reset();
      auto txn = store.begin(TxnMode::ReadWrite);
      ASSERT_TRUE(txn.put(b("y"), b("0")));
      ASSERT_TRUE(txn.commit());
    };
    auto change = [&](const KvStore& store) {
      auto txn = store.begin(TxnMode::ReadWrite);
      for (int i = 0; i < c.keys; ++i) {
        switch (i % 6) {
          case 0:
            EXPECT_TRUE(txn.delete_key(key(i)));
            break;
          case 1:
            EXPECT_TRUE(txn.put(
                key(i), value(i, 0).size() % 2 ? value(i, 1) : Bytes(value(i, 0).size(), 'c')));
            break;
          case 2:  // a new key beside a stored one, and a delete of a key never stored
            EXPECT_TRUE(txn.put(key(i), value(i, 2)));
            EXPECT_TRUE(txn.put(b(to_string(key(i)) + "+"), value(i, 3)));
            EXPECT_TRUE(txn.delete_key(b(to_string(key(i)) + "-")));
            break;
          case 3:
          case 4:
            break;
          case 5:  // over a trace: a value, or a delete again
            EXPECT_TRUE(i % 12 == 5 ? txn.put(key(i), value(i, 4)) : txn.delete_key(key(i)));
            break;
        }
      }
      // Runs of new keys, and a range deleted over stored keys.
      for (int i = 0; i < c.keys / 3; ++i)
        EXPECT_TRUE(txn.put(b(fmt::format("n{:05}", i)), value(i, 5)));
      EXPECT_TRUE(txn.delete_range(key(c.keys / 2), key(c.keys / 2 + 12)));
      return txn;
    };
    // The bytes held too: the leaves the inserts split are joined again.
    struct State {
      std::string entries;
      uint64_t version, used, traces, held;
      bool operator==(const State&) const = default;
    };
    auto state_of = [](const KvStore& store) {
      auto r = store.begin(TxnMode::ReadOnly);
      auto mem = store.memory();
      return State{drain(*r.scan_prefix(b(""))), mem->commit_version(), mem->used_bytes(),
                   mem->deletion_trace_bytes(), mem->held_bytes()};
    };
    // The commit where nothing fails.
    auto reference = KvStore::in_memory();
    seed(reference);
    auto reference_snapshot = *reference.begin_owned_transaction(TxnMode::ReadOnly);
    trace(reference, reference_snapshot);
    {
      auto txn = change(reference);
      ASSERT_TRUE(txn.commit());
    }
    const State applied = state_of(reference);

    auto store = KvStore::in_memory();
    seed(store);
    auto snapshot = *store.begin_owned_transaction(TxnMode::ReadOnly);
    trace(store, snapshot);
    const State before = state_of(store);
    for (long n = 0;; ++n) {
      auto txn = change(store);
      const auto done = commit_failing_allocation(txn, n);
      if (done) {
        ASSERT_TRUE(*done) << done->error().message();
        EXPECT_EQ(state_of(store), applied);
        break;
      }
      SCOPED_TRACE(n);
      ASSERT_EQ(state_of(store), before);
    }
    // Still usable: another commit, and the snapshot reads a key no commit changed.
    {
      auto txn = store.begin(TxnMode::ReadWrite);
      ASSERT_TRUE(txn.put(b("z"), b("1")));
      ASSERT_TRUE(txn.commit());
    }
    if (c.snapshot_open) {
      auto got = snapshot->get(key(3));
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, std::optional<Bytes>(value(3, 0)));
    }
  }
}

// A transaction that begins while a large commit is being applied reads the store either as it
// was before the commit or with all of it: the commit erases a key (keeping no trace when no
// snapshot was open at its validation) and inserts another. A reader finds both absent only
// when its snapshot is older than a commit that took the value it would read, and it then cannot
// commit; had it taken the version before the commit's during its apply, it would find both
// absent with nothing to tell it so.
TEST(MemoryKv, a_transaction_begun_during_a_commit_reads_it_whole_or_not_at_all) {
  constexpr int kRounds = 12;
  auto store = KvStore::in_memory();
  {
    auto txn = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(txn.put(b("a"), b("1")));
    ASSERT_TRUE(txn.commit());
  }
  // Each round the reader begins once the writer is about to commit, at a delay that moves
  // over the commit's length, and holds no snapshot when the next commit is validated.
  std::atomic<int> committing{-1};
  std::atomic<int> read{-1};
  std::thread reader([&] {
    for (int round = 0; round < kRounds; ++round) {
      while (committing.load() < round) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(3 * round));
      {
        auto txn = std::move(*store.begin_owned_transaction(TxnMode::ReadOnly));
        const auto a = txn->get(b("a"));
        const auto z = txn->get(b("z"));
        EXPECT_TRUE(a && z);
        if (a && z) {
          // Both absent only to a snapshot older than the commit, whose value is gone: it must
          // not pass as a consistent read.
          if (!a->has_value() && !z->has_value()) {
            EXPECT_FALSE(txn->commit()) << round;
          } else {
            EXPECT_NE(a->has_value(), z->has_value()) << round;
          }
        }
      }
      read = round;
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    auto txn = store.begin(TxnMode::ReadWrite);
    const bool forward = round % 2 == 0;
    ASSERT_TRUE(txn.delete_key(b(forward ? "a" : "z")));
    ASSERT_TRUE(txn.put(b(forward ? "z" : "a"), b("1")));
    for (int i = 0; i < 100000; ++i) {
      ASSERT_TRUE(txn.put(b(fmt::format("m{:02}{:07}", round, i)), Bytes(16, 'v')));
    }
    committing = round;
    ASSERT_TRUE(txn.commit());
    while (read.load() < round) std::this_thread::yield();
  }
  reader.join();
}

// A commit rewriting a large value with one of the same size, or a little smaller, writes it in
// place: the entry keeps its block.
TEST(MemoryKv, a_large_value_rewritten_by_a_commit_keeps_its_block) {
  auto store = KvStore::in_memory();
  auto mem = store.memory();
  auto block_of = [&](std::string_view key) {
    auto data = mem->committed().read_or_throw();
    return &data->map.find(as_bytes(key)).entry();
  };
  const size_t size = CommittedMap::kLargeValue + 5000;
  auto commit = [&](size_t n, char c) {
    auto txn = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(txn.put(b("big"), Bytes(n, c)));
    ASSERT_TRUE(txn.put(b("small"), b("1")));
    ASSERT_TRUE(txn.commit());
  };
  commit(size, 'a');
  const CommittedEntry* block = block_of("big");
  commit(size, 'b');
  EXPECT_EQ(block_of("big"), block);
  commit(size - 16, 'c');
  EXPECT_EQ(block_of("big"), block);
  auto r = store.begin(TxnMode::ReadOnly);
  EXPECT_EQ(*r.get(b("big")), std::optional<Bytes>(Bytes(size - 16, 'c')));
}

TEST(MemoryKv, scans_merge_write_set_over_committed) {
  auto store = KvStore::in_memory();
  seed(store, {{"a1", "1"}, {"a2", "2"}, {"a3", "3"}, {"b1", "x"}});
  auto txn = store.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(txn.put(b("a2"), b("two")));
  ASSERT_TRUE(txn.delete_key(b("a3")));
  ASSERT_TRUE(txn.put(b("a0"), b("zero")));
  ASSERT_TRUE(txn.put(b("c"), b("c")));
  EXPECT_EQ(drain(*txn.scan_prefix(b("a"))), "a0=zero,a1=1,a2=two");
  EXPECT_EQ(drain(*txn.scan_prefix(b(""))), "a0=zero,a1=1,a2=two,b1=x,c=c");
  EXPECT_EQ(drain(*txn.scan_range(b("a1"), b("b1"))), "a1=1,a2=two");
  EXPECT_EQ(drain(*txn.scan_range(b("a1"), b("a1"))), "");
  EXPECT_EQ(drain(*txn.scan_range(b("b"), b("a"))), "");  // reversed: empty
  // K followed by 00 62 as start excludes K; as end includes it.
  Bytes after = b("a1");
  after.push_back(0);
  after.push_back(0x62);
  EXPECT_EQ(drain(*txn.scan_range(after, b("a3"))), "a2=two");
  EXPECT_EQ(drain(*txn.scan_range(b("a1"), after)), "a1=1");
  auto it = *txn.scan_prefix(b(""));
  EXPECT_EQ(it.nth(2)->first, b("a2"));
  EXPECT_EQ(it.skip(10), 2u);
  EXPECT_FALSE(it.next());
}

TEST(MemoryKv, prefix_of_ff_bytes_has_no_end) {
  auto store = KvStore::in_memory();
  seed(store, {{"\xff", "1"}, {"\xff\xff", "2"}, {"\xfe", "0"}});
  auto txn = store.begin(TxnMode::ReadOnly);
  EXPECT_EQ(drain(*txn.scan_prefix(b("\xff"))), "\xff=1,\xff\xff=2");
}

TEST(MemoryKv, scan_records_only_consumed_committed_keys) {
  auto store = KvStore::in_memory();
  seed(store, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}});
  auto txn = store.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(txn.put(b("b"), b("mine")));
  ASSERT_TRUE(txn.put(b("bb"), b("only-mine")));
  {
    auto it = *txn.scan_prefix(b(""));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(it.next());  // a, b (shadowed), bb
  }
  // Another transaction rewrites c and d (peeked or not reached): no conflict.
  seed(store, {{"c", "x"}, {"d", "x"}});
  EXPECT_TRUE(txn.commit());

  // Rewriting a consumed key does conflict.
  auto txn2 = store.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(txn2.put(b("z"), b("z")));
  {
    auto it = *txn2.scan_prefix(b(""));
    ASSERT_TRUE(it.next());
  }
  seed(store, {{"a", "new"}});
  EXPECT_EQ(err(txn2.commit()), "transaction conflict");
}

TEST(MemoryKv, scan_conflicts_on_keys_changed_after_snapshot) {
  auto store = KvStore::in_memory();
  seed(store, {{"a", "1"}, {"b", "2"}});
  auto reader = store.begin(TxnMode::ReadOnly);
  seed(store, {{"b", "changed"}});
  // The scan cannot show b's value at the snapshot, so the view is incomplete ...
  EXPECT_EQ(drain(*reader.scan_prefix(b(""))), "a=1");
  // ... and the commit says so instead of succeeding silently.
  EXPECT_EQ(err(reader.commit()), "transaction conflict");
}

// A key first given a value after the snapshot, then rewritten (once or twice, by later commits
// while the snapshot is open), was absent at the snapshot: the scan passes it over with no
// conflict, as it does a key that was never rewritten. The rewrite keeps the key's birth.
TEST(MemoryKv, keys_born_after_the_snapshot_stay_absent_when_rewritten) {
  for (const TxnMode mode : {TxnMode::ReadOnly, TxnMode::ReadWrite}) {
    for (const int rewrites : {0, 1, 2}) {
      auto store = KvStore::in_memory();
      seed(store, {{"a", "1"}, {"c", "3"}});
      auto txn = store.begin(mode);
      seed(store, {{"b", "born"}});
      for (int i = 0; i < rewrites; ++i) seed(store, {{"b", "rewritten" + std::to_string(i)}});
      EXPECT_EQ(drain(*txn.scan_prefix(b(""))), "a=1,c=3");
      EXPECT_TRUE(txn.commit()) << static_cast<int>(mode) << " " << rewrites;
    }
  }
}

// A key changed after the snapshot conflicts only once the scan is asked for what lies past it:
// finding the next pair to hand out steps over it, which is no read of it.
TEST(MemoryKv, scan_conflicts_only_on_changed_keys_it_was_asked_past) {
  for (const TxnMode mode : {TxnMode::ReadOnly, TxnMode::ReadWrite}) {
    for (const int taken : {1, 2, 3}) {
      auto store = KvStore::in_memory();
      seed(store, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
      auto txn = store.begin(mode);
      seed(store, {{"b", "changed"}});
      {
        auto it = *txn.scan_prefix(b(""));
        for (int i = 0; i < taken; ++i) it.next();  // a; then c past b; then the end
      }
      const auto done = txn.commit();
      if (taken == 1) {
        EXPECT_TRUE(done) << static_cast<int>(mode);
      } else {
        EXPECT_EQ(err(done), "transaction conflict") << static_cast<int>(mode) << " " << taken;
      }
    }
  }
}

// A commit while one of the transaction's own scan iterators is open would wait for itself.
TEST(MemoryKv, commit_with_open_scan_is_refused_not_hung) {
  auto store = KvStore::in_memory();
  seed(store, {{"a", "1"}, {"b", "2"}});
  auto txn = store.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(txn.put(b("c"), b("3")));
  auto it = *txn.scan_prefix(b(""));
  ASSERT_TRUE(it.next());
  EXPECT_EQ(err(txn.commit()), "transaction is closed");
  EXPECT_TRUE(it.next());  // the iterator stays usable
  auto check = store.begin(TxnMode::ReadOnly);
  EXPECT_EQ(read(check, "c"), std::nullopt);

  // Another transaction's commit on this thread would wait for that iterator too.
  auto other = store.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(other.put(b("e"), b("5")));
  EXPECT_EQ(err(other.commit()), "transaction is closed");
  it = KvScanIterator::from_pairs({});

  // An iterator run to its end releases the lock: commit works.
  auto txn2 = store.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(txn2.put(b("d"), b("4")));
  auto it2 = *txn2.scan_prefix(b(""));
  while (it2.next()) {
  }
  EXPECT_TRUE(txn2.commit());
}

TEST(KvTransaction, owned_adapter_refuses_commit_and_rollback) {
  auto store = KvStore::in_memory();
  auto owned = *store.begin_owned_transaction(TxnMode::ReadWrite);
  {
    auto adapter = KvTransaction::borrow_owned(*owned);
    ASSERT_TRUE(adapter.put(b("k"), b("v")));
    EXPECT_EQ(read(adapter, "k"), "v");
    EXPECT_EQ(drain(*adapter.scan_prefix(b(""))), "k=v");
    const std::string refusal =
        "invalid parameter owned_transaction_adapter: terminal ownership belongs to "
        "OwnedTransactionSession";
    EXPECT_EQ(err(adapter.commit()), refusal);
    EXPECT_EQ(err(adapter.rollback()), refusal);
  }
  EXPECT_TRUE(owned->commit());
  auto check = store.begin(TxnMode::ReadOnly);
  EXPECT_EQ(read(check, "k"), "v");
}

TEST(KvStore, transactions_keep_the_engine_alive) {
  std::optional<KvTransaction> txn;
  {
    auto store = KvStore::in_memory();
    seed(store, {{"k", "v"}});
    txn.emplace(store.begin(TxnMode::ReadWrite));
  }
  EXPECT_EQ(read(*txn, "k"), "v");
  ASSERT_TRUE(txn->put(b("j"), b("w")));
  EXPECT_TRUE(txn->commit());
}

// Snapshots begun and released in any order keep exactly the deletion traces some open snapshot
// predates: after each commit the store holds a trace for each deletion newer than the oldest
// open snapshot (and made while one was open), checked against a model over random begins,
// releases and deletions.
TEST(MemoryKv, open_snapshots_released_in_any_order_keep_the_traces_they_predate) {
  auto store = KvStore::in_memory();
  MemoryKv& mem = *store.memory();
  std::mt19937 rng(7405);
  std::vector<std::pair<uint64_t, KvTransaction>> open;  // version at begin, reader
  std::vector<uint64_t> traces;                          // versions of the deletions kept
  int key = 0;
  size_t most = 0;
  for (int step = 0; step < 600; ++step) {
    const unsigned op = rng() % 4;
    if (op == 0 && open.size() < 12) {
      const uint64_t v = mem.commit_version();
      open.emplace_back(v, store.begin(rng() % 2 ? TxnMode::ReadOnly : TxnMode::ReadWrite));
    } else if (op == 1 && !open.empty()) {
      const size_t i = rng() % open.size();
      ASSERT_TRUE(open[i].second.rollback());
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (op == 2) {
      const std::string k = "d" + std::to_string(key++);
      seed(store, {{k, "v"}});
      auto del = store.begin(TxnMode::ReadWrite);
      ASSERT_TRUE(del.delete_key(b(k)));
      ASSERT_TRUE(del.commit());
      if (!open.empty()) traces.push_back(mem.commit_version());
    }
    // A commit prunes what no open snapshot needs.
    seed(store, {{"z", std::to_string(step)}});
    std::optional<uint64_t> oldest;
    for (const auto& [v, txn] : open) oldest = std::min(oldest.value_or(v), v);
    std::erase_if(traces, [&](uint64_t t) { return !oldest || t <= *oldest; });
    ASSERT_EQ(mem.committed().read_or_throw()->traces.size(), traces.size()) << step;
    most = std::max(most, traces.size());
  }
  EXPECT_GT(most, 10u);
}
}  // namespace
}  // namespace morvel
