// KvTransaction::first_key against a streamed scan of the same range: the same first key, and a
// range read whole key by key leaves the commit the reads the scan leaves; first_keys as
// first_key after first_key.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/tests/kv/kv_test_util.h"

namespace morvel {
namespace {

using namespace kvtest;

std::optional<Bytes> first_of_scan(KvTransaction& txn, ByteView start, ByteView end) {
  auto scan = txn.scan_range_streaming(start, end);
  EXPECT_TRUE(scan) << scan.error().message();
  if (!scan) return std::nullopt;
  std::optional<Bytes> key;
  if (const auto pair = scan->next_view()) key.emplace(pair->first.begin(), pair->first.end());
  return key;
}

// Keys of one to three bytes over a small alphabet with 0x00, so that ranges hit keys, fall
// between them and hold keys that are prefixes of others.
Bytes random_key(std::mt19937& rng) {
  static constexpr uint8_t kAlphabet[] = {0x00, 'a', 'b', 'c'};
  Bytes key(1 + rng() % 3);
  for (uint8_t& c : key) c = kAlphabet[rng() % 4];
  return key;
}

// A read-write transaction of `store`: an owned one, kept in `held`, or a plain one.
KvTransaction begin_reader(KvStore& store, bool owned, std::unique_ptr<OwnedTransaction>& held) {
  if (!owned) return store.begin(TxnMode::ReadWrite);
  held = std::move(*store.begin_owned_transaction(TxnMode::ReadWrite));
  return KvTransaction::borrow_owned(*held);
}

// The plain in-memory transaction and an owned one (which has a form of its own), each over
// committed keys, keys other commits changed after its snapshot, and its own puts and deletes.
TEST(FirstKey, equals_first_key_of_streamed_scan) {
  for (bool owned : {false, true}) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
      SCOPED_TRACE(testing::Message() << (owned ? "owned" : "plain") << " seed " << seed);
      std::mt19937 rng(seed);
      KvStore store = KvStore::in_memory();
      {
        KvTransaction w = store.begin(TxnMode::ReadWrite);
        for (int i = 0; i < 12; ++i) ASSERT_TRUE(w.put(random_key(rng), b("v")));
        ASSERT_TRUE(w.commit());
      }
      std::unique_ptr<OwnedTransaction> held;
      KvTransaction txn = begin_reader(store, owned, held);
      {
        // Commits after the snapshot: new keys (invisible), deletions and updates.
        KvTransaction other = store.begin(TxnMode::ReadWrite);
        for (int i = 0; i < 6; ++i) {
          if (rng() % 2) {
            ASSERT_TRUE(other.put(random_key(rng), b("w")));
          } else {
            ASSERT_TRUE(other.delete_key(random_key(rng)));
          }
        }
        ASSERT_TRUE(other.commit());
      }
      for (int i = 0; i < 8; ++i) {
        if (rng() % 3 == 0) {
          ASSERT_TRUE(txn.delete_key(random_key(rng)));
        } else {
          ASSERT_TRUE(txn.put(random_key(rng), b("own")));
        }
      }
      for (int i = 0; i < 40; ++i) {
        Bytes start = random_key(rng), end = random_key(rng);
        if (i % 5 == 0) start.clear();  // from the first key
        const std::optional<Bytes> expected = first_of_scan(txn, start, end);
        auto got = txn.first_key(start, end);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, expected) << "range " << to_hex(start) << " .. " << to_hex(end);
      }
    }
  }
}

// A plain read-only transaction answers first_key with one search of the committed map: the
// first key a scan of the range gives, over keys other commits changed after its snapshot; its
// commit fails exactly when a pair of the snapshot before that key is gone (the answer then
// differs from the snapshot's), and never where a scan's commit would not (the scan, reading
// ahead, also fails over changed keys past its first).
TEST(FirstKey, read_only_search_sees_and_fails_as_the_snapshot_demands) {
  size_t conflicts = 0;
  for (uint32_t seed = 1; seed <= 120; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    KvStore store = KvStore::in_memory();
    std::set<Bytes> at_snapshot, changed;
    {
      KvTransaction w = store.begin(TxnMode::ReadWrite);
      for (int i = 0; i < 12; ++i) at_snapshot.insert(random_key(rng));
      for (const Bytes& k : at_snapshot) ASSERT_TRUE(w.put(k, b("v")));
      ASSERT_TRUE(w.commit());
    }
    KvTransaction by_scan = store.begin(TxnMode::ReadOnly);
    KvTransaction by_search = store.begin(TxnMode::ReadOnly);
    {
      KvTransaction other = store.begin(TxnMode::ReadWrite);
      for (int i = 0; i < 4; ++i) {
        Bytes k = random_key(rng);
        changed.insert(k);
        ASSERT_TRUE(rng() % 2 ? other.put(std::move(k), b("w")) : other.delete_key(std::move(k)));
      }
      ASSERT_TRUE(other.commit());
    }
    bool stale = false;
    for (int i = 0; i < 3; ++i) {
      Bytes start = random_key(rng), end = random_key(rng);
      if (i == 0) start.clear();
      const std::optional<Bytes> expected = first_of_scan(by_scan, start, end);
      auto got = by_search.first_key(start, end);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, expected) << "range " << to_hex(start) << " .. " << to_hex(end);
      const Bytes& upto = *got ? **got : end;
      for (auto k = at_snapshot.lower_bound(start); k != at_snapshot.end() && *k < upto; ++k) {
        stale = stale || changed.contains(*k);
      }
    }
    auto scanned = by_scan.commit();
    auto searched = by_search.commit();
    EXPECT_EQ(err(searched), stale ? "transaction conflict" : "ok");
    if (!searched) {
      ++conflicts;
      EXPECT_FALSE(scanned);
    }
  }
  EXPECT_GT(conflicts, 0u);  // the stale marks were exercised
}

// Every key of [start, end), one first_key after another (as the unique-index probe reads).
std::vector<Bytes> keys_by_first_key(KvTransaction& txn, ByteView start, ByteView end) {
  std::vector<Bytes> keys;
  Bytes from(start.begin(), start.end());
  while (true) {
    auto key = txn.first_key(from, end);
    EXPECT_TRUE(key) << key.error().message();
    if (!key || !*key) return keys;
    keys.push_back(**key);
    from = std::move(**key);
    from.push_back(0);
  }
}

std::vector<Bytes> keys_by_scan(KvTransaction& txn, ByteView start, ByteView end) {
  std::vector<Bytes> keys;
  auto scan = txn.scan_range_streaming(start, end);
  EXPECT_TRUE(scan) << scan.error().message();
  if (!scan) return keys;
  while (const auto pair = scan->next_view())
    keys.emplace_back(pair->first.begin(), pair->first.end());
  return keys;
}

// A range read whole by first_key leaves the commit what a scan of it leaves: each case
// prepares the store, reads [a, c) in an owned transaction, lets another transaction commit
// `then`, and commits.
TEST(FirstKey, reads_conflict_as_the_scan_does) {
  using Write = std::pair<std::string, std::optional<std::string>>;
  struct Case {
    const char* name;
    std::vector<Write> before;              // committed before the reader begins
    std::optional<std::string> own_delete;  // written by the reader before its read
    Write during;                           // committed after the reader's snapshot
    Write then;                             // committed after the read
    std::vector<std::string> found;
    bool conflict;
  };
  const std::vector<Case> cases = {
      {"found key changed after the read", {{"b", "1"}}, {}, {"x", "1"}, {"b", "2"}, {"b"}, true},
      {"second key changed after the read",
       {{"b", "1"}, {"bb", "1"}},
       {},
       {"x", "1"},
       {"bb", "2"},
       {"b", "bb"},
       true},
      {"key outside the range changed",
       {{"b", "1"}, {"c", "1"}},
       {},
       {"x", "1"},
       {"c", "2"},
       {"b"},
       false},
      {"empty range, then a key put into it", {{"d", "1"}}, {}, {"x", "1"}, {"b", "1"}, {}, false},
      {"key deleted after the snapshot is passed over",
       {{"b", "1"}, {"bb", "1"}},
       {},
       {"b", std::nullopt},
       {"x", "2"},
       {"bb"},
       true},
      {"key put after the snapshot stays unseen",
       {{"bb", "1"}},
       {},
       {"b", "1"},
       {"x", "2"},
       {"bb"},
       false},
      {"own delete passed over",
       {{"b", "1"}, {"bb", "1"}},
       "b",
       {"x", "1"},
       {"b", "2"},
       {"bb"},
       true},
  };
  for (const Case& c : cases) {
    for (bool use_first_key : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (use_first_key ? " (first_key)" : " (scan)"));
      KvStore store = KvStore::in_memory();
      auto commit_one = [&](const Write& kv) {
        KvTransaction w = store.begin(TxnMode::ReadWrite);
        ASSERT_TRUE(kv.second ? w.put(b(kv.first), b(*kv.second)) : w.delete_key(b(kv.first)));
        ASSERT_TRUE(w.commit());
      };
      for (const Write& kv : c.before) commit_one(kv);
      auto held = std::move(*store.begin_owned_transaction(TxnMode::ReadWrite));
      KvTransaction txn = KvTransaction::borrow_owned(*held);
      if (c.own_delete) {
        ASSERT_TRUE(txn.delete_key(b(*c.own_delete)));
      }
      ASSERT_TRUE(txn.put(b("own"), b("1")));  // a commit with writes validates its reads
      commit_one(c.during);
      const std::vector<Bytes> found = use_first_key ? keys_by_first_key(txn, b("a"), b("c"))
                                                     : keys_by_scan(txn, b("a"), b("c"));
      std::vector<Bytes> expected;
      for (const std::string& k : c.found) expected.push_back(b(k));
      EXPECT_EQ(found, expected);
      commit_one(c.then);
      auto done = held->commit();
      EXPECT_EQ(!done && done.error().kind() == CoreError::Kind::TxnConflict, c.conflict)
          << err(done);
    }
  }
}

// The probe of a unique index reads its range key by key through first_key. For plain and owned
// read-write transactions with own puts and deletes, over keys other commits changed after the
// snapshot, twin stores built alike, one read through first_key and one through the scan, then
// meeting the same later commit: the same keys found and the same commit outcome.
struct ProbeRun {
  std::vector<Bytes> found;
  std::string commit;
};

// How a probe reads its ranges: a streamed scan, first_key after first_key, or first_keys (up to
// `limit` keys, stopping at a key ending in 'b' as `stop_b` asks; first_key after first_key
// then stops alike).
struct ProbeRead {
  bool use_first_key = false;
  bool use_first_keys = false;
  size_t limit = 0;  // none without first_keys' stop
  bool stop_b = false;
};

std::vector<Bytes> keys_by_first_key_stopping(KvTransaction& txn, ByteView start, ByteView end,
                                              const ProbeRead& read) {
  std::vector<Bytes> keys;
  Bytes from(start.begin(), start.end());
  while (keys.size() < read.limit) {
    auto key = txn.first_key(from, end);
    EXPECT_TRUE(key) << key.error().message();
    if (!key || !*key) break;
    keys.push_back(**key);
    if (read.stop_b && keys.back().back() == 'b') break;
    from = std::move(**key);
    from.push_back(0);
  }
  return keys;
}

std::vector<Bytes> keys_by_first_keys(KvTransaction& txn, ByteView start, ByteView end,
                                      const ProbeRead& read) {
  std::vector<Bytes> keys;
  auto handed = txn.first_keys(start, end, read.limit, [&](ByteView key) {
    keys.emplace_back(key.begin(), key.end());
    return !(read.stop_b && key.back() == 'b');
  });
  EXPECT_TRUE(handed) << handed.error().message();
  if (handed) EXPECT_EQ(*handed, keys.size());
  return keys;
}

// A store of random committed keys, a read-write reader (owned or plain) begun over them, random
// commits after its snapshot, and the reader's own random puts and deletes.
struct ReaderScene {
  std::mt19937 rng;
  KvStore store = KvStore::in_memory();
  bool owned;
  std::unique_ptr<OwnedTransaction> held;
  KvTransaction txn;

  ReaderScene(uint32_t seed, bool owned_reader, int committed, int own)
      : rng(seed), owned(owned_reader), txn(begin(committed)) {
    commit_random(5, "w");  // after the snapshot
    for (int i = 0; i < own; ++i) {
      EXPECT_TRUE(rng() % 3 ? txn.put(random_key(rng), b("own")) : txn.delete_key(random_key(rng)));
    }
  }
  void commit_random(int writes, const char* value) {
    KvTransaction w = store.begin(TxnMode::ReadWrite);
    for (int i = 0; i < writes; ++i) {
      EXPECT_TRUE(rng() % 3 ? w.put(random_key(rng), b(value)) : w.delete_key(random_key(rng)));
    }
    EXPECT_TRUE(w.commit());
  }
  // Another commit after the reads, then the reader's.
  std::string finish() {
    commit_random(3, "x");
    return err(owned ? held->commit() : txn.commit());
  }

 private:
  KvTransaction begin(int committed) {
    commit_random(committed, "v");
    return begin_reader(store, owned, held);
  }
};

ProbeRun probe_run(uint32_t seed, bool owned, bool use_first_key, const ProbeRead* limited) {
  ReaderScene scene(seed, owned, 14, 6);
  std::mt19937& rng = scene.rng;
  KvTransaction& txn = scene.txn;
  EXPECT_TRUE(txn.put(b("zzzz"), b("1")));  // a commit with writes validates its reads
  ProbeRun run;
  for (int i = 0; i < 3; ++i) {
    Bytes start = random_key(rng), end = random_key(rng);
    if (compare_bytes(start, end) > 0) std::swap(start, end);
    std::vector<Bytes> keys;
    if (limited != nullptr) {
      keys = limited->use_first_keys ? keys_by_first_keys(txn, start, end, *limited)
                                     : keys_by_first_key_stopping(txn, start, end, *limited);
    } else {
      keys = use_first_key ? keys_by_first_key(txn, start, end) : keys_by_scan(txn, start, end);
    }
    for (Bytes& k : keys) run.found.push_back(std::move(k));
  }
  run.commit = scene.finish();
  return run;
}

TEST(FirstKey, read_write_probes_find_and_conflict_as_the_scan_does) {
  size_t conflicts = 0;
  for (bool owned : {false, true}) {
    for (uint32_t seed = 1; seed <= 200; ++seed) {
      SCOPED_TRACE(testing::Message() << (owned ? "owned" : "plain") << " seed " << seed);
      const ProbeRun by_scan = probe_run(seed, owned, false, nullptr);
      const ProbeRun by_first_key = probe_run(seed, owned, true, nullptr);
      EXPECT_EQ(by_first_key.found, by_scan.found);
      EXPECT_EQ(by_first_key.commit, by_scan.commit);
      conflicts += by_scan.commit != "ok";
    }
  }
  EXPECT_GT(conflicts, 20u);  // stale and read keys were met
  EXPECT_LT(conflicts, 380u);
}

// first_range_with_key against first_key of each range in turn, on twin stores: the same range
// found and the same commit outcome after a later commit. The ranges ascend apart (the merged
// walk), ascend touching or overlapping, or come in any order (the searches).
ProbeRun ranges_run(uint32_t seed, bool owned, bool batched) {
  ReaderScene scene(seed, owned, 10, 5);
  std::mt19937& rng = scene.rng;
  KvTransaction& txn = scene.txn;
  if (seed % 7 == 0) {
    EXPECT_TRUE(txn.delete_range(b("b"), b("bb")));  // first_key then opens the scan
  }
  EXPECT_TRUE(txn.put(b("zzzz"), b("1")));  // a commit with writes validates its reads
  std::vector<Bytes> bounds(2 + rng() % 8);
  for (Bytes& k : bounds) k = random_key(rng);
  const int shape = seed % 3;
  if (shape < 2) std::sort(bounds.begin(), bounds.end());
  std::vector<KeyRange> ranges;
  for (size_t i = 0; i + 1 < bounds.size(); i += shape == 0 ? 2 : 1) {
    ranges.push_back(KeyRange{bounds[i], bounds[i + 1]});
  }
  ProbeRun run;
  size_t at = 0;
  while (at < ranges.size()) {
    size_t found = ranges.size();
    if (batched) {
      auto got = txn.first_range_with_key(std::span(ranges).subspan(at));
      EXPECT_TRUE(got) << got.error().message();
      if (got) found = at + *got;
    } else {
      for (size_t i = at; i < ranges.size() && found == ranges.size(); ++i) {
        auto key = txn.first_key(ranges[i].start, ranges[i].end);
        EXPECT_TRUE(key) << key.error().message();
        if (key && *key) found = i;
      }
    }
    run.found.push_back(Bytes{static_cast<uint8_t>(found)});
    at = found + 1;
  }
  run.commit = scene.finish();
  return run;
}

TEST(FirstKey, first_range_with_key_finds_and_conflicts_as_first_key_does) {
  size_t conflicts = 0;
  for (bool owned : {false, true}) {
    for (uint32_t seed = 1; seed <= 300; ++seed) {
      SCOPED_TRACE(testing::Message() << (owned ? "owned" : "plain") << " seed " << seed);
      const ProbeRun one_by_one = ranges_run(seed, owned, false);
      const ProbeRun batched = ranges_run(seed, owned, true);
      EXPECT_EQ(batched.found, one_by_one.found);
      EXPECT_EQ(batched.commit, one_by_one.commit);
      conflicts += one_by_one.commit != "ok";
    }
  }
  EXPECT_GT(conflicts, 20u);  // stale and read keys were met
  EXPECT_LT(conflicts, 580u);
}

// first_keys (one merge under the locks in an owned transaction) against first_key after
// first_key with the same stops, twin stores as above: the same keys, and the same commit
// outcome after a later commit, so it reads and marks stale no key past where it stops.
TEST(FirstKey, first_keys_find_and_conflict_as_first_key_after_first_key) {
  size_t conflicts = 0;
  size_t cut = 0;
  for (bool owned : {false, true}) {
    for (uint32_t seed = 1; seed <= 300; ++seed) {
      ProbeRead read;
      read.limit = seed % 5;  // 0 to 4
      read.stop_b = seed % 3 == 0;
      SCOPED_TRACE(testing::Message() << (owned ? "owned" : "plain") << " seed " << seed);
      const ProbeRun by_first_key = probe_run(seed, owned, true, &read);
      read.use_first_keys = true;
      const ProbeRun by_first_keys = probe_run(seed, owned, true, &read);
      EXPECT_EQ(by_first_keys.found, by_first_key.found);
      EXPECT_EQ(by_first_keys.commit, by_first_key.commit);
      conflicts += by_first_key.commit != "ok";
      cut += by_first_key.commit != probe_run(seed, owned, false, nullptr).commit;
    }
  }
  EXPECT_GT(conflicts, 20u);
  EXPECT_GT(cut, 10u);  // stopping early read less than the whole range
  // The key just past the last one handed was deleted after the snapshot: a scan going on would
  // meet it gone and fail the commit; first_keys stops before it, as first_key does.
  for (const size_t limit : {size_t{1}, size_t{2}}) {
    KvStore store = KvStore::in_memory();
    for (const char* k : {"b", "bb"}) {
      KvTransaction w = store.begin(TxnMode::ReadWrite);
      ASSERT_TRUE(w.put(b(k), b("1")));
      ASSERT_TRUE(w.commit());
    }
    auto held = std::move(*store.begin_owned_transaction(TxnMode::ReadWrite));
    KvTransaction txn = KvTransaction::borrow_owned(*held);
    ASSERT_TRUE(txn.put(b("own"), b("1")));
    {
      KvTransaction w = store.begin(TxnMode::ReadWrite);
      ASSERT_TRUE(w.delete_key(b("bb")));
      ASSERT_TRUE(w.commit());
    }
    std::vector<Bytes> keys;
    auto handed = txn.first_keys(b("a"), b("c"), limit, [&](ByteView key) {
      keys.emplace_back(key.begin(), key.end());
      return true;
    });
    ASSERT_TRUE(handed);
    EXPECT_EQ(keys, std::vector<Bytes>{b("b")});
    EXPECT_EQ(err(held->commit()), limit == 1 ? "ok" : "transaction conflict");
  }
}

// A walk begun from inside another's visit on the same thread keeps to its own range, and the
// walk it was begun from goes on over its own.
TEST(FirstKey, first_keys_begun_inside_a_visit_keep_their_own_ranges) {
  KvStore store = KvStore::in_memory();
  {
    KvTransaction w = store.begin(TxnMode::ReadWrite);
    for (const char* k : {"a1", "a2", "a3", "b1", "b2"}) ASSERT_TRUE(w.put(b(k), b("1")));
    ASSERT_TRUE(w.commit());
  }
  auto outer_held = std::move(*store.begin_owned_transaction(TxnMode::ReadWrite));
  auto inner_held = std::move(*store.begin_owned_transaction(TxnMode::ReadWrite));
  KvTransaction outer = KvTransaction::borrow_owned(*outer_held);
  KvTransaction inner = KvTransaction::borrow_owned(*inner_held);
  std::vector<Bytes> outer_keys, inner_keys;
  auto handed = outer.first_keys(b("a"), b("b"), 10, [&](ByteView key) {
    outer_keys.emplace_back(key.begin(), key.end());
    if (outer_keys.size() == 1) {
      EXPECT_TRUE(inner.first_keys(b("b"), b("c"), 10, [&](ByteView k) {
        inner_keys.emplace_back(k.begin(), k.end());
        return true;
      }));
    }
    return true;
  });
  ASSERT_TRUE(handed);
  EXPECT_EQ(outer_keys, (std::vector<Bytes>{b("a1"), b("a2"), b("a3")}));
  EXPECT_EQ(inner_keys, (std::vector<Bytes>{b("b1"), b("b2")}));
}

}  // namespace
}  // namespace morvel
