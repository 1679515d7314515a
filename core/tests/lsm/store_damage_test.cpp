// Damaged store files: a table file or a container that cannot be read whole fails the open
// (or the read) with an error naming it, never serves older data as the answer, and is never
// changed or overwritten by the failed attempt.
#include <gtest/gtest.h>

#include <map>

#include "common/crc32.h"
#include "common/endian.h"
#include "common/files.h"
#include "core/kv/kv_store.h"
#include "core/lsm/lsm_kv.h"
#include "core/tests/lsm/lsm_test_support.h"

namespace morvel::lsm {
namespace {
using testing::b;
namespace fs = std::filesystem;

LsmOptions damage_options() {
  LsmOptions o;
  o.segment_size = 4096;
  o.max_segments = 4;
  o.buffer_pool_capacity_bytes = 1 << 20;
  return o;
}

void commit_kv(LsmKv& store, std::vector<std::pair<std::string, std::optional<std::string>>> kv) {
  auto txn = store.begin(TxnMode::ReadWrite);
  for (auto& [k, v] : kv) {
    ASSERT_TRUE(v ? txn.put(b(k), b(*v)) : txn.delete_key(b(k)));
  }
  ASSERT_TRUE(txn.commit());
}

std::optional<std::string> read_key(LsmKv& store, std::string_view key) {
  auto r = store.begin(TxnMode::ReadOnly).get(as_bytes(key));
  EXPECT_TRUE(r) << r.error().message();
  if (!r || !*r) return std::nullopt;
  return std::string((*r)->begin(), (*r)->end());
}

// Every file under `dir` but the lock file, with its bytes.
std::map<fs::path, Bytes> snapshot_files(const fs::path& dir) {
  std::map<fs::path, Bytes> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename().string().ends_with(".lock")) continue;
    out[e.path()] = *read_file(e.path());
  }
  return out;
}

// Two checkpoints: the second table holds the newer balance and the deletion.
void write_two_tables(const fs::path& p) {
  auto store = *LsmKv::open(p, damage_options());
  commit_kv(*store, {{"balance", "100"}, {"deleted", "secret"}});
  ASSERT_TRUE(store->checkpoint());
  commit_kv(*store, {{"balance", "0"}, {"deleted", std::nullopt}});
  ASSERT_TRUE(store->checkpoint());
}

std::vector<fs::path> table_files(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(p / "sst")) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StoreDamage, damaged_table_file_fails_the_open_naming_it_and_stays_untouched) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  write_two_tables(p);
  const auto tables = table_files(p);
  ASSERT_EQ(tables.size(), 2u);
  const Bytes newest = *read_file(tables[1]);
  const uint64_t len = newest.size();
  struct Case {
    std::string name;
    size_t table;
    std::function<void(Bytes&)> damage;
  };
  std::vector<Case> cases = {
      {"newest table, byte 40 flipped", 1, [](Bytes& f) { f[40] ^= 0x01; }},
      {"oldest table, last byte flipped", 0, [](Bytes& f) { f.back() ^= 0x80; }},
  };
  for (size_t t = 0; t < 2; ++t) {
    for (uint64_t cut :
         {uint64_t{0}, uint64_t{1}, uint64_t{79}, uint64_t{80}, len / 2, len - 48, len - 1}) {
      cases.push_back({"table " + std::to_string(t) + " cut at " + std::to_string(cut), t,
                       [cut](Bytes& f) { f.resize(std::min<size_t>(cut, f.size())); }});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes original = *read_file(tables[c.table]);
    Bytes damaged = original;
    c.damage(damaged);
    testing::write_plain(tables[c.table], damaged);
    const auto before = snapshot_files(p);
    auto opened = LsmKv::open(p, damage_options());
    if (opened) {
      // Acceptable only with every committed key as it was.
      EXPECT_EQ(read_key(**opened, "balance"), "0");
      EXPECT_EQ(read_key(**opened, "deleted"), std::nullopt);
    } else {
      EXPECT_TRUE(opened.error().message().starts_with("invalid format: table file " +
                                                       tables[c.table].string() + " is damaged"))
          << opened.error().message();
      EXPECT_EQ(snapshot_files(p), before);
    }
    opened = CoreResult<std::shared_ptr<LsmKv>>(nullptr);
    testing::write_plain(tables[c.table], original);
  }
  auto store = *LsmKv::open(p, damage_options());
  EXPECT_EQ(read_key(*store, "balance"), "0");
  EXPECT_EQ(read_key(*store, "deleted"), std::nullopt);
}

TEST(StoreDamage, table_damaged_after_open_fails_the_read_instead_of_answering_from_older) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  write_two_tables(p);
  auto store = *LsmKv::open(p, damage_options());
  const auto tables = table_files(p);
  Bytes bytes = *read_file(tables[1]);
  bytes[40] ^= 0x01;  // inside the first data block
  testing::write_plain(tables[1], bytes);
  auto r = store->begin(TxnMode::ReadOnly).get(b("balance"));
  ASSERT_FALSE(r) << "answered " << (r->has_value() ? std::string((*r)->begin(), (*r)->end()) : "");
  EXPECT_EQ(r.error().message(),
            "invalid format: table file " + tables[1].string() + " is damaged: checksum mismatch");
  auto owned = *store->begin_owned_transaction(TxnMode::ReadOnly);
  auto cursor = owned->scan_from({});
  std::optional<CoreError> scan_error;
  if (!cursor) {
    scan_error = cursor.error();
  } else {
    while (true) {
      auto n = (*cursor)->next();
      if (!n) {
        scan_error = n.error();
        break;
      }
      ASSERT_TRUE(*n) << "the scan ended without reading the damaged table";
    }
  }
  ASSERT_TRUE(scan_error);
  EXPECT_TRUE(scan_error->message().find(tables[1].string()) != std::string::npos);
}

// A range deletion reads every key of its range: a block that fails its checksum past the first
// one the range reaches fails the deletion as it fails a scan of the range, naming the file, and
// the transaction is left without a write.
TEST(StoreDamage, range_deletion_reaching_a_damaged_block_fails_and_deletes_nothing) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  LsmOptions options = damage_options();
  options.segment_size = 1 << 20;  // the rows in one commit
  {
    auto store = *LsmKv::open(p, options);
    std::vector<std::pair<std::string, std::optional<std::string>>> kv;
    for (int i = 0; i < 2000; ++i) {
      kv.emplace_back("k" + std::to_string(10000 + i), std::string(60, char('a' + i % 26)));
    }
    commit_kv(*store, kv);
    ASSERT_TRUE(store->checkpoint());
  }
  auto store = *LsmKv::open(p, options);
  const auto tables = table_files(p);
  ASSERT_EQ(tables.size(), 1u);
  Bytes bytes = *read_file(tables[0]);
  ASSERT_GT(bytes.size(), 100000u);
  bytes[bytes.size() / 2] ^= 0x01;  // a data block far past the first
  testing::write_plain(tables[0], bytes);
  const std::string error =
      "invalid format: table file " + tables[0].string() + " is damaged: checksum mismatch";
  {
    auto reader = store->begin(TxnMode::ReadOnly);
    auto scan = reader.scan_range(b("k"), b("l"));
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().message(), error);
  }
  auto txn = store->begin(TxnMode::ReadWrite);
  auto deleted = txn.delete_range(b("k"), b("l"));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), error);
  auto first = txn.get(b("k10000"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, std::optional<Bytes>(Bytes(60, 'a')));
  ASSERT_TRUE(txn.commit());
  EXPECT_EQ(read_key(*store, "k10000"), std::string(60, 'a'));
}

// A block whose checksum holds but whose entries do not parse (a writer's fault, or a forged
// file): a scan decodes a block only as far as it reads, so a seek that stops before the
// defect answers, and every read that reaches it fails naming the file.
TEST(StoreDamage, malformed_entry_behind_a_valid_block_checksum_fails_the_reads_that_reach_it) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  {
    auto store = *LsmKv::open(p, damage_options());
    commit_kv(*store, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
    ASSERT_TRUE(store->checkpoint());
  }
  auto store = *LsmKv::open(p, damage_options());
  const auto tables = table_files(p);
  ASSERT_EQ(tables.size(), 1u);
  Bytes bytes = *read_file(tables[0]);
  // The first block: u32 count, u32 payload length, entries, u32 CRC-32 of what precedes it.
  const size_t block = 32;
  const uint32_t payload = load_le<uint32_t>(bytes.data() + block + 4);
  const size_t first = block + 8;
  const size_t second = first + 25 + load_le<uint32_t>(bytes.data() + first + 17) +
                        load_le<uint32_t>(bytes.data() + first + 21);
  ASSERT_EQ(bytes[second + 25], 'b');
  bytes[second] = 7;  // no such entry kind
  const size_t crc_at = block + 8 + payload;
  store_le<uint32_t>(bytes.data() + crc_at, crc32(ByteView(bytes).subspan(block, crc_at - block)));
  testing::write_plain(tables[0], bytes);

  const std::string error = "invalid format: table file " + tables[0].string() +
                            " is damaged: invalid format: unknown SSTable entry type";
  auto owned = *store->begin_owned_transaction(TxnMode::ReadOnly);
  auto seek = *owned->scan_from(b("a"));
  auto got = seek->next();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->first, b("a"));
  auto past = seek->next();
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), error);
  ASSERT_TRUE(seek->close());
  auto from_b = (*owned->scan_from(b("b")))->next();
  ASSERT_FALSE(from_b);
  EXPECT_EQ(from_b.error().message(), error);
  // A point get checks the whole block, whichever key it asks for.
  auto r = store->begin(TxnMode::ReadOnly).get(b("a"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("unknown SSTable entry type"), std::string::npos);
}

// A torn table from a crash inside a flush is only ever a temporary file: the open passes it
// over and replays the log.
TEST(StoreDamage, leftover_temporary_table_file_is_not_a_table) {
  testing::TempDir dir;
  const fs::path p = dir / "data";
  write_two_tables(p);
  {
    auto store = *LsmKv::open(p, damage_options());
    commit_kv(*store, {{"balance", "7"}});
  }
  testing::write_plain(p / "sst" / "99.sst.tmp", Bytes(100, 1));
  auto store = *LsmKv::open(p, damage_options());
  EXPECT_EQ(read_key(*store, "balance"), "7");
  commit_kv(*store, {{"more", "1"}});
  ASSERT_TRUE(store->checkpoint());
  EXPECT_EQ(read_key(*store, "more"), "1");
}

TEST(StoreDamage, container_that_cannot_be_read_whole_fails_and_is_never_overwritten) {
  testing::TempDir dir;
  const fs::path work = dir / "db.morvel.d";
  const fs::path container = dir / "db.morvel";
  {
    auto store = *LsmKv::open(work, damage_options());
    commit_kv(*store, {{"a", "1"}, {"b", "2"}});
    ASSERT_TRUE(store->checkpoint());
  }
  ASSERT_FALSE(fs::exists(work));
  const Bytes good = *read_file(container);
  const uint64_t table = load_le<uint64_t>(good.data() + good.size() - 64);
  struct Case {
    std::string name;
    Bytes file;
  };
  std::vector<Case> cases;
  for (size_t cut : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{127}, size_t{128},
                     size_t{131}, good.size() / 2, good.size() - 64, good.size() - 1}) {
    cases.push_back({"cut at " + std::to_string(cut), Bytes(good.begin(), good.begin() + cut)});
  }
  Bytes no_sections = good;
  store_le<uint32_t>(no_sections.data() + table, 0);
  cases.push_back({"section count 0", no_sections});
  Bytes extended = good;
  extended.push_back(0);
  cases.push_back({"one byte appended", extended});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_plain(container, c.file);
    auto opened = LsmKv::open(work, damage_options());
    if (opened) {
      EXPECT_EQ(read_key(**opened, "a"), "1");
      EXPECT_EQ(read_key(**opened, "b"), "2");
    } else {
      EXPECT_TRUE(opened.error().message().starts_with("container format error"))
          << opened.error().message();
      EXPECT_EQ(*read_file(container), c.file);
    }
    fs::remove_all(work);
  }
  testing::write_plain(container, good);
  auto store = *LsmKv::open(work, damage_options());
  EXPECT_EQ(read_key(*store, "b"), "2");
}

}  // namespace
}  // namespace morvel::lsm
