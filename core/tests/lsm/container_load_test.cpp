// Rebuilding a working directory from its container at open: the manifest chosen, table
// sections written back, and the errors of containers that cannot be loaded.
#include "core/lsm/container_load.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "core/kv/kv_store.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/lsm_manifest.h"
#include "core/tests/lsm/lsm_test_support.h"

namespace morvel::lsm {
namespace {
using testing::b;
namespace fs = std::filesystem;

// The bytes of a one-entry table file, made by a directory store.
Bytes one_table(const testing::TempDir& dir) {
  // The store lives in its own subdirectory, so its files stay apart from the container under
  // test.
  auto store = *LsmKv::open(dir / "maker", LsmOptions{});
  auto t = store->begin(TxnMode::ReadWrite);
  EXPECT_TRUE(t.put(b("k"), b("v")));
  EXPECT_TRUE(t.commit());
  // The checkpoint moves the committed entry into a table file, which the next line looks up as
  // the first one listed.
  EXPECT_TRUE(store->checkpoint());
  return *read_file(store->table_path(store->tables()[0][0].table_id));
}

// In these tests kind 1 carries a table and kind 0 an encoded manifest.
struct Section {
  uint8_t kind;
  Bytes bytes;
};

// Writes a container of `sections`; the footer's last sequence is `last_sequence`.
void write_container(const fs::path& path, const std::vector<Section>& sections,
                     uint64_t last_sequence = 0) {
  auto w = storage::ContainerWriter::create(fs::path(path) += ".tmp", 1, 1);
  ASSERT_TRUE(w);
  // A section's number is its position in this list, counted from 0 over both kinds; manifests
  // refer to tables by it. A failed ASSERT leaves only this helper, and the calling test goes on.
  for (const auto& s : sections) ASSERT_TRUE(w->add_section(s.kind, s.bytes));
  w->record_summary(0, 0, last_sequence);
  ASSERT_TRUE(std::move(*w).finish(path));
}

Bytes manifest_for(uint32_t section, uint64_t file_length, uint64_t last_sequence = 9) {
  LsmManifest m;
  m.last_sequence = last_sequence;
  m.next_sequence = last_sequence + 1;
  // One table with id 5, holding the single key k as both its smallest and largest. The given
  // length must equal that of the section for the container to load.
  m.tables.push_back({5, 0, section, file_length, 1, b("k"), b("k")});
  return *m.encode();
}

std::string load_open_error(const fs::path& work) {
  auto r = LsmKv::open(work, LsmOptions{});
  return r ? "ok" : r.error().message();
}

TEST(ContainerLoad, table_sections_without_a_manifest_are_refused) {
  testing::TempDir dir;
  write_container(dir / "db.morvel", {{1, one_table(dir)}});
  EXPECT_EQ(load_open_error(dir / "db.morvel.d"),
            "invalid format: container " + (dir / "db.morvel").string() +
                " holds 1 SSTable section(s) but no LSM manifest; refusing to open it as an empty "
                "database");
}

TEST(ContainerLoad, a_container_without_sections_opens_empty_above_its_sequence) {
  testing::TempDir dir;
  write_container(dir / "db.morvel", {}, 7);
  auto store = LsmKv::open(dir / "db.morvel.d", LsmOptions{});
  ASSERT_TRUE(store) << store.error().message();
  // With no manifest to consult, the footer's sequence 7 sets the start, so new writes get 8 and
  // up.
  EXPECT_EQ((*store)->next_sequence(), 8u);
}

TEST(ContainerLoad, a_damaged_first_manifest_falls_back_to_the_next) {
  testing::TempDir dir;
  const Bytes table = one_table(dir);
  write_container(
      dir / "db.morvel",
      {{1, table}, {0, manifest_for(0, table.size())}, {0, manifest_for(0, table.size())}});
  // Damage the first manifest's stored bytes: its checksum no longer matches.
  Bytes file = *read_file(dir / "db.morvel");
  // The table is section 0, so the first manifest starts right behind it; this flips one bit in
  // its fourth byte.
  file[64 + table.size() + 3] ^= 0x40;
  testing::write_plain(dir / "db.morvel", file);
  auto store = LsmKv::open(dir / "db.morvel.d", LsmOptions{});
  ASSERT_TRUE(store) << store.error().message();
  // The footer says 0, so 10 can only come from the second manifest, whose last sequence is 9.
  EXPECT_EQ((*store)->next_sequence(), 10u);
  // The file is named after the manifest's table id, not after section number 0.
  EXPECT_TRUE(fs::exists(dir / "db.morvel.d" / "sst" / "5.sst"));
  auto t = (*store)->begin(TxnMode::ReadOnly);
  auto v = t.get(b("k"));
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, b("v"));
}

TEST(ContainerLoad, a_section_shorter_than_the_manifest_says_is_refused) {
  testing::TempDir dir;
  const Bytes table = one_table(dir);
  // The manifest points at section 3, the last of the four tables, and claims 12 bytes where 10
  // are stored. The contents are filler, so the length has to be checked before anything parses
  // them as a table.
  write_container(dir / "db.morvel", {{1, Bytes(10, 1)},
                                      {1, Bytes(7, 2)},
                                      {1, Bytes(3, 3)},
                                      {1, Bytes(10, 4)},
                                      {0, manifest_for(3, 12)}});
  EXPECT_EQ(load_open_error(dir / "db.morvel.d"),
            "invalid format: container section 3 length 10 does not match manifest size 12");
}

TEST(ContainerLoad, a_working_directory_with_a_log_is_used_as_it_is) {
  testing::TempDir dir;
  const fs::path work = dir / "db.morvel.d";
  {
    auto store = *LsmKv::open(work, LsmOptions{});
    auto t = store->begin(TxnMode::ReadWrite);
    ASSERT_TRUE(t.put(b("k"), b("from the log")));
    ASSERT_TRUE(t.commit());
    // A crash: the working directory keeps its log, the container is not rewritten.
    fs::copy(work, dir / "saved", fs::copy_options::recursive);
  }
  // The store is closed by now, so its directory is in the state a clean shutdown leaves. Putting
  // the copy taken while it was open in its place brings back the state of a crash.
  fs::remove_all(work);
  fs::rename(dir / "saved", work);
  write_container(dir / "db.morvel", {}, 100);  // newer on disk, but not read
  auto store = *LsmKv::open(work, LsmOptions{});
  auto t = store->begin(TxnMode::ReadOnly);
  auto v = t.get(b("k"));
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, b("from the log"));
  // Loading the container would have continued above its sequence 100, so a smaller number shows
  // that the log was used instead.
  EXPECT_LT(store->next_sequence(), 100u);
}

}  // namespace
}  // namespace morvel::lsm
