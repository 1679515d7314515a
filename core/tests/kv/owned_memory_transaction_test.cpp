#include "core/kv/owned_memory_transaction.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <random>

#include "core/kv/owned_txn_state.h"
#include "core/tests/kv/kv_test_util.h"

namespace morvel {
namespace {

using namespace kvtest;

std::unique_ptr<OwnedTransaction> begin(const KvStore& s, TxnMode m = TxnMode::ReadWrite) {
  return std::move(*s.begin_owned_transaction(m));
}

std::optional<std::string> oget(OwnedTransaction& t, std::string_view k) {
  auto r = t.get(as_bytes(k));
  EXPECT_TRUE(r) << r.error().message();
  if (!r || !*r) return std::nullopt;
  return to_string(**r);
}

std::string collect(std::unique_ptr<OwnedScanCursor> c) {
  auto pairs = collect_owned_scan(std::move(c));
  if (!pairs) return "error: " + pairs.error().message();
  std::string out;
  for (auto& [k, v] : *pairs) out += (out.empty() ? "" : ",") + to_string(k) + "=" + to_string(v);
  return out;
}

TEST(OwnedMemoryTransaction, reads_own_writes_then_snapshot) {
  auto store = KvStore::in_memory();
  seed(store, {{"a", "1"}, {"b", "2"}});
  auto t = begin(store);
  EXPECT_EQ(t->mode(), TxnMode::ReadWrite);
  ASSERT_TRUE(t->put(b("c"), b("3")));
  ASSERT_TRUE(t->delete_key(b("a")));
  EXPECT_EQ(oget(*t, "a"), std::nullopt);
  EXPECT_EQ(oget(*t, "c"), "3");
  EXPECT_EQ(collect(*t->scan_prefix(b(""))), "b=2,c=3");
  ASSERT_TRUE(t->commit());
  EXPECT_EQ(err(t->get(b("b"))), "transaction is closed");
  // Several keys in one call: refused alike once ended, unless no key is asked for.
  std::vector<std::optional<Bytes>> values(1);
  const Bytes key = b("b");
  const std::vector<ByteView> keys{key};
  EXPECT_EQ(err(KvTransaction::borrow_owned(*t).get_ascending(keys, values)),
            "transaction is closed");
  EXPECT_EQ(err(KvTransaction::borrow_owned(*t).get_ascending({}, values)), "ok");
  EXPECT_TRUE(values.empty());
  auto check = store.begin(TxnMode::ReadOnly);
  EXPECT_EQ(drain(*check.scan_prefix(b(""))), "b=2,c=3");
}

TEST(OwnedMemoryTransaction, ids_come_from_the_store_counter) {
  auto store = KvStore::in_memory();
  auto plain = store.begin(TxnMode::ReadOnly);
  auto t1 = begin(store);
  auto t2 = begin(store, TxnMode::ReadOnly);
  EXPECT_EQ(t1->id(), plain.as_memory()->txn_id() + 1);
  EXPECT_EQ(t2->id(), t1->id() + 1);
  EXPECT_EQ(t2->mode(), TxnMode::ReadOnly);
}

// A key overwritten after the snapshot reads as absent: the commit must not then succeed.
TEST(OwnedMemoryTransaction, snapshot_miss_makes_commit_conflict) {
  for (TxnMode mode : {TxnMode::ReadOnly, TxnMode::ReadWrite}) {
    auto store = KvStore::in_memory();
    seed(store, {{"k", "old"}});
    auto t = begin(store, mode);
    seed(store, {{"k", "new"}});
    EXPECT_EQ(oget(*t, "k"), std::nullopt);
    EXPECT_EQ(err(t->commit()), "transaction conflict");
  }
  // The same through a scan, and through a deletion after the snapshot.
  auto store = KvStore::in_memory();
  seed(store, {{"k", "old"}, {"j", "x"}});
  auto t = begin(store, TxnMode::ReadOnly);
  {
    auto del = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(del.delete_key(b("k")));
    ASSERT_TRUE(del.commit());
  }
  EXPECT_EQ(collect(*t->scan_prefix(b(""))), "j=x");
  EXPECT_EQ(err(t->commit()), "transaction conflict");
}

// The store keeps only each key's newest state. A snapshot read that reports a key absent is
// right when the key had no value at the snapshot, and the commit must then succeed; it fails
// only when the key had a value at the snapshot that the read could not return.
TEST(OwnedMemoryTransaction, reads_of_keys_absent_at_the_snapshot_commit) {
  struct Op {
    const char* key;
    std::optional<const char*> value;  // none = delete
  };
  struct Case {
    const char* name;
    std::vector<Op> before, after;  // one commit each, before and after the reader begins
    bool conflict;
  } cases[] = {
      {"inserted after", {}, {{"row2", "x"}}, false},
      {"inserted and deleted after", {}, {{"row2", "x"}, {"row2", {}}}, false},
      {"deleted before, inserted again after",
       {{"row2", "x"}, {"row2", {}}},
       {{"row2", "y"}},
       false},
      {"overwritten after", {{"row2", "x"}}, {{"row2", "y"}}, true},
      {"deleted after", {{"row2", "x"}}, {{"row2", {}}}, true},
      {"deleted and inserted again after", {{"row2", "x"}}, {{"row2", {}}, {"row2", "y"}}, true},
  };
  enum Reader { OwnedGet, OwnedGetAscending, OwnedScan, PlainScan };
  enum Writes { ReadOnly, WriteFree, WritesElsewhere };
  for (const Case& c : cases) {
    for (Reader reader : {OwnedGet, OwnedGetAscending, OwnedScan, PlainScan}) {
      for (Writes writes : {ReadOnly, WriteFree, WritesElsewhere}) {
        auto store = KvStore::in_memory();
        auto oldest = store.begin(TxnMode::ReadOnly);  // keeps deletion traces alive
        auto apply = [&](const std::vector<Op>& ops) {
          for (const Op& op : ops) {
            auto t = store.begin(TxnMode::ReadWrite);
            ASSERT_TRUE(op.value ? t.put(b(op.key), b(*op.value)) : t.delete_key(b(op.key)));
            ASSERT_TRUE(t.commit());
          }
        };
        seed(store, {{"row1", "1"}});
        apply(c.before);
        const TxnMode mode = writes == ReadOnly ? TxnMode::ReadOnly : TxnMode::ReadWrite;
        const std::string label = std::string(c.name) + " / reader " + std::to_string(reader) +
                                  " / writes " + std::to_string(writes);
        std::string result;
        if (reader == PlainScan) {
          auto t = store.begin(mode);
          apply(c.after);
          EXPECT_EQ(drain(*t.scan_prefix(b("row"))), "row1=1") << label;
          if (writes == WritesElsewhere) {
            ASSERT_TRUE(t.put(b("other"), b("o")));
          }
          result = err(t.commit());
        } else {
          auto t = begin(store, mode);
          apply(c.after);
          if (reader == OwnedGet) {
            EXPECT_EQ(oget(*t, "row2"), std::nullopt) << label;
          } else if (reader == OwnedGetAscending) {
            const Bytes row1 = b("row1"), row2 = b("row2");
            const std::vector<ByteView> keys{row1, row2};
            std::vector<std::optional<Bytes>> values;
            ASSERT_TRUE(KvTransaction::borrow_owned(*t).get_ascending(keys, values)) << label;
            EXPECT_EQ(values, (std::vector<std::optional<Bytes>>{Bytes(b("1")), std::nullopt}))
                << label;
          } else {
            EXPECT_EQ(collect(*t->scan_prefix(b("row"))), "row1=1") << label;
          }
          if (writes == WritesElsewhere) {
            ASSERT_TRUE(t->put(b("other"), b("o")));
          }
          result = err(t->commit());
        }
        EXPECT_EQ(result, c.conflict ? "transaction conflict" : "ok") << label;
      }
    }
  }
}

TEST(OwnedMemoryTransaction, conflicts_and_read_only_commit) {
  auto store = KvStore::in_memory();
  seed(store, {{"k", "0"}});
  // Read-write that only read commits even though what it read changed later.
  auto reader = begin(store);
  EXPECT_EQ(oget(*reader, "k"), "0");
  // Blind writer of a key committed after its snapshot fails.
  auto writer = begin(store);
  ASSERT_TRUE(writer->put(b("k"), b("w")));
  seed(store, {{"k", "1"}});
  EXPECT_TRUE(reader->commit());
  EXPECT_EQ(err(writer->commit()), "transaction conflict");
  // A deletion conflicts with a reader that writes.
  auto t = begin(store);
  EXPECT_EQ(oget(*t, "k"), "1");
  ASSERT_TRUE(t->put(b("x"), b("y")));
  {
    auto del = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(del.delete_key(b("k")));
    ASSERT_TRUE(del.commit());
  }
  EXPECT_EQ(err(t->commit()), "transaction conflict");
}

TEST(OwnedMemoryTransaction, open_cursor_blocks_writes_savepoints_scans_and_end) {
  auto store = KvStore::in_memory();
  seed(store, {{"a", "1"}, {"b", "2"}});
  auto ro = begin(store, TxnMode::ReadOnly);
  auto rc = *ro->scan_prefix(b(""));
  EXPECT_EQ(err(ro->put(b("k"), b("v"))), "transaction is read-only");

  auto t = begin(store);
  auto cursor = *t->scan_prefix(b(""));
  EXPECT_EQ(err(t->put(b("k"), b("v"))), "transaction is closed");
  EXPECT_EQ(err(t->delete_key(b("k"))), "transaction is closed");
  EXPECT_EQ(oget(*t, "a"), "1");  // get still works
  EXPECT_EQ(err(t->savepoint()), "transaction is closed");
  EXPECT_EQ(err(t->rollback_to_savepoint(1)), "transaction is closed");
  EXPECT_EQ(err(t->release_savepoint(1)), "transaction is closed");
  EXPECT_EQ(err(t->scan_from(b(""))), "transaction is closed");
  auto n = cursor->next();
  ASSERT_TRUE(n && *n);
  EXPECT_EQ((*n)->first, b("a"));
  ASSERT_TRUE(cursor->close());
  EXPECT_FALSE(*cursor->next());  // a finished cursor returns nothing
  ASSERT_TRUE(t->put(b("k"), b("v")));

  // A refused commit still consumes the handle.
  auto c2 = *t->scan_range(b("a"), b("z"));
  EXPECT_EQ(err(t->commit()), "transaction is closed");
  EXPECT_EQ(err(t->put(b("k"), b("v"))), "transaction is closed");
  c2.reset();
  auto check = store.begin(TxnMode::ReadOnly);
  EXPECT_EQ(read(check, "k"), std::nullopt);
}

TEST(OwnedMemoryTransaction, savepoints) {
  auto store = KvStore::in_memory();
  auto t = begin(store);
  ASSERT_TRUE(t->put(b("k"), b("0")));
  EXPECT_EQ(*t->savepoint(), 1u);
  ASSERT_TRUE(t->put(b("k"), b("1")));
  EXPECT_EQ(*t->savepoint(), 2u);
  ASSERT_TRUE(t->put(b("k"), b("2")));
  EXPECT_EQ(*t->savepoint(), 3u);
  ASSERT_TRUE(t->put(b("k"), b("3")));
  ASSERT_TRUE(t->rollback_to_savepoint(2));  // keeps 1 and 2, drops 3
  EXPECT_EQ(oget(*t, "k"), "1");
  EXPECT_EQ(err(t->rollback_to_savepoint(3)),
            "invalid parameter savepoint: unknown savepoint identifier");
  ASSERT_TRUE(t->put(b("k"), b("again")));
  ASSERT_TRUE(t->rollback_to_savepoint(2));  // a second rollback to it is allowed
  EXPECT_EQ(oget(*t, "k"), "1");
  EXPECT_EQ(*t->savepoint(), 4u);        // ids are never reused
  ASSERT_TRUE(t->release_savepoint(2));  // drops 2 and 4, write set kept
  EXPECT_EQ(oget(*t, "k"), "1");
  EXPECT_EQ(err(t->rollback_to_savepoint(4)),
            "invalid parameter savepoint: unknown savepoint identifier");
  EXPECT_EQ(err(t->release_savepoint(0)),
            "invalid parameter savepoint: unknown savepoint identifier");
  ASSERT_TRUE(t->rollback_to_savepoint(1));
  EXPECT_EQ(oget(*t, "k"), "0");
  // Allowed in read-only transactions.
  auto ro = begin(store, TxnMode::ReadOnly);
  EXPECT_EQ(*ro->savepoint(), 1u);
}

TEST(OwnedMemoryTransaction, savepoint_id_overflow) {
  OwnedTxnState s;
  s.next_savepoint_id = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(err(push_savepoint(s)), "invalid parameter savepoint: savepoint identifier overflow");
}

TEST(OwnedMemoryTransaction, scans_bounds_and_merge) {
  auto store = KvStore::in_memory();
  seed(store, {{"a", "1"}, {"ab", "2"}, {"b", "3"}, {"c", "4"}});
  auto t = begin(store);
  ASSERT_TRUE(t->put(b("aa"), b("new")));
  ASSERT_TRUE(t->delete_key(b("b")));
  ASSERT_TRUE(t->put(b("c"), b("mine")));
  EXPECT_EQ(collect(*t->scan_prefix(b(""))), "a=1,aa=new,ab=2,c=mine");
  EXPECT_EQ(collect(*t->scan_prefix(b("a"))), "a=1,aa=new,ab=2");
  EXPECT_EQ(collect(*t->scan_range(b("aa"), b("c"))), "aa=new,ab=2");
  EXPECT_EQ(collect(*t->scan_range(b("c"), b("a"))), "");
  EXPECT_EQ(collect(*t->scan_from(b("ab"))), "ab=2,c=mine");
  // A key rewritten after the snapshot is not shown.
  auto t2 = begin(store);
  seed(store, {{"ab", "later"}, {"z", "later"}});
  EXPECT_EQ(collect(*t2->scan_prefix(b(""))), "a=1,b=3,c=4");
}

TEST(OwnedMemoryTransaction, release_without_end_discards_writes) {
  auto store = KvStore::in_memory();
  {
    auto t = begin(store);
    ASSERT_TRUE(t->put(b("k"), b("v")));
  }
  auto check = store.begin(TxnMode::ReadOnly);
  EXPECT_EQ(read(check, "k"), std::nullopt);
  EXPECT_EQ(store.memory()->snapshot_gate()->open_count(), 0u);
}

TEST(OwnedMemoryTransaction, cursor_outlives_handle) {
  auto store = KvStore::in_memory();
  seed(store, {{"a", "1"}, {"b", "2"}});
  auto t = begin(store);
  auto c = *t->scan_prefix(b(""));
  t.reset();
  EXPECT_EQ(collect(std::move(c)), "a=1,b=2");
  EXPECT_EQ(store.memory()->snapshot_gate()->open_count(), 0u);
}

TEST(OwnedMemoryTransaction, memory_limit_and_negative_delta) {
  auto store = KvStore::in_memory(20);
  seed(store, {{"key1", "0123456789"}});  // 14 bytes
  auto t = begin(store);
  ASSERT_TRUE(t->put(b("key2"), b("0123")));
  EXPECT_EQ(err(t->commit()), "memory limit exceeded: limit=20, requested=22");
  auto d = begin(store);
  ASSERT_TRUE(d->delete_key(b("key1")));
  ASSERT_TRUE(d->put(b("k"), b("")));
  EXPECT_TRUE(d->commit());
  EXPECT_EQ(store.memory()->used_bytes(), 1u);
}

// collect_owned_scan drains many steps per lock hold: it must give exactly what stepping the
// cursor gives, across hold boundaries, with own writes, deletions and keys changed after the
// snapshot, and record the same reads (a later change of a scanned key conflicts).
TEST(OwnedMemoryTransaction, drained_scan_matches_stepped_scan) {
  auto store = KvStore::in_memory();
  auto key = [](int i) { return b(fmt::format("k{:05}", i)); };
  {
    auto txn = store.begin(TxnMode::ReadWrite);
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(txn.put(key(i), b(std::to_string(i))));
    ASSERT_TRUE(txn.commit());
  }
  auto drained = begin(store);
  auto stepped = begin(store);
  seed(store, {{"k00500", "changed"}});  // after both snapshots
  for (OwnedTransaction* t : {drained.get(), stepped.get()}) {
    ASSERT_TRUE(t->put(b("k00001x"), b("own")));
    ASSERT_TRUE(t->delete_key(key(2)));
    ASSERT_TRUE(t->put(key(1500), b("over")));
    ASSERT_TRUE(t->delete_key(b("k00002a")));  // deleted, never stored
    ASSERT_TRUE(t->put(b("k99999"), b("past the committed keys")));
  }
  const std::string all = collect(*drained->scan_range(b("k"), b("l")));
  std::string by_steps;
  {
    auto cursor = *stepped->scan_range(b("k"), b("l"));
    while (true) {
      auto p = cursor->next();
      ASSERT_TRUE(p) << p.error().message();
      if (!*p) break;
      by_steps +=
          (by_steps.empty() ? "" : ",") + to_string((*p)->first) + "=" + to_string((*p)->second);
    }
  }
  EXPECT_EQ(all, by_steps);
  EXPECT_NE(all.find("k00001x=own,k00003=3"), std::string::npos);
  EXPECT_NE(all.find("k01500=over"), std::string::npos);
  EXPECT_EQ(all.find("k00500"), std::string::npos);  // changed after the snapshot
  EXPECT_TRUE(all.ends_with("k02999=2999,k99999=past the committed keys"));
  EXPECT_EQ(err(drained->commit()), err(stepped->commit()));
  EXPECT_EQ(err(begin(store)->commit()), "ok");

  // Reads recorded by the drain: a key it passed, changed by another commit, conflicts.
  auto reader = begin(store);
  EXPECT_NE(collect(*reader->scan_prefix(b("k"))), "");
  seed(store, {{"k02998", "later"}});
  ASSERT_TRUE(reader->put(b("x"), b("1")));
  EXPECT_EQ(err(reader->commit()), "transaction conflict");
}

// get_ascending gives what get of each key gives and leaves the same reads behind: twin stores
// take the same committed keys, a commit after the owned transaction's snapshot (keys
// rewritten, deleted, created), its own writes and deletes, and a commit after its reads; one
// side reads a sorted set of keys ascending, the other one by one. Values and the commit's
// outcome (which the reads and stale marks decide) agree.
TEST(OwnedMemoryTransaction, ascending_reads_match_reads_one_by_one) {
  const auto key = [](uint32_t k) { return fmt::format("k{:02}", k); };
  for (uint32_t round = 0; round < 400; ++round) {
    std::string seen[2];
    for (int side = 0; side < 2; ++side) {
      std::mt19937 rng(round);
      auto store = KvStore::in_memory();
      const auto commit_random = [&](int writes, const std::string& tag) {
        auto t = store.begin(TxnMode::ReadWrite);
        for (int i = 0; i < writes; ++i) {
          const Bytes k = to_bytes(key(rng() % 40));
          ASSERT_TRUE(rng() % 3 != 0 ? t.put(k, to_bytes(tag + std::to_string(i)))
                                     : t.delete_key(k));
        }
        ASSERT_TRUE(t.commit());
      };
      commit_random(30, "base");
      const TxnMode mode = round % 4 == 0 ? TxnMode::ReadOnly : TxnMode::ReadWrite;
      auto owned = begin(store, mode);
      commit_random(static_cast<int>(rng() % 8), "late");
      for (int i = 0; mode == TxnMode::ReadWrite && i < 15; ++i) {
        const Bytes k = to_bytes(key(rng() % 40));
        ASSERT_TRUE(rng() % 3 != 0 ? owned->put(k, to_bytes("own" + std::to_string(i)))
                                   : owned->delete_key(k));
      }
      std::vector<std::string> names;
      for (uint32_t k = 0; k < 40; ++k) {
        if (rng() % 3 == 0) names.push_back(key(k));
      }
      std::vector<ByteView> keys;
      for (const std::string& n : names) keys.push_back(as_bytes(n));
      KvTransaction txn = KvTransaction::borrow_owned(*owned);
      std::vector<std::optional<Bytes>> values;
      if (side == 0) {
        ASSERT_TRUE(txn.get_ascending(keys, values));
      } else {
        for (ByteView k : keys) values.push_back(*txn.get(k));
      }
      ASSERT_EQ(values.size(), keys.size());
      for (size_t i = 0; i < keys.size(); ++i) {
        seen[side] += names[i] + "=" + (values[i] ? to_string(*values[i]) : "-") + ";";
      }
      commit_random(static_cast<int>(rng() % 6), "after");
      seen[side] += "commit:" + err(owned->commit());
    }
    ASSERT_EQ(seen[0], seen[1]) << "round " << round;
  }
}

// Under a savepoint a write copies the value it replaces into the undo log: the write's limit
// check counts it, so a short write over a wide value is refused and the transaction goes on.
TEST(OwnedMemoryTransaction, a_write_under_a_savepoint_counts_the_value_it_replaces) {
  const uint64_t limit = uint64_t{8} << 20;
  auto store = KvStore::in_memory(limit);
  auto t = begin(store);
  const Bytes wide(size_t{20} << 20, 'x');
  ASSERT_TRUE(t->put(b("k"), wide));
  const uint64_t before = store.memory()->account_bytes();
  const auto sp = t->savepoint();
  ASSERT_TRUE(sp);
  const auto short_write = t->put(b("k"), b("a"));
  ASSERT_FALSE(short_write);
  EXPECT_TRUE(short_write.error().is<CoreError::MemoryLimitExceeded>());
  EXPECT_EQ(store.memory()->account_bytes(), before);
  auto value = t->get(b("k"));
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, wide);
  ASSERT_TRUE(t->rollback_to_savepoint(*sp));
  ASSERT_TRUE(t->release_savepoint(*sp));
  ASSERT_TRUE(t->put(b("k"), b("a")));  // no savepoint: nothing is copied
  EXPECT_TRUE(t->commit());
  EXPECT_EQ(oget(*begin(store), "k"), "a");
}

// A batch that ends early on bytes gives back the wide buffers of the slots past it: groups of
// short values each followed by one wide value hold no more than about a batch at a time.
TEST(OwnedMemoryTransaction, scan_holds_no_wide_buffers_past_a_short_batch) {
  auto store = KvStore::in_memory();
  const int groups = 24;
  const Bytes wide(size_t{1} << 20, 'w');
  int next = 0;
  for (int j = 0; j < groups; ++j) {
    auto txn = store.begin(TxnMode::ReadWrite);
    for (int i = 0; i < 1023 - j; ++i) {
      ASSERT_TRUE(txn.put(b(fmt::format("k{:08}", next++)), b("t")));
    }
    ASSERT_TRUE(txn.put(b(fmt::format("k{:08}", next++)), wide));
    ASSERT_TRUE(txn.commit());
  }
  auto held = begin(store);
  KvTransaction txn = KvTransaction::borrow_owned(*held);
  const auto heap = [] {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
  };
  const int64_t before = heap();
  int64_t peak = 0;
  auto it = *txn.scan_range(b("k"), b("l"));
  for (int n = 0; n + 1 < next; ++n) {
    ASSERT_TRUE(it.next_view());
    if (n % 512 == 0) peak = std::max(peak, heap() - before);
  }
  peak = std::max(peak, heap() - before);
  EXPECT_LT(peak, int64_t{8} << 20);
}

}  // namespace
}  // namespace morvel
