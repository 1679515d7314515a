// KvTransaction::delete_range against its definition: a scan of the range, then delete_key of
// every key found. Two stores run the same random script side by side, one deleting ranges,
// the other key by key; every read, commit outcome and final state must agree, with another
// writer committing before or after the deletion and an older reader open across it.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "common/testing/test_support.h"
#include "core/kv/counter_allocator.h"
#include "core/kv/kv_store.h"
#include "core/kv/memory_kv.h"
#include "core/kv/memory_transaction.h"
#include "core/kv/released_entries.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/store_open.h"

namespace morvel {
namespace {

std::string range_key(int i) {
  return "k" + std::string(1, char('0' + i / 10)) + char('0' + i % 10);
}

std::string outcome(const CoreResult<void>& r) { return r ? "ok" : r.error().message(); }

std::string scan_text(KvTransaction& txn, ByteView start, ByteView end) {
  auto scan = txn.scan_range(start, end);
  if (!scan) return "scan: " + scan.error().message();
  std::string out;
  while (auto p = scan->next()) out += to_string(p->first) + "=" + to_string(p->second) + ",";
  return out;
}

std::string get_text(KvTransaction& txn, const std::string& key) {
  auto v = txn.get(as_bytes(key));
  if (!v) return "get: " + v.error().message();
  return *v ? to_string(**v) : "-";
}

// The definition delete_range must match.
CoreResult<void> delete_by_keys(KvTransaction& txn, ByteView start, ByteView end) {
  std::vector<Bytes> keys;
  {
    auto scan = MORVEL_TRY(txn.scan_range(start, end));
    while (auto p = scan.next()) keys.push_back(std::move(p->first));
  }
  for (Bytes& k : keys) MORVEL_TRY_VOID(txn.delete_key(std::move(k)));
  return {};
}

// One random write of key 0..29.
struct Op {
  int key;
  bool put;
  std::string value;
};

std::vector<Op> random_ops(std::mt19937& rng, int max_count, const std::string& tag) {
  std::vector<Op> ops(std::uniform_int_distribution<int>(0, max_count)(rng));
  for (size_t i = 0; i < ops.size(); ++i) {
    ops[i] = {std::uniform_int_distribution<int>(0, 29)(rng), rng() % 3 != 0,
              tag + std::to_string(i)};
  }
  return ops;
}

void apply(KvTransaction& txn, const std::vector<Op>& ops, std::string& log) {
  for (const Op& op : ops) {
    const Bytes key = to_bytes(range_key(op.key));
    log += outcome(op.put ? txn.put(key, to_bytes(op.value)) : txn.delete_key(key)) + ";";
  }
}

// Runs round `seed` on `store`, deleting the range with delete_range or key by key, and
// returns everything observed.
// With `ascending`, the deleter's probe reads go through MemoryTransaction::get_ascending
// instead of one get each (same values, same reads recorded).
std::string run_round(KvStore store, uint32_t seed, bool ranged, bool ascending = false) {
  std::mt19937 rng(seed);
  std::string log;
  {
    KvTransaction init = store.begin(TxnMode::ReadWrite);
    for (int i = 0; i < 30; ++i) {
      if (rng() % 2) (void)init.put(to_bytes(range_key(i)), to_bytes("s" + std::to_string(i)));
    }
    log += outcome(init.commit()) + "|";
  }
  {
    // Deletions committed before the round: on disk the keys stay as tombstones, which a
    // range deletion records as read like the scan it stands for.
    KvTransaction gone = store.begin(TxnMode::ReadWrite);
    for (int i = 0; i < 30; ++i) {
      if (rng() % 5 == 0) (void)gone.delete_key(to_bytes(range_key(i)));
    }
    log += outcome(gone.commit()) + "|";
  }
  // On disk, every other round reads the first rows from a table file under the memtable.
  if (auto lsm = std::dynamic_pointer_cast<lsm::LsmKv>(store.engine()); lsm && seed % 2 == 0) {
    log += outcome(lsm->flush()) + "|";
  }
  int lo = std::uniform_int_distribution<int>(0, 30)(rng);
  int hi = std::uniform_int_distribution<int>(0, 30)(rng);
  if (rng() % 8 != 0 && lo > hi) std::swap(lo, hi);  // sometimes reversed: deletes nothing
  const Bytes start = to_bytes(range_key(lo));
  const Bytes end = to_bytes(range_key(hi));
  const bool with_reader = rng() % 2;
  const int writer_phase = std::uniform_int_distribution<int>(0, 2)(rng);
  const std::vector<Op> writer_ops = random_ops(rng, 4, "w");
  const std::vector<Op> before_ops = random_ops(rng, 3, "b");
  const std::vector<Op> after_ops = random_ops(rng, 3, "a");
  const bool second_range = rng() % 4 == 0;
  std::vector<int> probes(6);
  for (int& p : probes) p = std::uniform_int_distribution<int>(0, 29)(rng);

  std::optional<KvTransaction> reader;
  if (with_reader) {
    reader.emplace(store.begin(TxnMode::ReadWrite));
    log += get_text(*reader, range_key(probes[0])) + "|";
  }
  KvTransaction deleter = store.begin(TxnMode::ReadWrite);
  KvTransaction writer = store.begin(TxnMode::ReadWrite);
  apply(writer, writer_ops, log);
  if (writer_phase == 0) log += "w:" + outcome(writer.commit()) + "|";
  apply(deleter, before_ops, log);
  auto delete_range = [&](ByteView s, ByteView e) {
    return ranged ? deleter.delete_range(s, e) : delete_by_keys(deleter, s, e);
  };
  log += "d:" + outcome(delete_range(start, end)) + "|";
  if (writer_phase == 1) log += "w:" + outcome(writer.commit()) + "|";
  // What the deleter reads afterwards. A key the other writer changed after the snapshot can
  // read differently (the key-by-key form reads the writer's value when its scan ran after
  // that commit); the deleter's commit then fails, so these reads only count when it succeeds.
  std::string reads;
  if (MemoryTransaction* memory = deleter.as_memory(); ascending && memory != nullptr) {
    std::vector<int> sorted = probes;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<std::string> names;
    for (int p : sorted) names.push_back(range_key(p));
    std::vector<ByteView> keys;
    for (const std::string& n : names) keys.push_back(as_bytes(n));
    std::vector<std::optional<Bytes>> values;
    EXPECT_TRUE(memory->get_ascending(keys, values));
    for (int p : probes) {
      const size_t at = std::lower_bound(sorted.begin(), sorted.end(), p) - sorted.begin();
      reads += (values[at] ? to_string(*values[at]) : std::string("-")) + ",";
    }
  } else {
    for (int p : probes) reads += get_text(deleter, range_key(p)) + ",";
  }
  reads += "|" + scan_text(deleter, as_bytes("k"), as_bytes("l")) + "|";
  apply(deleter, after_ops, log);
  if (second_range) log += "d2:" + outcome(delete_range(as_bytes("k10"), as_bytes("k25"))) + "|";
  reads += scan_text(deleter, start, end) + "|";
  const CoreResult<void> committed = deleter.commit();
  log += "c:" + outcome(committed) + "|";
  if (committed) log += reads;
  if (writer_phase == 2) log += "w:" + outcome(writer.commit()) + "|";
  if (auto memory = store.memory()) {
    log += "bytes " + std::to_string(memory->used_bytes()) + " traces " +
           std::to_string(memory->deletion_trace_bytes()) + " held " +
           std::to_string(memory->held_bytes()) + "|";
  }
  if (reader) {
    for (int p : probes) log += get_text(*reader, range_key(p)) + ",";
    log += "|" + scan_text(*reader, as_bytes("k"), as_bytes("l")) + "|";
    (void)reader->put(to_bytes("r"), to_bytes("1"));
    log += "r:" + outcome(reader->commit()) + "|";
  }
  KvTransaction last = store.begin(TxnMode::ReadOnly);
  log += scan_text(last, as_bytes("k"), as_bytes("l"));
  return log;
}

TEST(RangeDelete, memory_store_matches_a_scan_and_key_by_key_deletes) {
  for (uint32_t seed = 1; seed <= 1500; ++seed) {
    const std::string by_keys = run_round(KvStore::in_memory(), seed, false);
    const std::string ranged = run_round(KvStore::in_memory(), seed, true);
    ASSERT_EQ(ranged, by_keys) << "seed " << seed;
    ASSERT_EQ(run_round(KvStore::in_memory(), seed, true, true), by_keys) << "seed " << seed;
  }
}

TEST(RangeDelete, disk_store_matches_a_scan_and_key_by_key_deletes) {
  testutil::TempDir dir{"range-delete"};
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    std::string logs[2];
    for (int ranged = 0; ranged < 2; ++ranged) {
      const auto path = dir.path / (std::to_string(seed) + "-" + std::to_string(ranged));
      auto store = open_kv_store(StoreOpenOptions{StoreOpenOptions::Disk{path, {}}});
      ASSERT_TRUE(store) << store.error().message();
      logs[ranged] = run_round(std::move(*store), seed, ranged == 1);
    }
    ASSERT_EQ(logs[1], logs[0]) << "seed " << seed;
  }
}

// Several ranges deleted one after another (descending, as a table's indexes and then its
// rows go, overlapping or in no order), then the first use of the transaction of each kind
// (a read, an ascending batch of reads, first keys, a collected or streamed scan, a write):
// the same reads, counters, commit outcome and stored keys as key-by-key deletes.
TEST(RangeDelete, disk_ranges_deleted_in_a_row_then_used_match_key_by_key_deletes) {
  testutil::TempDir dir{"range-delete-row"};
  int round = 0;
  for (uint32_t seed = 1; seed <= 54; ++seed) {
    std::string logs[2];
    for (int ranged = 0; ranged < 2; ++ranged) {
      std::mt19937 rng(seed);
      auto opened = open_kv_store(
          StoreOpenOptions{StoreOpenOptions::Disk{dir.path / std::to_string(round++), {}}});
      ASSERT_TRUE(opened) << opened.error().message();
      KvStore store = std::move(*opened);
      std::string& log = logs[ranged];
      {
        KvTransaction init = store.begin(TxnMode::ReadWrite);
        for (int i = 0; i < 30; ++i) {
          if (rng() % 3 != 0) (void)init.put(to_bytes(range_key(i)), to_bytes("s"));
        }
        if (rng() % 2) (void)reserve_counter(init, to_bytes(range_key(rng() % 30)), 1);
        log += outcome(init.commit()) + "|";
      }
      if (seed % 2 == 0) {
        log += outcome(std::dynamic_pointer_cast<lsm::LsmKv>(store.engine())->flush()) + "|";
      }
      const Bytes probe = to_bytes(range_key(rng() % 30));
      KvTransaction deleter = store.begin(TxnMode::ReadWrite);
      KvTransaction writer = store.begin(TxnMode::ReadWrite);
      apply(writer, random_ops(rng, 2, "w"), log);
      if (rng() % 3 == 0) (void)reserve_counter(writer, probe, 1);
      if (rng() % 2) log += "w:" + outcome(writer.commit()) + "|";
      apply(deleter, random_ops(rng, 3, "b"), log);
      // Three ranges: bounds drawn at random, then sorted descending in most rounds.
      std::vector<std::pair<int, int>> ranges(3);
      for (auto& [lo, hi] : ranges) {
        lo = std::uniform_int_distribution<int>(0, 27)(rng);
        hi = lo + std::uniform_int_distribution<int>(0, 8)(rng);
      }
      if (rng() % 4 != 0) std::sort(ranges.rbegin(), ranges.rend());
      for (const auto& [lo, hi] : ranges) {
        const Bytes s = to_bytes(range_key(lo)), e = to_bytes(range_key(hi));
        log += outcome(ranged ? deleter.delete_range(s, e) : delete_by_keys(deleter, s, e)) + ";";
      }
      switch (seed % 9) {  // each first use in as many rounds
        case 0:
          log += get_text(deleter, to_string(probe)) + "|";
          break;
        case 6: {
          std::vector<std::string> names;
          for (int i = 0; i < 30; ++i) names.push_back(range_key(i));
          std::vector<ByteView> keys;
          for (const std::string& k : names) keys.push_back(as_bytes(k));
          std::vector<std::optional<Bytes>> values;
          const CoreResult<void> read = deleter.get_ascending(keys, values);
          log += outcome(read) + ":";
          for (const auto& v : values) log += (v ? to_string(*v) : "-") + ",";
          log += "|";
        } break;
        case 7:
          for (int i = 0; i < 30; i += 3) {
            auto first = deleter.first_key(as_bytes(range_key(i)), as_bytes(range_key(i + 3)));
            log += (first ? (*first ? to_string(**first) : "-") : first.error().message()) + ",";
          }
          log += "|";
          break;
        case 8: {
          auto scan = deleter.scan_range_streaming(as_bytes("k"), as_bytes("l"));
          if (!scan) {
            log += "scan: " + scan.error().message() + "|";
            break;
          }
          while (auto p = scan->next())
            log += to_string(p->first) + "=" + to_string(p->second) + ",";
          log += outcome(scan->status()) + "|";
        } break;
        case 1:
          log += scan_text(deleter, as_bytes("k"), as_bytes("l")) + "|";
          break;
        case 2:
          log += outcome(deleter.put(probe, to_bytes("p"))) + "|";
          break;
        case 3: {
          auto drawn = reserve_counter(deleter, probe, 1);
          log += (drawn ? std::to_string(drawn->first) : drawn.error().message()) + "|";
        } break;
        case 4:
          log += outcome(deleter.delete_key(probe)) + "|";
          break;
        default:
          break;  // straight to the commit
      }
      std::string reads;
      for (int i = 0; i < 30; i += 3) reads += get_text(deleter, range_key(i)) + ",";
      const CoreResult<void> committed = deleter.commit();
      log += "c:" + outcome(committed) + "|";
      if (committed) log += reads + "|";
      log += "w:" + outcome(writer.commit()) + "|";
      KvTransaction last = store.begin(TxnMode::ReadOnly);
      log += scan_text(last, as_bytes("k"), as_bytes("l"));
    }
    ASSERT_EQ(logs[1], logs[0]) << "seed " << seed;
  }
}

// On disk a deleted key stays as a tombstone, which the range deletion reads as the scan does:
// a key written again by another transaction since the snapshot fails the commit in both forms,
// with the tombstone in the memtable or in a table file.
TEST(RangeDelete, disk_tombstone_written_again_since_the_snapshot_conflicts) {
  testutil::TempDir dir{"range-delete-tombstone"};
  int round = 0;
  for (const bool flushed : {false, true}) {
    for (const bool ranged : {false, true}) {
      SCOPED_TRACE(std::to_string(flushed) + " " + std::to_string(ranged));
      auto store = open_kv_store(
          StoreOpenOptions{StoreOpenOptions::Disk{dir.path / std::to_string(round++), {}}});
      ASSERT_TRUE(store) << store.error().message();
      KvTransaction init = store->begin(TxnMode::ReadWrite);
      for (const char* k : {"k03", "k05", "k07"}) ASSERT_TRUE(init.put(to_bytes(k), to_bytes("s")));
      ASSERT_TRUE(init.commit());
      KvTransaction gone = store->begin(TxnMode::ReadWrite);
      ASSERT_TRUE(gone.delete_key(to_bytes("k05")));
      ASSERT_TRUE(gone.commit());
      if (flushed) ASSERT_TRUE(std::dynamic_pointer_cast<lsm::LsmKv>(store->engine())->flush());
      KvTransaction deleter = store->begin(TxnMode::ReadWrite);
      KvTransaction writer = store->begin(TxnMode::ReadWrite);
      ASSERT_TRUE(writer.put(to_bytes("k05"), to_bytes("w")));
      ASSERT_TRUE(writer.commit());
      // k07 gives the deleter a write, so that its commit checks what it read.
      const Bytes start = to_bytes("k04"), end = to_bytes("k08");
      ASSERT_TRUE(ranged ? deleter.delete_range(start, end) : delete_by_keys(deleter, start, end));
      auto committed = deleter.commit();
      ASSERT_FALSE(committed);
      EXPECT_TRUE(committed.error().is<CoreError::TxnConflict>()) << committed.error().message();
    }
  }
}

// A counter's write is stored without a conflict check unless the key was read. A counter the
// range deletion found at the snapshot counts as read, as the scan reads it: drawn again in the
// deleting transaction after another transaction drew from it, the commit conflicts in both
// forms; a counter the snapshot did not hold is merged in both, and the commit succeeds.
TEST(RangeDelete, disk_counter_drawn_after_the_deletion_conflicts_as_after_a_scan) {
  testutil::TempDir dir{"range-delete-counter"};
  int round = 0;
  for (const bool held : {true, false}) {
    for (const bool flushed : {false, true}) {
      std::string outcomes[2];
      for (const bool ranged : {false, true}) {
        auto store = open_kv_store(
            StoreOpenOptions{StoreOpenOptions::Disk{dir.path / std::to_string(round++), {}}});
        ASSERT_TRUE(store) << store.error().message();
        const Bytes counter = to_bytes("k05");
        KvTransaction init = store->begin(TxnMode::ReadWrite);
        for (const char* k : {"k03", "k07"}) ASSERT_TRUE(init.put(to_bytes(k), to_bytes("s")));
        if (held) ASSERT_TRUE(reserve_counter(init, counter, 1));
        ASSERT_TRUE(init.commit());
        if (flushed) ASSERT_TRUE(std::dynamic_pointer_cast<lsm::LsmKv>(store->engine())->flush());
        KvTransaction deleter = store->begin(TxnMode::ReadWrite);
        KvTransaction writer = store->begin(TxnMode::ReadWrite);
        ASSERT_TRUE(reserve_counter(writer, counter, 1));
        ASSERT_TRUE(writer.commit());
        const Bytes start = to_bytes("k02"), end = to_bytes("k09");
        ASSERT_TRUE(ranged ? deleter.delete_range(start, end)
                           : delete_by_keys(deleter, start, end));
        auto drawn = reserve_counter(deleter, counter, 1);
        ASSERT_TRUE(drawn) << drawn.error().message();
        outcomes[ranged] = outcome(deleter.commit());
      }
      SCOPED_TRACE(std::to_string(held) + " " + std::to_string(flushed));
      EXPECT_EQ(outcomes[1], outcomes[0]);
      EXPECT_EQ(outcomes[0] == "ok", !held) << outcomes[0];
    }
  }
}

// A range holding no committed entry deletes nothing, as the scan that finds no key: a
// transaction whose only write it is stays without a write, so its read of a key another
// transaction changed since the snapshot fails no commit (the range form failed with a conflict).
// A range that held nothing at the snapshot deletes nothing, so the transaction stays without a
// write and commits although a key it read changed meanwhile: whether the range holds no entry
// at all, only a key first given a value after the snapshot, or only the trace of a deletion
// before it (kept for an older reader).
TEST(RangeDelete, a_range_of_no_entry_leaves_the_transaction_without_a_write) {
  enum class InRange { Nothing, BornAfter, TraceBefore };
  for (const InRange in_range : {InRange::Nothing, InRange::BornAfter, InRange::TraceBefore}) {
    for (const bool ranged : {false, true}) {
      SCOPED_TRACE(std::to_string(int(in_range)) + (ranged ? " ranged" : " by keys"));
      KvStore store = KvStore::in_memory();
      const auto write = [&](const char* key, bool put) {
        KvTransaction t = store.begin(TxnMode::ReadWrite);
        ASSERT_TRUE(put ? t.put(to_bytes(key), to_bytes("w")) : t.delete_key(to_bytes(key)));
        ASSERT_TRUE(t.commit());
      };
      for (const char* k : {"k03", "k05", "k09", "k10"}) write(k, true);
      KvTransaction older = store.begin(TxnMode::ReadOnly);
      write("k05", false);  // a trace while `older` is open
      if (in_range != InRange::TraceBefore) older = store.begin(TxnMode::ReadOnly);
      KvTransaction deleter = store.begin(TxnMode::ReadWrite);
      if (in_range == InRange::BornAfter) write("k06", true);
      write("k26", true);
      EXPECT_EQ(get_text(deleter, "k26"), "w");
      const Bytes start = to_bytes("k04"), end = to_bytes("k09");
      ASSERT_TRUE(ranged ? deleter.delete_range(start, end) : delete_by_keys(deleter, start, end));
      EXPECT_EQ(outcome(deleter.commit()), "ok");
      KvTransaction last = store.begin(TxnMode::ReadOnly);
      EXPECT_EQ(scan_text(last, as_bytes("k"), as_bytes("l")),
                in_range == InRange::BornAfter ? "k03=w,k06=w,k09=w,k10=w,k26=w,"
                                               : "k03=w,k09=w,k10=w,k26=w,");
    }
  }
}

// Ranges of more entries than a commit frees on its own thread (their blocks go to the freeing
// thread) against key-by-key deletes: the same entries left, the same account, the same traces
// while an older snapshot is open, and a scan open across the deletion reads every deleted row.
TEST(RangeDelete, large_ranges_match_key_by_key_deletes) {
  const int n = 3 * static_cast<int>(kFreeEntriesLater);
  auto key_of = [](int i) { return "g" + std::to_string(1000000 + i); };
  auto run = [&](bool ranged, bool with_reader) {
    KvStore store = KvStore::in_memory();
    std::string log;
    {
      KvTransaction init = store.begin(TxnMode::ReadWrite);
      for (int i = 0; i < n; ++i) {
        if (i % 7 == 3) continue;  // gaps
        EXPECT_TRUE(init.put(to_bytes(key_of(i)), Bytes(static_cast<size_t>(i % 50), 'v')));
      }
      EXPECT_TRUE(init.commit());
    }
    std::optional<KvTransaction> reader;
    std::optional<KvScanIterator> scan;
    auto owned = store.begin_owned_transaction(TxnMode::ReadOnly);
    EXPECT_TRUE(owned);
    if (with_reader) {
      reader.emplace(KvTransaction::borrow_owned(**owned));
      auto opened = reader->scan_range(as_bytes("g"), as_bytes("h"));
      EXPECT_TRUE(opened);
      scan.emplace(std::move(*opened));
      log += to_string(scan->next()->first) + "|";
    }
    KvTransaction deleter = store.begin(TxnMode::ReadWrite);
    // Two ranges, the second across the end of the keys, and a write inside the first.
    const Bytes a = to_bytes(key_of(10)), b = to_bytes(key_of(n / 2));
    const Bytes c = to_bytes(key_of(n / 2 + 100)), d = to_bytes("h");
    for (auto [s, e] : {std::pair{&a, &b}, std::pair{&c, &d}}) {
      EXPECT_TRUE(ranged ? deleter.delete_range(*s, *e) : delete_by_keys(deleter, *s, *e));
    }
    EXPECT_TRUE(deleter.put(to_bytes(key_of(20)), to_bytes("kept")));
    log += "c:" + outcome(deleter.commit()) + "|";
    wait_for_freed_entries();
    const auto memory = store.memory();
    log += "bytes " + std::to_string(memory->used_bytes()) + " traces " +
           std::to_string(memory->deletion_trace_bytes()) + " held " +
           std::to_string(memory->held_bytes()) + "|";
    KvTransaction last = store.begin(TxnMode::ReadOnly);
    log += scan_text(last, as_bytes("g"), as_bytes("h")) + "|";
    if (scan) {
      int read = 1;
      std::string rest;
      while (auto p = scan->next()) {
        ++read;
        if (to_string(p->first) == key_of(11)) rest = to_string(p->second);
      }
      EXPECT_EQ(read, n - (n + 3) / 7) << "the scan reads every row as it stood";
      EXPECT_EQ(rest, std::string(11, 'v'));
      scan.reset();
      reader.reset();
    }
    owned->reset();
    // The traces go with the last snapshot that needed them.
    KvTransaction next = store.begin(TxnMode::ReadWrite);
    EXPECT_TRUE(next.put(to_bytes("z"), to_bytes("1")));
    EXPECT_TRUE(next.commit());
    log += "traces after " + std::to_string(memory->deletion_trace_bytes()) + " held " +
           std::to_string(memory->held_bytes());
    return log;
  };
  for (bool with_reader : {false, true}) {
    const std::string by_keys = run(false, with_reader);
    EXPECT_EQ(run(true, with_reader), by_keys) << "reader " << with_reader;
  }
}

// The owned form (sessions) goes through the same entry point.
TEST(RangeDelete, owned_transactions_delete_the_range_and_roll_back) {
  KvStore store = KvStore::in_memory();
  {
    KvTransaction init = store.begin(TxnMode::ReadWrite);
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(init.put(to_bytes(range_key(i)), to_bytes("v")));
    ASSERT_TRUE(init.commit());
  }
  for (bool commit : {false, true}) {
    auto owned = store.begin_owned_transaction(TxnMode::ReadWrite);
    ASSERT_TRUE(owned);
    {
      KvTransaction txn = KvTransaction::borrow_owned(**owned);
      ASSERT_TRUE(txn.delete_range(as_bytes("k05"), as_bytes("k25")));
      EXPECT_EQ(scan_text(txn, as_bytes("k04"), as_bytes("k26")), "k04=v,k25=v,");
    }
    ASSERT_TRUE(commit ? (*owned)->commit() : (*owned)->rollback());
    KvTransaction check = store.begin(TxnMode::ReadOnly);
    EXPECT_EQ(get_text(check, "k10"), commit ? "-" : "v");
  }
}

TEST(RangeDelete, refusals_and_rollback) {
  KvStore store = KvStore::in_memory();
  {
    KvTransaction init = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(init.put(to_bytes("k10"), to_bytes("v")));
    ASSERT_TRUE(init.commit());
  }
  KvTransaction ro = store.begin(TxnMode::ReadOnly);
  auto refused = ro.delete_range(as_bytes("k"), as_bytes("l"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<CoreError::TxnReadOnly>()) << refused.error().message();

  KvTransaction txn = store.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(txn.delete_range(as_bytes("k"), as_bytes("l")));
  EXPECT_EQ(get_text(txn, "k10"), "-");
  ASSERT_TRUE(txn.rollback());
  auto closed = txn.delete_range(as_bytes("k"), as_bytes("l"));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is<CoreError::TxnClosed>()) << closed.error().message();
  KvTransaction check = store.begin(TxnMode::ReadOnly);
  EXPECT_EQ(get_text(check, "k10"), "v");
  EXPECT_EQ(store.memory()->used_bytes(), 4u);
}

}  // namespace
}  // namespace morvel
