#include "sql/executor/ddl/prefix_delete.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "common/endian.h"
#include "common/testing/test_support.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/store_open.h"

namespace morvel::sql {
namespace {

Bytes prefixed_key(ByteView prefix, uint32_t i) {
  Bytes k(prefix.begin(), prefix.end());
  append(k, fmt::format("{:06}", i));
  return k;
}

size_t count_under(KvTransaction& txn, ByteView prefix) {
  auto scan = txn.scan_prefix(prefix);
  size_t n = 0;
  while (scan->next()) ++n;
  return n;
}

void clears_the_prefix(KvStore store) {
  const Bytes prefix = {0x01, 0, 0, 0, 7};
  const Bytes before = {0x01, 0, 0, 0, 6};
  const Bytes after = {0x01, 0, 0, 0, 8};
  {
    KvTransaction w = store.begin(TxnMode::ReadWrite);
    // Half committed, half written in the deleting transaction, so both views are merged.
    for (uint32_t i = 0; i < 650; ++i) ASSERT_TRUE(w.put(prefixed_key(prefix, i), {1}));
    ASSERT_TRUE(w.put(before, {2}));
    ASSERT_TRUE(w.put(after, {3}));
    ASSERT_TRUE(w.commit());
  }
  KvTransaction txn = store.begin(TxnMode::ReadWrite);
  for (uint32_t i = 650; i < 1300; ++i) ASSERT_TRUE(txn.put(prefixed_key(prefix, i), {1}));
  ASSERT_TRUE(delete_keys_with_prefix(txn, prefix));
  EXPECT_EQ(count_under(txn, prefix), 0u);
  EXPECT_FALSE(*txn.get(prefixed_key(prefix, 3)));
  EXPECT_FALSE(*txn.get(prefixed_key(prefix, 700)));
  EXPECT_TRUE(*txn.get(before));
  EXPECT_TRUE(*txn.get(after));
  ASSERT_TRUE(delete_keys_with_prefix(txn, prefix));
  // A key written after the deletion stays.
  ASSERT_TRUE(txn.put(prefixed_key(prefix, 5), {9}));
  EXPECT_EQ(count_under(txn, prefix), 1u);
  ASSERT_TRUE(txn.commit());

  KvTransaction r = store.begin(TxnMode::ReadOnly);
  EXPECT_EQ(count_under(r, prefix), 1u);
  EXPECT_EQ(*r.get(prefixed_key(prefix, 5)), (Bytes{9}));
  EXPECT_TRUE(*r.get(before));
  EXPECT_TRUE(*r.get(after));
}

TEST(PrefixDelete, clears_the_prefix_and_leaves_neighbours) {
  clears_the_prefix(KvStore::in_memory());
  testutil::TempDir dir{"prefix-delete"};
  auto disk = open_kv_store(StoreOpenOptions{StoreOpenOptions::Disk{dir.path / "db", {}}});
  ASSERT_TRUE(disk) << disk.error().message();
  clears_the_prefix(std::move(*disk));
}

Bytes row_key_of(uint32_t table, uint64_t row) {
  Bytes key{0x01};
  append_be<uint32_t>(key, table);
  append_be<uint64_t>(key, row);
  return key;
}

// A journaled deletion of a table's rows in memory reads none of them as it deletes them: its
// commit still meets every concurrent commit that changed a row its snapshot held, whether
// that commit came before the deletion, between it and the record, or after the record, and
// passes one that added a row or wrote another table's. The record lists every row the
// snapshot held, with its value then.
TEST(PrefixDelete, journaled_range_delete_meets_concurrent_writers) {
  enum When { BeforeDelete, BeforeRecord, BeforeCommit };
  struct Case {
    const char* name;
    Bytes key;
    std::optional<Bytes> value;  // none: a delete
    bool conflict;
  };
  const Case cases[] = {
      {"rewrites a row", row_key_of(7, 40), Bytes{9, 9}, true},
      {"deletes a row", row_key_of(7, 0), std::nullopt, true},
      {"adds a row", row_key_of(7, 1000), Bytes{5}, false},
      {"writes another table", row_key_of(8, 1), Bytes{5}, false},
  };
  const Bytes prefix = {0x01, 0, 0, 0, 7};
  for (const Case& c : cases) {
    for (When when : {BeforeDelete, BeforeRecord, BeforeCommit}) {
      SCOPED_TRACE(fmt::format("{}, at {}", c.name, int(when)));
      KvStore store = KvStore::in_memory();
      {
        KvTransaction w = store.begin(TxnMode::ReadWrite);
        for (uint64_t i = 0; i < 100; ++i) ASSERT_TRUE(w.put(row_key_of(7, i), {uint8_t(i)}));
        ASSERT_TRUE(w.commit());
      }
      KvTransaction txn = store.begin(TxnMode::ReadWrite);
      SqlDataSnapshot journal;
      auto other = [&] {
        KvTransaction w = store.begin(TxnMode::ReadWrite);
        ASSERT_TRUE(c.value ? w.put(c.key, *c.value) : w.delete_key(c.key));
        ASSERT_TRUE(w.commit());
      };
      if (when == BeforeDelete) other();
      ASSERT_TRUE(delete_keys_with_prefix(txn, prefix, &journal));
      if (when == BeforeRecord) other();
      auto record = record_range_changes(std::move(journal), txn);
      ASSERT_TRUE(record) << record.error().message();
      if (when == BeforeCommit) other();
      auto committed = txn.commit();
      if (c.conflict) {
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().kind(), CoreError::Kind::TxnConflict);
        continue;
      }
      ASSERT_TRUE(committed) << committed.error().message();
      ASSERT_TRUE(record->has_value());
      const std::vector<ChangeEntry>& changes = (*record)->changes;
      ASSERT_EQ(changes.size(), 100u);
      for (uint64_t i = 0; i < 100; ++i) {
        EXPECT_EQ(changes[i].kind, uint32_t(ChangeKind::RowDelete));
        EXPECT_EQ(changes[i].first, row_key_of(7, i));
        EXPECT_EQ(changes[i].second, (Bytes{uint8_t(i)}));
      }
      KvTransaction r = store.begin(TxnMode::ReadOnly);
      EXPECT_EQ(count_under(r, prefix), starts_with(c.key, prefix) ? 1u : 0u);
      EXPECT_EQ(*r.get(c.key), c.value);
    }
  }
}

TEST(PrefixDelete, all_ones_prefix_without_an_end_key) {
  KvStore store = KvStore::in_memory();
  KvTransaction txn = store.begin(TxnMode::ReadWrite);
  const Bytes prefix = {0xff, 0xff};
  for (uint32_t i = 0; i < 600; ++i) ASSERT_TRUE(txn.put(prefixed_key(prefix, i), {1}));
  ASSERT_TRUE(txn.put(Bytes{0xff}, {1}));
  ASSERT_TRUE(delete_keys_with_prefix(txn, prefix));
  EXPECT_EQ(count_under(txn, prefix), 0u);
  EXPECT_TRUE(*txn.get(Bytes{0xff}));
}

TEST(PrefixDelete, read_only_transaction_fails_as_storage_error) {
  KvStore store = KvStore::in_memory();
  {
    KvTransaction w = store.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(w.put(Bytes{0x04, 1}, {1}));
    ASSERT_TRUE(w.commit());
  }
  KvTransaction r = store.begin(TxnMode::ReadOnly);
  auto done = delete_keys_with_prefix(r, Bytes{0x04});
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is<StorageError::ReadOnly>()) << done.error().message();
}

// The noting deletion on disk (one streamed scan) that reaches a damaged block past the first
// fails, and deletes nothing: a TRUNCATE over a damaged table file is an error, not a success.
TEST(PrefixDelete, noting_deletion_on_disk_reaching_a_damaged_block_fails_and_deletes_nothing) {
  namespace fs = std::filesystem;
  testutil::TempDir dir{"prefix-delete-damage"};
  const fs::path path = dir.path / "db";
  lsm::LsmOptions o;
  o.segment_size = 1 << 20;
  o.max_segments = 4;
  o.buffer_pool_capacity_bytes = 1 << 20;
  const Bytes prefix = {0x01, 0, 0, 0, 7};
  {
    auto opened = open_kv_store(StoreOpenOptions{StoreOpenOptions::Disk{path, o}});
    ASSERT_TRUE(opened) << opened.error().message();
    KvStore store = std::move(*opened);
    KvTransaction w = store.begin(TxnMode::ReadWrite);
    for (uint32_t i = 0; i < 2000; ++i) {
      ASSERT_TRUE(w.put(prefixed_key(prefix, i), Bytes(60, 'a')));
    }
    ASSERT_TRUE(w.commit());
    ASSERT_TRUE(std::dynamic_pointer_cast<lsm::LsmKv>(store.engine())->checkpoint());
  }
  // Opened whole, then a block in the middle of its table file damaged in place: the deletion's
  // scan is the first to read it.
  auto opened = open_kv_store(StoreOpenOptions{StoreOpenOptions::Disk{path, o}});
  ASSERT_TRUE(opened) << opened.error().message();
  KvStore store = std::move(*opened);
  std::vector<fs::path> tables;
  for (const auto& e : fs::directory_iterator(path / "sst")) tables.push_back(e.path());
  ASSERT_EQ(tables.size(), 1u);
  {
    const auto size = static_cast<std::streamoff>(fs::file_size(tables[0]));
    std::fstream f(tables[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(size / 2);
    const char byte = static_cast<char>(f.get() ^ 0x01);
    f.seekp(size / 2);
    f.put(byte);
    ASSERT_TRUE(f.good());
  }
  KvTransaction txn = store.begin(TxnMode::ReadWrite);
  SqlDataSnapshot journal;
  EXPECT_FALSE(delete_keys_with_prefix(txn, prefix, &journal));
  auto first = txn.get(prefixed_key(prefix, 0));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->has_value());
}

}  // namespace
}  // namespace morvel::sql
