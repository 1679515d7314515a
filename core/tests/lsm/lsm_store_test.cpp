// The LSM store end to end: opening and recovery, the lock file, commit and its conflict
// rules, flush and checkpoint, the container round trip, and the faults these once had.
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "common/files.h"
#include "common/testing/child_process.h"
#include "core/kv/kv_store.h"
#include "core/lsm/checkpoint_meta.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/lsm_open.h"
#include "core/lsm/lsm_transaction.h"
#include "core/lsm/store_open.h"
#include "core/lsm/wal.h"
#include "core/tests/lsm/lsm_test_support.h"

namespace morvel::lsm {
namespace {
using testing::b;
namespace fs = std::filesystem;

// Small log and memtables so that tests reach wrap-around, flushes and tables quickly.
LsmOptions small_options() {
  LsmOptions o;
  o.segment_size = 4096;
  o.max_segments = 4;
  o.buffer_pool_capacity_bytes = 1 << 20;
  return o;
}

std::shared_ptr<LsmKv> open_store(const fs::path& p, const LsmOptions& o = small_options()) {
  auto r = LsmKv::open(p, o);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : nullptr;
}

void commit_pairs(LsmKv& store,
                  std::vector<std::pair<std::string, std::optional<std::string>>> kv) {
  auto txn = store.begin(TxnMode::ReadWrite);
  for (auto& [k, v] : kv) {
    if (v) {
      ASSERT_TRUE(txn.put(b(k), b(*v)));
    } else {
      ASSERT_TRUE(txn.delete_key(b(k)));
    }
  }
  auto r = txn.commit();
  ASSERT_TRUE(r) << r.error().message();
}

std::optional<std::string> read(LsmKv& store, std::string_view key) {
  auto txn = store.begin(TxnMode::ReadOnly);
  auto r = txn.get(as_bytes(key));
  EXPECT_TRUE(r) << r.error().message();
  if (!r || !*r) return std::nullopt;
  return std::string((*r)->begin(), (*r)->end());
}

std::vector<std::string> keys_of(KvScanIterator it) {
  std::vector<std::string> out;
  while (auto p = it.next()) out.emplace_back(p->first.begin(), p->first.end());
  return out;
}

TEST(LsmStore, classify_store_path_and_lock_file) {
  using S = ContainerPathSetting;
  struct Case {
    const char* path;
    S setting;
    std::optional<fs::path> container;
    fs::path lock;
  };
  const Case cases[] = {
      {"x/db.morvel.d", S{S::Auto{}}, fs::path("x/db.morvel"), "x/db.morvel.lock"},
      {"x/data", S{S::Auto{}}, std::nullopt, "x/data/.morvel.lock"},
      {"x/db.morvel.d", S{S::Disabled{}}, std::nullopt, "x/db.morvel.lock"},
      {"x/db.MORVEL.d", S{S::Auto{}}, std::nullopt, "x/db.MORVEL.d/.morvel.lock"},
      {"x/.morvel.d", S{S::Auto{}}, std::nullopt, "x/.morvel.d/.morvel.lock"},
      {"x/db.morvel.dd", S{S::Auto{}}, std::nullopt, "x/db.morvel.dd/.morvel.lock"},
      {"..", S{S::Auto{}}, std::nullopt, "../.morvel.lock"},
      {"x/w", S{S::Explicit{"y/c.bin"}}, fs::path("y/c.bin"), "y/c.bin.lock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_store_path(c.path, c.setting), c.container) << c.path;
    EXPECT_EQ(lock_file_path(c.path, c.setting), c.lock) << c.path;
  }
}

TEST(LsmStore, table_file_names) {
  struct Case {
    const char* name;
    std::optional<uint64_t> id;
    bool canonical;
  };
  const Case cases[] = {
      {"17.sst", 17, true},
      {"+17.sst", 17, false},
      {"012.sst", 12, false},
      {"17.SST", std::nullopt, false},
      {"17.sst.tmp", std::nullopt, false},
      {"-1.sst", std::nullopt, false},
      {"x.sst", std::nullopt, false},
      {"+.sst", std::nullopt, false},
      {"18446744073709551615.sst", UINT64_MAX, true},
      {"18446744073709551616.sst", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_table_file_name(c.name), c.id) << c.name;
    EXPECT_EQ(is_canonical_table_file_name(c.name), c.canonical) << c.name;
  }
}

TEST(LsmStore, open_write_close_reopen_reads_back) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  uint64_t next_before;
  {
    auto store = open_store(p);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->next_sequence(), 1u);
    EXPECT_FALSE(store->container_file());
    commit_pairs(*store, {{"a", "1"}, {"b", "2"}});
    commit_pairs(*store, {{"b", std::nullopt}, {"c", "3"}});
    next_before = store->next_sequence();
  }
  EXPECT_TRUE(fs::exists(p / ".morvel.lock"));
  EXPECT_TRUE(fs::exists(p / "lsm.wal"));
  EXPECT_TRUE(fs::is_directory(p / "sst"));
  auto store = open_store(p);
  ASSERT_TRUE(store);
  EXPECT_EQ(read(*store, "a"), "1");
  EXPECT_EQ(read(*store, "b"), std::nullopt);
  EXPECT_EQ(read(*store, "c"), "3");
  EXPECT_GE(store->next_sequence(), next_before - 1);
  // Sequences continue: a new version wins over the replayed ones.
  commit_pairs(*store, {{"a", "new"}});
  EXPECT_EQ(read(*store, "a"), "new");
}

TEST(LsmStore, second_open_is_refused_with_the_holder_line) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  auto first = open_store(p);
  ASSERT_TRUE(first);
  auto second = LsmKv::open(p, small_options());
  ASSERT_FALSE(second);
  auto* locked = std::get_if<CoreError::DatabaseLocked>(&second.error().variant());
  ASSERT_NE(locked, nullptr) << second.error().message();
  std::string line = lock_file_line();
  line.pop_back();  // the holder is the line without its break
  EXPECT_EQ(locked->holder.substr(0, locked->holder.find(" started_ms=")),
            line.substr(0, line.find(" started_ms=")));
  EXPECT_EQ(locked->lock_file, p / ".morvel.lock");
  EXPECT_EQ(second.error().message(),
            fmt::format("data directory {} is already open by another process ({}); an Morvel "
                        "database can only be opened by one process at a time \u2014 share it "
                        "through morvel-server instead (lock file: {})",
                        p.string(), locked->holder, (p / ".morvel.lock").string()));
  first.reset();
  EXPECT_TRUE(open_store(p));  // the lock lives exactly as long as the store
}

TEST(LsmStore, empty_lock_file_describes_its_holder_as_unknown) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  auto first = open_store(p);
  ASSERT_TRUE(first);
  fs::resize_file(p / ".morvel.lock", 0);
  auto second = LsmKv::open(p, small_options());
  ASSERT_FALSE(second);
  EXPECT_EQ(std::get<CoreError::DatabaseLocked>(second.error().variant()).holder, "unknown");
}

TEST(LsmStore, every_name_of_an_open_database_is_refused) {
  testing::TempDir dir;
  const fs::path work = dir / "x.morvel.d";
  {
    auto store = open_store(work);
    commit_pairs(*store, {{"a", "1"}});
  }
  ASSERT_TRUE(fs::exists(dir / "x.morvel"));
  fs::create_directories(dir / "sub");
  fs::create_symlink(dir / "x.morvel", dir / "y.morvel");
  fs::create_hard_link(dir / "x.morvel", dir / "z.morvel");
  fs::create_directory_symlink(dir.path, dir / "alias");
  auto first = open_store(work);
  ASSERT_TRUE(first);
  const std::vector<fs::path> names = {
      work,
      work / ".",
      fs::path(work.string() + "/"),
      dir / "sub" / ".." / "x.morvel.d",
      dir / "alias" / "x.morvel.d",
      dir / "y.morvel.d",  // the container through a symbolic link
      dir / "z.morvel.d",  // the container through a hard link
  };
  for (const fs::path& name : names) {
    SCOPED_TRACE(name.string());
    auto second = LsmKv::open(name, small_options());
    ASSERT_FALSE(second);
    EXPECT_TRUE(std::holds_alternative<CoreError::DatabaseLocked>(second.error().variant()))
        << second.error().message();
  }
  EXPECT_FALSE(fs::exists(dir / "y.morvel.d"));
  EXPECT_FALSE(fs::exists(dir / "z.morvel.d"));
}

TEST(LsmStore, a_linked_container_is_written_through_and_stays_a_link) {
  testing::TempDir dir;
  {
    auto store = open_store(dir / "x.morvel.d");
    commit_pairs(*store, {{"a", "1"}});
  }
  fs::create_symlink("x.morvel", dir / "y.morvel");
  {
    auto store = open_store(dir / "y.morvel.d");
    ASSERT_TRUE(store);
    EXPECT_EQ(read(*store, "a"), "1");
    commit_pairs(*store, {{"b", "2"}});
  }
  EXPECT_TRUE(fs::is_symlink(dir / "y.morvel"));
  EXPECT_FALSE(fs::exists(dir / "y.morvel.d"));
  auto store = open_store(dir / "x.morvel.d");
  EXPECT_EQ(read(*store, "b"), "2");
}

// The ring offsets of the log's live data, read from its header.
std::pair<uint64_t, uint64_t> log_span(const fs::path& wal) {
  auto f = FileHandle::open(wal, O_RDONLY);
  auto h = read_wal_ring_header(f->fd());
  return {h->start_offset, h->end_offset};
}

TEST(LsmStore, log_cut_at_every_byte_of_its_last_record_recovers_the_rest) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  {
    auto store = open_store(p);
    commit_pairs(*store, {{"a", "1"}});
    commit_pairs(*store, {{"b", "2"}, {"a", std::nullopt}});
  }
  const uint64_t before = log_span(p / "lsm.wal").second;
  {
    auto store = open_store(p);
    commit_pairs(*store, {{"c", "3"}, {"b", "22"}});
  }
  const uint64_t after = log_span(p / "lsm.wal").second;
  ASSERT_GT(after, before);
  const Bytes original = *read_file(p / "lsm.wal");
  const uint64_t data = kWalSectionHeader + kWalSegmentHeader;  // ring offset 0, segment 0
  for (uint64_t cut = before; cut < after; ++cut) {
    SCOPED_TRACE(cut);
    Bytes torn = original;
    std::fill(torn.begin() + data + cut, torn.begin() + data + after, 0);
    testing::write_plain(p / "lsm.wal", torn);
    {
      auto store = open_store(p);
      ASSERT_TRUE(store);
      EXPECT_EQ(read(*store, "a"), std::nullopt);
      EXPECT_EQ(read(*store, "b"), "2");
      EXPECT_EQ(read(*store, "c"), std::nullopt);         // the torn commit is not half applied
      EXPECT_EQ(log_span(p / "lsm.wal").second, before);  // the log was cut back
      commit_pairs(*store, {{"d", "4"}});
    }
    auto store = open_store(p);
    EXPECT_EQ(read(*store, "d"), "4");
  }
}

// Damage inside the log with intact records after it is not what a crash leaves: the open
// fails naming the file and offset and leaves the log as it is. Damage in the last record is a
// torn tail: cut, with everything before it kept.
TEST(LsmStore, damaged_log_record_before_intact_ones_is_reported_and_a_torn_tail_is_cut) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  const fs::path wal = p / "lsm.wal";
  constexpr int kRecords = 30;
  std::vector<uint64_t> ends;  // ring offset just past each record
  {
    auto store = open_store(p);
    for (int i = 0; i < kRecords; ++i) {
      commit_pairs(*store, {{fmt::format("k{:02}", i), fmt::format("value {}", i)}});
      ends.push_back(log_span(wal).second);
    }
  }
  const Bytes original = *read_file(wal);
  const uint64_t data = kWalSectionHeader + kWalSegmentHeader;  // every record is in segment 0
  auto at = [&](int record, uint64_t byte) {
    return data + (record ? ends[record - 1] : 0) + byte;
  };
  struct Case {
    std::string name;
    std::function<void(Bytes&)> damage;
    int kept;  // records left after a cut; -1: the open is refused
  };
  const std::vector<Case> cases = {
      {"payload bit of the first record", [&](Bytes& f) { f[at(0, 13)] ^= 0x10; }, -1},
      {"payload bit mid-log", [&](Bytes& f) { f[at(12, 14)] ^= 0x01; }, -1},
      {"length field mid-log", [&](Bytes& f) { f[at(12, 8)] ^= 0x40; }, -1},
      {"sequence number mid-log", [&](Bytes& f) { f[at(12, 0)] ^= 0x02; }, -1},
      {"checksum mid-log", [&](Bytes& f) { f[at(20, 12 + 4)] ^= 0x80; }, -1},
      {"zeroed block mid-log",
       [&](Bytes& f) { std::fill(f.begin() + at(5, 3), f.begin() + at(15, 0), 0); }, -1},
      {"payload bit of the last record", [&](Bytes& f) { f[at(kRecords - 1, 14)] ^= 0x01; },
       kRecords - 1},
      {"last record zeroed",
       [&](Bytes& f) {
         std::fill(f.begin() + at(kRecords - 1, 0), f.begin() + data + ends.back(), 0);
       },
       kRecords - 1},
      {"last two records zeroed from inside the first",
       [&](Bytes& f) {
         std::fill(f.begin() + at(kRecords - 2, 5), f.begin() + data + ends.back(), 0);
       },
       kRecords - 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = original;
    c.damage(damaged);
    testing::write_plain(wal, damaged);
    auto opened = LsmKv::open(p, small_options());
    if (c.kept < 0) {
      ASSERT_FALSE(opened);
      EXPECT_TRUE(std::holds_alternative<CoreError::RecoveryIncomplete>(opened.error().variant()));
      const std::string text = opened.error().message();
      EXPECT_NE(text.find(wal.string()), std::string::npos) << text;
      EXPECT_NE(text.find("file offset"), std::string::npos) << text;
      EXPECT_EQ(*read_file(wal), damaged);  // nothing cut or rewritten
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().message();
    for (int i = 0; i < kRecords; ++i) {
      const auto got = read(**opened, fmt::format("k{:02}", i));
      EXPECT_EQ(got.has_value(), i < c.kept) << i;
    }
    opened->reset();
    EXPECT_EQ(log_span(wal).second, ends[c.kept - 1]);  // the log was cut back
  }
}

TEST(LsmStore, checkpoint_meta_bounds_the_replay) {
  // A log with LSNs 38..45, each writing k = its LSN; "checkpoint.meta" says 40.
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged);
    testing::TempDir dir;
    const fs::path p = dir / "data";
    fs::create_directories(p / "sst");
    const LsmOptions o = small_options();
    {
      auto wal = Wal::create(p / "lsm.wal", WalConfig::from_options(o), 38);
      ASSERT_TRUE(wal);
      for (uint64_t lsn = 38; lsn <= 45; ++lsn) {
        WalEntry e{WalPut{b("k" + std::to_string(lsn)), b(std::to_string(lsn))}, lsn};
        ASSERT_TRUE(wal->append(e));
      }
      ASSERT_TRUE(wal->sync_wal_file());
    }
    CheckpointMeta meta;
    meta.last_sequence = 40;
    ASSERT_TRUE(write_checkpoint_meta(p / "checkpoint.meta", meta));
    if (damaged) {
      Bytes m = *read_file(p / "checkpoint.meta");
      m[5] ^= 1;
      testing::write_plain(p / "checkpoint.meta", m);
    }
    auto store = open_store(p, o);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->next_sequence(), 46u);
    EXPECT_EQ(read(*store, "k39").has_value(), damaged);
    EXPECT_EQ(read(*store, "k41"), "41");
    EXPECT_EQ(read(*store, "k45"), "45");
  }
}

TEST(LsmStore, no_log_with_checkpoint_meta_starts_above_it) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  fs::create_directories(p);
  CheckpointMeta meta;
  meta.last_sequence = 40;
  ASSERT_TRUE(write_checkpoint_meta(p / "checkpoint.meta", meta));
  auto store = open_store(p);
  EXPECT_EQ(store->next_sequence(), 41u);
}

TEST(LsmStore, short_log_fails_the_open_and_stays) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  fs::create_directories(p);
  testing::write_plain(p / "lsm.wal", Bytes(30, 0));
  auto r = LsmKv::open(p, small_options());
  ASSERT_FALSE(r);
  EXPECT_EQ(fs::file_size(p / "lsm.wal"), 30u);
}

// Fault: the sequence came from the checkpoint file and the log only, so losing the file
// after the log was released restarted sequences below what the tables held.
TEST(LsmStore, next_sequence_rises_above_every_table) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  uint64_t top;
  {
    auto store = open_store(p);
    for (int i = 0; i < 20; ++i) commit_pairs(*store, {{"k", std::to_string(i)}});
    ASSERT_TRUE(store->checkpoint());  // into a table; the log is released
    top = store->next_sequence();
  }
  fs::remove(p / "checkpoint.meta");
  {
    auto store = open_store(p);
    EXPECT_GE(store->next_sequence(), top - 1);
    commit_pairs(*store, {{"k", "after"}});
    EXPECT_EQ(read(*store, "k"), "after");
  }
  auto store = open_store(p);
  EXPECT_EQ(read(*store, "k"), "after");
}

// Fault: in directory mode the log was never released, so after a ring's worth of writes
// every commit failed for good.
TEST(LsmStore, directory_mode_releases_the_log_behind_flushed_memtables) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  LsmOptions o = small_options();  // a ring of about 16 KiB
  o.memtable_flush_bytes = 2048;
  o.max_immutable_memtables = 1;
  const std::string value(200, 'v');
  {
    auto store = open_store(p, o);
    for (int i = 0; i < 400; ++i) commit_pairs(*store, {{"k" + std::to_string(i % 97), value}});
    EXPECT_GT(store->tables()[0].size(), 2u);
  }
  auto store = open_store(p, o);
  for (int i = 0; i < 97; ++i) EXPECT_EQ(read(*store, "k" + std::to_string(i)), value);
}

// Fault: opening read the whole log into memory (about twice its size) before a single
// flush. A log 16 times the memtable limit must replay within a few memtables of memory,
// write its versions to tables as it goes, release the log behind them and lose nothing.
TEST(LsmStore, replay_of_a_log_far_above_the_memtable_limit_holds_one_memtable) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  LsmOptions o;
  o.segment_size = 16 << 20;
  o.max_segments = 6;
  o.sync_mode = WalSyncMode::deferred();
  o.memtable_flush_bytes = 4 << 20;
  constexpr int kRecords = 256, kOps = 256;  // 64 MiB of values
  const std::string value(1000, 'x');
  auto key = [](int r, int i) { return fmt::format("k{:03}-{:03}", i, r); };
  {
    // Written through the log alone, so that this process never held the versions.
    fs::create_directories(p / "sst");
    auto wal = Wal::create(p / "lsm.wal", WalConfig::from_options(o), 1);
    ASSERT_TRUE(wal) << wal.error().message();
    for (int r = 0; r < kRecords; ++r) {
      WalBatch batch;
      for (int i = 0; i < kOps; ++i) {
        std::string k = key(r, i);
        batch.ops.push_back(WalBatchOp{b(k), b(value + k), 0});
      }
      ASSERT_TRUE(wal->append(WalEntry{std::move(batch), static_cast<uint64_t>(r + 1)}));
    }
  }
  const std::string outcome = testutil::run_in_child({0, 120}, [&] {
    auto status = [](const char* field) {
      std::ifstream in("/proc/self/status");
      for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
      }
      return -1L;
    };
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long before = status("VmRSS:");
    auto store = LsmKv::open(p, o);
    if (!store) return false;
    const long grown_kib = status("VmHWM:") - before;
    std::fprintf(stderr, "replay grew the peak by %ld KiB\n", grown_kib);
    // Sanitizer runtimes keep freed memory in quarantine; there only the data is checked.
    return (*store)->tables()[0].size() >= 12 &&
           (!testutil::kAddressSpaceCapAvailable || grown_kib < 24 * 1024);
  });
  EXPECT_EQ(outcome, "ok");
  auto store = open_store(p, o);  // the child's open released the log it wrote to tables
  EXPECT_GE(store->tables()[0].size(), 12u);
  EXPECT_LT(store->memtable_bytes(), o.memtable_flush_bytes);
  for (int r = 0; r < kRecords; r += 17) {
    for (int i = 0; i < kOps; i += 31) EXPECT_EQ(read(*store, key(r, i)), value + key(r, i));
  }
  EXPECT_EQ(read(*store, key(kRecords - 1, kOps - 1)), value + key(kRecords - 1, kOps - 1));
  EXPECT_GE(store->next_sequence(), static_cast<uint64_t>(kRecords + 1));
}

TEST(LsmStore, snapshot_reads_across_flushes) {
  testing::TempDir dir;
  auto store = open_store(dir / "data");
  commit_pairs(*store, {{"k", "old"}, {"gone", "here"}});
  auto reader = store->begin(TxnMode::ReadOnly);
  commit_pairs(*store, {{"k", "new"}, {"gone", std::nullopt}, {"fresh", "x"}});
  ASSERT_TRUE(store->checkpoint());  // both versions of k land in one table
  ASSERT_EQ(store->tables()[0].size(), 1u);
  auto k = reader.get(b("k"));
  ASSERT_TRUE(k && *k);
  EXPECT_EQ(**k, b("old"));
  EXPECT_EQ(keys_of(*reader.scan_prefix({})), (std::vector<std::string>{"gone", "k"}));
  EXPECT_EQ(read(*store, "k"), "new");
  EXPECT_EQ(read(*store, "gone"), std::nullopt);
}

TEST(LsmStore, conflicts_across_memtable_and_table_boundaries) {
  enum class Where { Active, Frozen, Table };
  for (Where where : {Where::Active, Where::Frozen, Where::Table}) {
    SCOPED_TRACE(static_cast<int>(where));
    testing::TempDir dir;
    LsmOptions o = small_options();
    auto store = open_store(dir / "data", o);
    commit_pairs(*store, {{"k", "0"}});
    auto a = store->begin(TxnMode::ReadWrite);
    ASSERT_TRUE(a.get(b("k")));
    auto untouched = store->begin(TxnMode::ReadWrite);
    ASSERT_TRUE(untouched.get(b("absent")));
    commit_pairs(*store, {{"k", std::nullopt}});  // a deletion conflicts too
    if (where == Where::Table) {
      ASSERT_TRUE(store->checkpoint());
    }
    if (where == Where::Frozen) {
      store->freeze_active_memtable();
      EXPECT_EQ(store->immutable_count(), 1u);
    }
    ASSERT_TRUE(a.put(b("other"), b("x")));
    auto r = a.commit();
    ASSERT_FALSE(r);
    EXPECT_TRUE(std::holds_alternative<CoreError::TxnConflict>(r.error().variant()));
    EXPECT_EQ(read(*store, "other"), std::nullopt);
    ASSERT_TRUE(untouched.put(b("y"), b("1")));
    EXPECT_TRUE(untouched.commit());
  }
}

// Overlapping transactions over a few keys, with freezes and checkpoints in between, commit or
// conflict as a model says: a transaction conflicts when a key it read or wrote (range deletes
// included) was committed by another after it began. Most commits find no commit since their
// snapshot, some find one on other keys only, some on their own keys in a memtable or a table.
TEST(LsmStore, commit_outcomes_follow_the_keys_committed_since_the_snapshot) {
  testing::TempDir dir;
  auto store = open_store(dir / "data");
  std::mt19937 rng(75);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto key = [](int i) { return fmt::format("k{:02}", i); };
  // Per key, the model commits that wrote it: (commit number, the value it left).
  std::map<std::string, std::vector<std::pair<uint64_t, std::optional<std::string>>>> history;
  auto value_at = [&](const std::string& k, uint64_t at) {
    std::optional<std::string> there;
    for (const auto& [n, value] : history[k]) {
      if (n <= at) there = value;
    }
    return there;
  };
  auto present_at = [&](const std::string& k, uint64_t at) { return value_at(k, at).has_value(); };
  uint64_t commits = 0;
  struct Open {
    KvTransaction txn;
    uint64_t began;
    std::set<std::string> touched;
    std::set<std::string> writes;
    std::map<std::string, std::optional<std::string>> own;
    // Range-deleted keys whose visible version was a deletion: read as long as a flush has
    // not dropped the deletion, which the model does not follow.
    std::set<std::string> maybe;
  };
  std::vector<Open> open;
  int conflicts = 0, successes = 0;
  for (int step = 0; step < 1500; ++step) {
    const int what = pick(10);
    if (open.empty() || what == 0) {
      open.push_back(Open{store->begin(TxnMode::ReadWrite), commits, {}, {}, {}, {}});
      continue;
    }
    Open& t = open[static_cast<size_t>(pick(static_cast<int>(open.size())))];
    const std::string k = key(pick(12));
    if (what <= 2) {
      ASSERT_TRUE(t.txn.get(b(k)));
      t.touched.insert(k);
    } else if (what <= 4) {
      const std::string v = std::to_string(pick(100));
      ASSERT_TRUE(t.txn.put(b(k), b(v)));
      t.touched.insert(k);
      t.writes.insert(k);
      t.own[k] = v;
    } else if (what == 5) {
      ASSERT_TRUE(t.txn.delete_key(b(k)));
      t.touched.insert(k);
      t.writes.insert(k);
      t.own[k] = std::nullopt;
    } else if (what == 6) {
      // A range delete reads and deletes what the transaction sees in the range.
      const int lo = pick(12), hi = lo + 1 + pick(4);
      ASSERT_TRUE(t.txn.delete_range(b(key(lo)), b(key(hi))));
      for (int i = lo; i < hi && i < 12; ++i) {
        const std::string rk = key(i);
        auto own = t.own.find(rk);
        if (own == t.own.end() && !present_at(rk, t.began)) {
          if (!history[rk].empty() && history[rk].front().first <= t.began) t.maybe.insert(rk);
        } else {
          t.touched.insert(rk);
          t.writes.insert(rk);
          t.own[rk] = std::nullopt;
        }
      }
    } else if (what == 7) {
      store->freeze_active_memtable();
    } else if (what == 8) {
      ASSERT_TRUE(store->checkpoint());
    } else {
      auto changed = [&](const std::set<std::string>& keys) {
        for (const std::string& tk : keys) {
          const auto& h = history[tk];
          if (!h.empty() && h.back().first > t.began) return true;
        }
        return false;
      };
      const bool expect_conflict = changed(t.touched);
      auto r = t.txn.commit();
      const bool wrote = !t.writes.empty();
      if (!expect_conflict && !r && changed(t.maybe)) {
        ++conflicts;
      } else if (!wrote || !expect_conflict) {
        ASSERT_TRUE(r) << r.error().message() << " at step " << step;
        ++successes;
        if (wrote) ++commits;
        for (const auto& [wk, wv] : t.own) history[wk].emplace_back(commits, wv);
      } else {
        ASSERT_FALSE(r) << "step " << step;
        EXPECT_TRUE(std::holds_alternative<CoreError::TxnConflict>(r.error().variant()));
        ++conflicts;
      }
      open.erase(open.begin() + (&t - open.data()));
    }
  }
  EXPECT_GT(conflicts, 20);
  EXPECT_GT(successes, 20);
  // What the commits left, range deletes included, read back over every source.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(read(*store, key(i)), value_at(key(i), commits)) << i;
  store->freeze_active_memtable();
  ASSERT_TRUE(store->checkpoint());
  for (int i = 0; i < 12; ++i) EXPECT_EQ(read(*store, key(i)), value_at(key(i), commits)) << i;
}

TEST(LsmStore, write_set_order_sequences_and_read_only_rules) {
  testing::TempDir dir;
  auto store = open_store(dir / "data");
  auto ro = store->begin(TxnMode::ReadOnly);
  EXPECT_TRUE(
      std::holds_alternative<CoreError::TxnReadOnly>(ro.put(b("a"), b("1")).error().variant()));
  EXPECT_TRUE(ro.commit());
  auto t = store->begin(TxnMode::ReadWrite);
  ASSERT_TRUE(t.put(b("b"), b("2")));
  ASSERT_TRUE(t.delete_key(b("a")));
  ASSERT_TRUE(t.put(b(""), b("empty key")));
  EXPECT_EQ(keys_of(*t.scan_prefix({})), (std::vector<std::string>{"", "b"}));
  ASSERT_TRUE(t.commit());
  // One batch, in key order, ord counting from 1.
  auto g = store->get_at_snapshot(b("b"), UINT64_MAX);
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->ord, 3u);
  EXPECT_EQ(read(*store, ""), "empty key");
  auto rw = store->begin(TxnMode::ReadWrite);  // nothing written: no conflict check
  ASSERT_TRUE(rw.get(b("b")));
  commit_pairs(*store, {{"b", "3"}});
  EXPECT_TRUE(rw.commit());
}

TEST(LsmStore, flush_thresholds) {
  for (uint64_t limit : {19u, 20u}) {  // one commit of k=v charges 1 + 17 + 1 bytes
    testing::TempDir dir;
    LsmOptions o = small_options();
    o.memtable_flush_bytes = limit;
    auto store = open_store(dir / "data", o);
    commit_pairs(*store, {{"k", "v"}});
    EXPECT_EQ(store->tables()[0].size(), limit == 19 ? 1u : 0u) << limit;
  }
  // A frozen memtable is written as it freezes: none stays queued holding memory.
  testing::TempDir dir;
  LsmOptions o = small_options();
  o.memtable_flush_bytes = 1;  // every commit freezes
  auto store = open_store(dir / "data", o);
  for (int i = 0; i < 5; ++i) {
    commit_pairs(*store, {{"k" + std::to_string(i), "v"}});
    EXPECT_EQ(store->immutable_count(), 0u);
    EXPECT_EQ(store->tables()[0].size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(store->memtable_bytes(), 0u);
  }
  ASSERT_TRUE(store->checkpoint());
  EXPECT_EQ(store->immutable_count(), 0u);
  EXPECT_EQ(store->memtable_bytes(), 0u);
  EXPECT_EQ(store->tables()[0].size(), 5u);  // one per commit; the empty active one writes none
}

TEST(LsmStore, scans_merge_every_source_with_exact_bounds) {
  testing::TempDir dir;
  auto store = open_store(dir / "data");
  commit_pairs(*store, {{"a", "1"}, {"ab", "1"}, {"b", "1"}, {"\xff\xff", "1"}});
  ASSERT_TRUE(store->checkpoint());
  commit_pairs(*store, {{"ab", std::nullopt}, {"ac", "2"}});
  auto t = store->begin(TxnMode::ReadWrite);
  ASSERT_TRUE(t.put(b("aa"), b("w")));
  ASSERT_TRUE(t.delete_key(b("b")));
  EXPECT_EQ(keys_of(*t.scan_prefix(b("a"))), (std::vector<std::string>{"a", "aa", "ac"}));
  EXPECT_EQ(keys_of(*t.scan_prefix({})), (std::vector<std::string>{"a", "aa", "ac", "\xff\xff"}));
  EXPECT_EQ(keys_of(*t.scan_prefix(b("\xff"))), (std::vector<std::string>{"\xff\xff"}));
  EXPECT_EQ(keys_of(*t.scan_range(b("a"), b("a"))), std::vector<std::string>{});
  EXPECT_EQ(keys_of(*t.scan_range(b("b"), b("a"))), std::vector<std::string>{});
  const std::string above_a("a\x00\x62", 3);
  EXPECT_EQ(keys_of(*t.scan_range(as_bytes(above_a), b("b"))),
            (std::vector<std::string>{"aa", "ac"}));
  EXPECT_EQ(keys_of(*t.scan_range({}, as_bytes(above_a))), (std::vector<std::string>{"a"}));
  // Deleted keys and own writes of the range are in the read set.
  auto* lsm = dynamic_cast<LsmTransaction*>(t.as_engine());
  ASSERT_NE(lsm, nullptr);
  EXPECT_TRUE(lsm->read_set().contains(b("ab")));
  EXPECT_TRUE(lsm->read_set().contains(b("b")));
}

// Fault: scans opened and checked every table file in full on every call.
TEST(LsmStore, repeated_scans_go_through_the_reader_cache_and_pool) {
  testing::TempDir dir;
  auto store = open_store(dir / "data");
  for (int i = 0; i < 50; ++i) commit_pairs(*store, {{"k" + std::to_string(i), "v"}});
  ASSERT_TRUE(store->checkpoint());
  auto scan = [&] { return keys_of(*store->begin(TxnMode::ReadOnly).scan_range(b("k"), b("l"))); };
  EXPECT_EQ(scan().size(), 50u);
  const uint64_t read_once = store->io_counters().sstable_read_bytes.load();
  EXPECT_EQ(store->cached_reader_count(), 1u);
  EXPECT_EQ(scan().size(), 50u);
  EXPECT_EQ(store->io_counters().sstable_read_bytes.load(), read_once);
  EXPECT_GT(store->buffer_pool().hits(), 0u);
}

// Fault: a table that failed to read was passed over, giving older values or "absent".
TEST(LsmStore, table_read_errors_are_errors) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  {
    auto store = open_store(p);
    commit_pairs(*store, {{"k", "v"}});
    ASSERT_TRUE(store->checkpoint());
  }
  auto store = open_store(p);
  auto writer = store->begin(TxnMode::ReadWrite);  // its snapshot predates the next table
  commit_pairs(*store, {{"k", "w"}});
  ASSERT_TRUE(store->checkpoint());
  const auto levels = store->tables();
  ASSERT_EQ(levels[0].size(), 2u);
  for (const auto& t : levels[0]) {  // no reader of them is cached yet
    Bytes bytes = *read_file(store->table_path(t.table_id));
    bytes[40] ^= 0x10;
    testing::write_plain(store->table_path(t.table_id), bytes);
  }
  auto txn = store->begin(TxnMode::ReadOnly);
  EXPECT_FALSE(txn.get(b("k")));
  EXPECT_FALSE(txn.scan_prefix(b("k")));
  ASSERT_TRUE(writer.put(b("k"), b("x")));
  auto r = writer.commit();  // the conflict check cannot read the newer table either
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("invalid format: table file "))
      << r.error().message();
}

// Fault: "012.sst" beside "12.sst" was registered as a second table 12.
TEST(LsmStore, non_canonical_table_names_are_not_registered) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  uint64_t id;
  {
    auto store = open_store(p);
    commit_pairs(*store, {{"k", "v"}});
    ASSERT_TRUE(store->checkpoint());
    id = store->tables()[0][0].table_id;
  }
  fs::copy_file(p / "sst" / fmt::format("{}.sst", id), p / "sst" / fmt::format("0{}.sst", id));
  fs::copy_file(p / "sst" / fmt::format("{}.sst", id), p / "sst" / "x.sst");
  auto store = open_store(p);
  EXPECT_EQ(store->tables()[0].size(), 1u);
  EXPECT_EQ(store->next_table_id(), id + 1);
}

// Fault: a commit whose record was durable reported the failure of the flush after it.
TEST(LsmStore, flush_failure_after_a_durable_commit_is_reported_later) {
  testing::TempDir dir;
  LsmOptions o = small_options();
  o.compression_kind = 1;  // no table can be written
  o.memtable_flush_bytes = 1;
  o.max_immutable_memtables = 0;
  const fs::path p = dir / "data";
  {
    auto store = open_store(p, o);
    commit_pairs(*store, {{"k", "v"}});  // succeeds although its flush failed
    EXPECT_EQ(read(*store, "k"), "v");
    auto r = store->checkpoint();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().find("compression unavailable") != std::string::npos);
  }
  auto store = open_store(p, o);
  EXPECT_EQ(read(*store, "k"), "v");
}

// Fault: an open owned scan held every commit of the store (and checkpoints) until it closed,
// and a commit on the scan's own thread was refused. The scan holds its sources instead: commits
// on any thread and checkpoints go on, and the scan reads its snapshot to its end.
TEST(LsmStore, commits_and_checkpoints_go_on_while_an_owned_scan_is_open) {
  testing::TempDir dir;
  LsmOptions o = small_options();
  o.memtable_flush_bytes = 512;  // the commits below freeze and flush memtables
  auto store = open_store(dir / "data", o);
  KvStore handle{std::shared_ptr<KvEngine>(store)};
  for (int i = 0; i < 20; i += 2) commit_pairs(*store, {{fmt::format("k{:02}", i), "old"}});
  auto owned = *handle.begin_owned_transaction(TxnMode::ReadOnly);
  auto cursor = *owned->scan_prefix(b("k"));
  auto first = cursor->next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->first, b("k00"));
  commit_pairs(*store, {{"k01", "new"}, {"k02", std::nullopt}, {"k04", "new"}});  // this thread
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) commit_pairs(*store, {{fmt::format("k{:02}x", i), "other"}});
  });
  writer.join();
  EXPECT_TRUE(handle.checkpoint());
  std::vector<std::string> seen;
  while (true) {
    auto next = cursor->next();
    ASSERT_TRUE(next) << next.error().message();
    if (!*next) break;
    seen.push_back(fmt::format("{}={}", std::string((*next)->first.begin(), (*next)->first.end()),
                               std::string((*next)->second.begin(), (*next)->second.end())));
  }
  EXPECT_EQ(fmt::format("{}", fmt::join(seen, ",")),
            "k02=old,k04=old,k06=old,k08=old,k10=old,k12=old,k14=old,k16=old,k18=old");
  EXPECT_EQ(read(*store, "k04"), "new");
  EXPECT_EQ(read(*store, "k02"), std::nullopt);
}

// Fault: begin drew its snapshot while a commit had its number but was not yet in the
// memtable, so increments could be lost. Every committed increment must count.
TEST(LsmStore, concurrent_increments_are_never_lost) {
  testing::TempDir dir;
  LsmOptions o = small_options();
  o.segment_size = 1 << 16;
  o.memtable_flush_bytes = 4096;  // flushes and freezes run during the test
  o.max_immutable_memtables = 1;
  auto store = open_store(dir / "data", o);
  commit_pairs(*store, {{"n", "0"}});
  constexpr int kThreads = 4, kEach = 40;
  std::atomic<int> committed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int done = 0; done < kEach;) {
        auto txn = store->begin(TxnMode::ReadWrite);
        auto v = txn.get(b("n"));
        ASSERT_TRUE(v && *v);
        int n = std::stoi(std::string((*v)->begin(), (*v)->end()));
        ASSERT_TRUE(txn.put(b("n"), b(std::to_string(n + 1))));
        auto r = txn.commit();
        if (r) {
          ++done;
          ++committed;
        } else {
          ASSERT_TRUE(std::holds_alternative<CoreError::TxnConflict>(r.error().variant()));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(committed.load(), kThreads * kEach);
  EXPECT_EQ(read(*store, "n"), std::to_string(kThreads * kEach));
}

TEST(LsmStore, container_round_trip_and_only_engine_files_removed) {
  testing::TempDir dir;
  const fs::path work = dir / "db.morvel.d";
  const fs::path container = dir / "db.morvel";
  {
    auto store = open_store(work);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->container_file(), container);
    commit_pairs(*store, {{"a", "1"}, {"b", "2"}});
    ASSERT_TRUE(store->checkpoint());
    commit_pairs(*store, {{"c", "3"}});
  }
  EXPECT_TRUE(fs::exists(container));
  EXPECT_TRUE(fs::exists(dir / "db.morvel.lock"));
  EXPECT_FALSE(fs::exists(work));  // removed after the final checkpoint
  {
    auto store = open_store(work);
    EXPECT_EQ(read(*store, "a"), "1");
    EXPECT_EQ(read(*store, "c"), "3");
    EXPECT_GT(store->next_sequence(), 3u);
    // A file of the user's in the working directory keeps it (and itself) in place.
    std::ofstream(work / "notes.txt") << "mine";
  }
  EXPECT_TRUE(fs::exists(work / "notes.txt"));
  EXPECT_FALSE(fs::exists(work / "lsm.wal"));
  EXPECT_FALSE(fs::exists(work / "sst"));
  auto store = open_store(work);
  EXPECT_EQ(read(*store, "b"), "2");
}

TEST(LsmStore, disabled_container_setting_locks_beside_and_keeps_the_directory) {
  testing::TempDir dir;
  LsmOptions o = small_options();
  o.container_path.choice = ContainerPathSetting::Disabled{};
  {
    auto store = open_store(dir / "db.morvel.d", o);
    EXPECT_FALSE(store->container_file());
    EXPECT_TRUE(fs::exists(dir / "db.morvel.lock"));
    commit_pairs(*store, {{"a", "1"}});
  }
  EXPECT_FALSE(fs::exists(dir / "db.morvel"));
  EXPECT_TRUE(fs::exists(dir / "db.morvel.d" / "lsm.wal"));
}

TEST(LsmStore, failed_final_checkpoint_keeps_the_working_directory_for_the_next_open) {
  testing::TempDir dir;
  LsmOptions o = small_options();
  o.compression_kind = 1;  // the checkpoint cannot write tables
  {
    auto store = open_store(dir / "db.morvel.d", o);
    commit_pairs(*store, {{"a", "1"}});
  }
  EXPECT_TRUE(fs::exists(dir / "db.morvel.d" / "lsm.wal"));
  EXPECT_FALSE(fs::exists(dir / "db.morvel"));
  auto store = open_store(dir / "db.morvel.d");  // default options: the log is replayed
  EXPECT_EQ(read(*store, "a"), "1");
}

TEST(LsmStore, second_container_checkpoint_without_commits_changes_nothing) {
  testing::TempDir dir;
  auto store = open_store(dir / "db.morvel.d");
  commit_pairs(*store, {{"a", "1"}});
  ASSERT_TRUE(store->checkpoint());
  const auto written = fs::last_write_time(dir / "db.morvel");
  const Bytes bytes = *read_file(dir / "db.morvel");
  ASSERT_TRUE(store->checkpoint());
  EXPECT_EQ(fs::last_write_time(dir / "db.morvel"), written);
  EXPECT_EQ(*read_file(dir / "db.morvel"), bytes);
}

TEST(LsmStore, open_store_kvstore_dispatches) {
  testing::TempDir dir;
  auto opened =
      open_kv_store(StoreOpenOptions{StoreOpenOptions::Disk{dir / "db.morvel.d", small_options()}});
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_FALSE(opened->is_memory());
  auto txn = opened->begin(TxnMode::ReadWrite);
  ASSERT_TRUE(txn.put(b("k"), b("v")));
  ASSERT_TRUE(txn.commit());
  auto stats = std::get<LsmStoreStats>(opened->io_stats());
  EXPECT_GT(stats.wal_write_bytes, 0u);
  EXPECT_EQ(stats.buffer_pool_hit_rate, 1.0);  // no block read yet
  EXPECT_EQ(stats.compaction_bytes_written, 0u);
  EXPECT_GT(stats.memtable_size_bytes, 0u);
  auto mem = open_kv_store(StoreOpenOptions{StoreOpenOptions::Memory{}});
  ASSERT_TRUE(mem);
  EXPECT_TRUE(mem->is_memory());
  EXPECT_TRUE(std::holds_alternative<MemoryStoreStats>(mem->io_stats()));
}

}  // namespace
}  // namespace morvel::lsm
