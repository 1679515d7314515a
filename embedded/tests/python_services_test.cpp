// The engine services of the Python Database: the checkpoint of close, HNSW index creation,
// the listing of stored sequences and prepare.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/test_support.h"
#include "core/vector/hnsw_index.h"
#include "core/vector/hnsw_persistence.h"
#include "embedded/database.h"
#include "embedded/database_state.h"
#include "embedded/tests/embedded_test_support.h"

namespace morvel::embedded {
namespace {

using testing::outcome;

// Counts the .sst files at any depth below the directory. The tests use the count to see whether
// log contents were written out, so they compare counts and do not rely on exact numbers.
size_t table_files(const std::filesystem::path& dir) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path().extension() == ".sst") ++n;
  }
  return n;
}

// The first flush_on_close writes table files and a checkpoint. Later calls report success without
// writing, while an explicit checkpoint still works after them.
TEST(PythonServices, flush_on_close_checkpoints_a_disk_store_once) {
  testutil::TempDir dir("embedded-close");
  auto db = *EmbeddedDatabase::open(dir / "db");
  ASSERT_EQ(outcome(db->execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY)")), "ok");
  ASSERT_EQ(outcome(db->execute_sql("INSERT INTO t VALUES (1)")), "ok");
  const size_t before = table_files(dir.path);
  EXPECT_EQ(outcome(db->flush_on_close()), "ok");
  const size_t after_first = table_files(dir.path);
  EXPECT_GT(after_first, before);
  EXPECT_TRUE(std::filesystem::exists(dir / "db" / "checkpoint.meta"));
  // New writes after the first close flush stay in the log: the second call does nothing.
  ASSERT_EQ(outcome(db->execute_sql("INSERT INTO t VALUES (2)")), "ok");
  EXPECT_EQ(outcome(db->flush_on_close()), "ok");
  EXPECT_EQ(table_files(dir.path), after_first);

  auto memory = *EmbeddedDatabase::open_in_memory();
  EXPECT_EQ(outcome(memory->flush_on_close()), "ok");
  // Flushing an in-memory database succeeds but has nothing to put on disk, so it must not be
  // marked as flushed.
  EXPECT_FALSE(memory->state().close_flushed.load());
  EXPECT_EQ(outcome(memory->checkpoint()), "ok");

  // Database.flush writes what the log holds to table files each time it is called.
  ASSERT_EQ(outcome(db->execute_sql("INSERT INTO t VALUES (3)")), "ok");
  EXPECT_EQ(outcome(db->checkpoint()), "ok");
  // Rows 2 and 3 were both still in the log, so this call has something to write even though the
  // close flush has already been used.
  EXPECT_GT(table_files(dir.path), after_first);
}

// The figure counts what the in-memory store holds, and is 0 on disk.
TEST(PythonServices, memory_used_bytes_follows_the_in_memory_store) {
  auto memory = *EmbeddedDatabase::open_in_memory();
  ASSERT_EQ(outcome(memory->execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)")), "ok");
  // Measured after the table was created, so that the bytes of the catalog entry do not count
  // towards the growth checked below.
  const uint64_t empty = memory->memory_used_bytes();
  ASSERT_EQ(
      outcome(memory->execute_sql("INSERT INTO t VALUES (1, '" + std::string(4096, 'x') + "')")),
      "ok");
  const uint64_t filled = memory->memory_used_bytes();
  // The text alone is 4096 bytes, which makes this a lower bound. Keys and other overhead may add
  // to it, so an exact figure would be fragile.
  EXPECT_GE(filled, empty + 4096);

  testutil::TempDir dir("embedded-memory");
  auto disk = *EmbeddedDatabase::open(dir / "db");
  ASSERT_EQ(outcome(disk->execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY)")), "ok");
  EXPECT_EQ(disk->memory_used_bytes(), 0u);
  EXPECT_FALSE(disk->is_in_memory());
  EXPECT_TRUE(memory->is_in_memory());
}

TEST(PythonServices, cluster_state_snapshot_is_the_local_node) {
  auto db = *EmbeddedDatabase::open_in_memory();
  auto snapshot = db->cluster_state_snapshot();
  ASSERT_EQ(outcome(snapshot), "ok");
  EXPECT_EQ(snapshot->identity.node_id, "local");
}

TEST(PythonServices, create_hnsw_index_caches_only_what_it_committed) {
  auto db = *EmbeddedDatabase::open_in_memory();
  ASSERT_EQ(outcome(db->create_hnsw_index("idx", HnswConfig{4, Metric::L2, 8, 32})), "ok");
  // Holding this pointer keeps the first index alive when the cache drops it. A new index can then
  // not reuse its address, which makes the comparison of pointers further down reliable.
  std::shared_ptr<HnswIndex> first = db->state().hnsw_cache.get("idx");
  ASSERT_NE(first, nullptr);
  // The stored index is there for a reader that does not use the cache.
  KvTransaction r = db->state().store.begin(TxnMode::ReadOnly);
  EXPECT_TRUE(r.get(hnsw_meta_key("idx")).value().has_value());
  // Creating it again replaces it by a new empty index.
  ASSERT_EQ(outcome(db->create_hnsw_index("idx", HnswConfig{8, Metric::COSINE, 8, 32})), "ok");
  EXPECT_NE(db->state().hnsw_cache.get("idx"), first);
  // A bad configuration stores and caches nothing.
  EXPECT_NE(outcome(db->create_hnsw_index("bad", HnswConfig{0, Metric::L2, 8, 32})), "ok");
  EXPECT_EQ(db->state().hnsw_cache.get("bad"), nullptr);
  // A new transaction is opened after the refused call, since one begun earlier could miss a key
  // written in the meantime.
  KvTransaction r2 = db->state().store.begin(TxnMode::ReadOnly);
  EXPECT_FALSE(r2.get(hnsw_meta_key("bad")).value().has_value());
}

// Works on pairs of key and value made by hand, without a database, which makes it possible to
// pass in keys and states that SQL would not store.
TEST(PythonServices, decode_sequences_reads_names_and_states) {
  sql::SequenceState state;
  state.next_value = 42;
  const Bytes encoded = state.encode();
  auto key = [](std::string_view name) { return sql::sequence_state_key(name); };
  auto listed = decode_sequences({{key("a"), encoded}, {key("日本"), encoded}});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].name, "日本");
  EXPECT_EQ((*listed)[1].state, state);

  Bytes bad_name = key("x");
  // The name is the single byte "x" at the end of the key, and 0xff cannot occur in UTF-8. The
  // index 0 in the message therefore counts from the start of the name and not of the key.
  bad_name.back() = 0xff;
  // The first entry is valid, yet the whole call fails: a bad entry does not give a shortened
  // list.
  auto refused = decode_sequences({{key("a"), encoded}, {bad_name, encoded}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid operation: sequence introspection - invalid utf-8 sequence of 1 bytes from "
            "index 0");
  EXPECT_FALSE(decode_sequences({{key("a"), Bytes{1, 2}}}));
  EXPECT_TRUE(decode_sequences({})->empty());
}

// zeta is created before alpha, so finding alpha first shows that the list is ordered by name and
// not by creation.
TEST(PythonServices, list_sequences_reads_the_stored_states_sorted_by_name) {
  auto db = *EmbeddedDatabase::open_in_memory();
  EXPECT_TRUE(db->list_sequences()->empty());
  for (const char* sql : {"CREATE SEQUENCE zeta START WITH 5", "CREATE SEQUENCE alpha",
                          "SELECT nextval('zeta')", "SELECT nextval('zeta')"}) {
    ASSERT_EQ(outcome(db->execute_sql(sql)), "ok") << sql;
  }
  // A key just past the prefix's range is not a sequence.
  KvTransaction txn = db->state().store.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(txn.put(to_bytes("__sequence__0"), Bytes{1}));
  ASSERT_TRUE(txn.commit());
  auto listed = db->list_sequences();
  ASSERT_TRUE(listed) << outcome(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "alpha");
  EXPECT_EQ((*listed)[1].name, "zeta");
  EXPECT_EQ((*listed)[1].state.start_value, 5);
  // zeta starts at 5 and nextval ran twice, giving 5 and then 6, so the last value is 6 while the
  // start value stays 5.
  EXPECT_EQ((*listed)[1].state.last_value, std::optional<int64_t>(6));

  KvTransaction bad = db->state().store.begin(TxnMode::ReadWrite);
  // Two bytes under a proper sequence key do not decode as a state, and this one entry makes the
  // whole listing fail although alpha and zeta are still good.
  ASSERT_TRUE(bad.put(sql::sequence_state_key("broken"), Bytes{1, 2}));
  ASSERT_TRUE(bad.commit());
  EXPECT_NE(outcome(db->list_sequences()), "ok");
}

TEST(PythonServices, prepare_counts_placeholders_of_exactly_one_statement) {
  auto db = *EmbeddedDatabase::open_in_memory();
  struct Case {
    const char* sql;
    const char* outcome;
    size_t placeholders;
  } cases[] = {
      {"SELECT ?, '?', \"?\" -- ?\n, ?", "ok", 2},
      {"SELECT 1", "ok", 0},
      {"SELECT 1;", "ok", 0},
      {"", "prepared statement requires exactly one SQL statement", 0},
      {"SELECT 1; SELECT 2", "prepared statement requires exactly one SQL statement", 0},
  };
  for (const Case& c : cases) {
    auto prepared = db->prepare(c.sql);
    EXPECT_EQ(outcome(prepared), c.outcome) << c.sql;
    if (prepared) {
      EXPECT_EQ(*prepared, c.placeholders) << c.sql;
    }
  }
  // A parse error is the parser's error, and nothing runs.
  EXPECT_NE(outcome(db->prepare("SELEC 1")), "ok");
  EXPECT_EQ(outcome(db->prepare("CREATE TABLE t (id INTEGER)")), "ok");
  // The CREATE TABLE above was prepared and not run, so the table must be unknown here.
  EXPECT_NE(outcome(db->execute_sql("SELECT * FROM t")), "ok");
}

}  // namespace
}  // namespace morvel::embedded
