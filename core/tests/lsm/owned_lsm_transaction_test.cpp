// Owned transactions over the LSM store: snapshot reads, savepoints, the refusals while a
// scan is open, and streaming scans that merge the write set with memtables and tables.
#include "core/lsm/owned_lsm_transaction.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "core/kv/key_search.h"
#include "core/kv/kv_store.h"
#include "core/kv/owned_session.h"
#include "core/lsm/lsm_kv.h"
#include "core/tests/lsm/lsm_test_support.h"

namespace morvel::lsm {
namespace {
using testing::b;
namespace fs = std::filesystem;

std::string text(ByteView v) { return std::string(v.begin(), v.end()); }

struct Fixture {
  testing::TempDir dir;
  std::shared_ptr<LsmKv> lsm;
  KvStore store;

  explicit Fixture(LsmOptions o = {}) : lsm(open(dir, o)), store(std::shared_ptr<KvEngine>(lsm)) {}
  static std::shared_ptr<LsmKv> open(const testing::TempDir& d, LsmOptions o) {
    o.segment_size = 1 << 16;
    o.max_segments = 4;
    auto r = LsmKv::open(d / "data", o);
    EXPECT_TRUE(r) << r.error().message();
    return *r;
  }
  void commit(std::vector<std::pair<std::string, std::optional<std::string>>> kv) {
    auto t = store.begin(TxnMode::ReadWrite);
    for (auto& [k, v] : kv) ASSERT_TRUE(v ? t.put(b(k), b(*v)) : t.delete_key(b(k)));
    ASSERT_TRUE(t.commit());
  }
  std::unique_ptr<OwnedTransaction> begin(TxnMode m = TxnMode::ReadWrite) {
    return std::move(*store.begin_owned_transaction(m));
  }
};

std::optional<std::string> oget(OwnedTransaction& t, std::string_view k) {
  auto r = t.get(as_bytes(k));
  EXPECT_TRUE(r) << r.error().message();
  if (!r || !*r) return std::nullopt;
  return text(**r);
}

// Every step of a cursor: "k=v" for a value, "k-" for a deleted key.
std::string steps(OwnedScanCursor& c) {
  std::string out;
  while (true) {
    auto e = c.next_entry();
    if (!e) return out + "error: " + e.error().message();
    if (!*e) return out;
    out += (out.empty() ? "" : ",") + text((*e)->first) +
           ((*e)->second ? "=" + text(*(*e)->second) : "-");
  }
}

bool closed(const CoreResult<void>& r) {
  return !r && std::holds_alternative<CoreError::TxnClosed>(r.error().variant());
}

TEST(OwnedLsmTransaction, ids_snapshots_and_sequence) {
  Fixture f;
  auto t1 = f.begin();
  auto t2 = f.begin(TxnMode::ReadOnly);
  EXPECT_NE(t1->id(), t2->id());
  EXPECT_EQ(t2->mode(), TxnMode::ReadOnly);
  const uint64_t before = f.lsm->next_sequence();
  f.commit({{"k", "v"}});
  auto g = f.lsm->get_at_snapshot(b("k"), UINT64_MAX);
  ASSERT_TRUE(g && *g);
  EXPECT_GE((*g)->seq, before);  // above both snapshots
}

TEST(OwnedLsmTransaction, snapshot_reads_conflicts_and_read_only_commit) {
  Fixture f;
  f.commit({{"k", "old"}});
  auto a = f.begin();
  auto ro = f.begin(TxnMode::ReadOnly);
  auto idle = f.begin();
  f.commit({{"k", "new"}});
  EXPECT_EQ(oget(*a, "k"), "old");
  EXPECT_EQ(oget(*ro, "k"), "old");
  EXPECT_EQ(oget(*idle, "k"), "old");
  ASSERT_TRUE(a->put(b("other"), b("x")));
  auto r = a->commit();
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<CoreError::TxnConflict>(r.error().variant()));
  EXPECT_FALSE(a->get(b("k")));  // consumed
  EXPECT_TRUE(
      std::holds_alternative<CoreError::TxnReadOnly>(ro->put(b("x"), b("1")).error().variant()));
  EXPECT_TRUE(ro->commit());
  EXPECT_TRUE(idle->commit());  // nothing written: no check
  auto check = f.begin(TxnMode::ReadOnly);
  EXPECT_EQ(oget(*check, "other"), std::nullopt);
}

TEST(OwnedLsmTransaction, savepoints) {
  Fixture f;
  auto t = f.begin();
  ASSERT_TRUE(t->put(b("a"), b("1")));
  auto s1 = *t->savepoint();
  ASSERT_TRUE(t->put(b("b"), b("2")));
  auto s2 = *t->savepoint();
  ASSERT_TRUE(t->delete_key(b("a")));
  auto s3 = *t->savepoint();
  EXPECT_EQ((std::vector<SavepointId>{s1, s2, s3}), (std::vector<SavepointId>{1, 2, 3}));
  ASSERT_TRUE(t->rollback_to_savepoint(2));
  EXPECT_EQ(oget(*t, "a"), "1");
  EXPECT_EQ(oget(*t, "b"), "2");
  EXPECT_FALSE(t->release_savepoint(3));     // gone with the rollback
  ASSERT_TRUE(t->rollback_to_savepoint(2));  // it stays
  ASSERT_TRUE(t->release_savepoint(1));
  auto unknown = t->rollback_to_savepoint(1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "invalid parameter savepoint: unknown savepoint identifier");
  ASSERT_TRUE(t->commit());
  auto check = f.begin(TxnMode::ReadOnly);
  EXPECT_EQ(oget(*check, "a"), "1");
  EXPECT_EQ(oget(*check, "b"), "2");
}

TEST(OwnedLsmTransaction, streaming_scan_merges_write_set_memtables_and_tables) {
  LsmOptions o;
  o.block_size = 128;  // several blocks per table
  Fixture f(o);
  for (int i = 0; i < 30; i += 2) f.commit({{fmt::format("k{:02}", i), "t1"}});
  ASSERT_TRUE(f.store.checkpoint());  // first table
  f.commit({{"k04", "t2"}, {"k06", std::nullopt}, {"k07", "t2"}});
  ASSERT_TRUE(f.store.checkpoint());  // second table shadows the first
  f.commit({{"k08", "mem"}, {"k10", std::nullopt}, {"k11", "mem"}});
  auto t = f.begin();
  f.commit({{"k12", "after"}, {"k13", "after"}});  // not visible to t
  ASSERT_TRUE(t->put(b("k00"), b("own")));
  ASSERT_TRUE(t->delete_key(b("k02")));
  ASSERT_TRUE(t->put(b("k03"), b("own")));
  auto c = *t->scan_range(b("k00"), b("k15"));
  EXPECT_EQ(steps(*c), "k00=own,k03=own,k04=t2,k07=t2,k08=mem,k11=mem,k12=t1,k14=t1");
  EXPECT_FALSE(*c->next_entry());  // stays at its end
  auto p = *t->scan_prefix(b("k1"));
  EXPECT_EQ(steps(*p), "k11=mem,k12=t1,k14=t1,k16=t1,k18=t1");
  p.reset();
  auto all = collect_owned_scan(*t->scan_from(b("k27")));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);  // k28 only: k26 is before the start
  EXPECT_EQ(text((*all)[0].first), "k28");
  // Every key reached is in the read set, so a later change to any of them conflicts.
  f.commit({{"k06", "changed"}});
  auto r = t->commit();
  EXPECT_FALSE(r);
}

void scan_matches_a_model(uint32_t compression);

// The streaming scan against a model: random commits spread over the active memtable, frozen
// ones and tables (several versions of a key kept while older snapshots are open), scanned
// from random starts and prefixes at several snapshots, with and without a write set.
TEST(OwnedLsmTransaction, streaming_scan_matches_a_model_at_every_snapshot) {
  for (uint32_t compression : {0u, 2u}) {  // blocks read in place, or from their payload
    SCOPED_TRACE(compression);
    scan_matches_a_model(compression);
  }
}

void scan_matches_a_model(uint32_t compression) {
  LsmOptions o;
  o.block_size = 128;
  o.compression_kind = compression;
  o.memtable_flush_bytes = 600;  // tables as commits go on
  Fixture f(o);
  std::mt19937 rng(7);
  using Model = std::map<std::string, std::string>;
  Model model;
  std::vector<std::pair<std::unique_ptr<OwnedTransaction>, Model>> views;
  auto key = [&] { return fmt::format("k{:03}", rng() % 120); };
  for (int round = 0; round < 60; ++round) {
    std::vector<std::pair<std::string, std::optional<std::string>>> kv;
    for (int i = 0; i < 6; ++i) {
      std::string k = key();
      if (rng() % 4 == 0) {
        kv.emplace_back(k, std::nullopt);
        model.erase(k);
      } else {
        std::string v = fmt::format("v{}-{}", round, i);
        kv.emplace_back(k, v);
        model[k] = v;
      }
    }
    f.commit(kv);
    if (round % 15 == 14) {
      ASSERT_TRUE(f.store.checkpoint());
    }
    if (round % 7 == 3) f.lsm->freeze_active_memtable();  // kept queued until the next flush
    if (round % 12 == 5) views.emplace_back(f.begin(TxnMode::ReadOnly), model);
  }
  views.emplace_back(f.begin(TxnMode::ReadOnly), model);
  Model with_writes = model;
  auto writer = f.begin();
  for (int i = 0; i < 10; ++i) {
    std::string k = key();
    if (i % 3 == 0) {
      ASSERT_TRUE(writer->delete_key(b(k)));
      with_writes.erase(k);
    } else {
      ASSERT_TRUE(writer->put(b(k), b("own")));
      with_writes[k] = "own";
    }
  }
  views.emplace_back(std::move(writer), with_writes);
  for (auto& [txn, expected] : views) {
    for (int k = 0; k < 120; ++k) {  // point gets pick the newest visible version too
      const std::string name = fmt::format("k{:03}", k);
      auto it = expected.find(name);
      EXPECT_EQ(oget(*txn, name), it == expected.end() ? std::nullopt : std::optional(it->second))
          << name;
    }
    for (int probe = 0; probe < 8; ++probe) {
      std::string start = probe == 0 ? "" : key();
      std::string prefix = probe % 3 == 1 ? start.substr(0, 3) : "";
      auto cursor = prefix.empty() ? txn->scan_from(b(start)) : txn->scan_prefix(b(prefix));
      ASSERT_TRUE(cursor);
      std::string got, want;
      while (true) {
        auto p = (*cursor)->next();
        ASSERT_TRUE(p) << p.error().message();
        if (!*p) break;
        got += text((*p)->first) + "=" + text((*p)->second) + ",";
      }
      for (auto it = prefix.empty() ? expected.lower_bound(start) : expected.lower_bound(prefix);
           it != expected.end() && it->first.starts_with(prefix); ++it) {
        want += it->first + "=" + it->second + ",";
      }
      EXPECT_EQ(got, want) << "start " << start << " prefix " << prefix;
    }
  }
}

TEST(OwnedLsmTransaction, scan_bounds) {
  Fixture f;
  f.commit({{"ab", "1"}, {"ab\xff", "2"}, {"ac", "3"}, {"\xff", "4"}, {"\xff\xff", "5"}});
  auto t = f.begin(TxnMode::ReadOnly);
  EXPECT_EQ(steps(**t->scan_prefix(b("ab"))), "ab=1,ab\xff=2");
  EXPECT_EQ(steps(**t->scan_prefix(b("\xff"))), "\xff=4,\xff\xff=5");
  EXPECT_EQ(steps(**t->scan_prefix({})), "ab=1,ab\xff=2,ac=3,\xff=4,\xff\xff=5");
  EXPECT_EQ(steps(**t->scan_range(b("b"), b("a"))), "");
  EXPECT_EQ(steps(**t->scan_range(b("ac"), b("ac"))), "");
}

TEST(OwnedLsmTransaction, an_open_scan_refuses_writes_savepoints_scans_and_end) {
  Fixture f;
  f.commit({{"a", "1"}, {"b", "2"}});
  auto t = f.begin();
  auto c = *t->scan_prefix({});
  EXPECT_EQ(oget(*t, "a"), "1");  // get still works
  EXPECT_TRUE(closed(t->put(b("x"), b("1"))));
  EXPECT_TRUE(closed(t->delete_key(b("x"))));
  EXPECT_FALSE(t->savepoint());
  EXPECT_FALSE(t->scan_prefix({}));
  KeySearchRequest req;
  req.pattern = "*";
  EXPECT_FALSE(t->search(req));
  auto first = c->next();
  ASSERT_TRUE(first && *first);
  c->close();
  EXPECT_FALSE(*c->next());
  auto again = *t->scan_prefix({});  // a new scan after the first ended
  again.reset();
  auto page = t->search(req);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->entries.size(), 2u);
  auto c2 = *t->scan_prefix({});
  EXPECT_TRUE(closed(t->commit()));  // refused, and the transaction is gone
  EXPECT_TRUE(closed(t->rollback()));
  c2.reset();
  f.commit({{"c", "3"}});  // the gate was released
}

TEST(OwnedLsmTransaction, an_unreadable_table_fails_get_and_scan) {
  Fixture f;
  f.commit({{"k", "v"}});
  ASSERT_TRUE(f.store.checkpoint());
  const auto table = f.lsm->table_path(f.lsm->tables()[0][0].table_id);
  fs::resize_file(table, 10);  // its blocks are gone, whether or not a reader is open
  auto t = f.begin(TxnMode::ReadOnly);
  EXPECT_FALSE(t->get(b("k")));
  {
    auto scan = t->scan_prefix(b("k"));
    EXPECT_TRUE(!scan || !(*scan)->next());
  }
  f.commit({{"z", "1"}});  // nothing of the failed scan holds the gate
}

TEST(OwnedLsmTransaction, sessions_drive_it) {
  Fixture f;
  auto s = OwnedTransactionSession::create(f.begin());
  auto lease = *s->begin_operation();
  ASSERT_TRUE(s->run(lease, [](OwnedTransaction& t) { return t.put(b("k"), b("v")); }));
  ASSERT_TRUE(s->end_operation(std::move(lease), false));
  ASSERT_TRUE(s->finish(true));
  auto check = f.begin(TxnMode::ReadOnly);
  EXPECT_EQ(oget(*check, "k"), "v");
}

}  // namespace
}  // namespace morvel::lsm
