// Writing statements through autocommit texts and transactions: a text commits whole or not at
// all, EXPLAIN ANALYZE of a write is a write (journal included), and a failed insert into an
// HNSW-indexed table leaves no row, no graph record and no search hit.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "common/endian.h"
#include "core/kv/change_journal.h"
#include "embedded/database.h"
#include "embedded/database_state.h"
#include "embedded/owned_session/transaction.h"
#include "embedded/tests/embedded_test_support.h"
#include "sql/storage/range_changes.h"

namespace morvel::embedded {
namespace {

using testing::first_column_text;
using testing::outcome;

size_t keys_with_prefix(EmbeddedDatabase& db, std::string_view prefix) {
  KvTransaction read = db.state().store.begin(TxnMode::ReadOnly);
  auto it =
      read.scan_prefix(ByteView(reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size()));
  EXPECT_TRUE(it);
  size_t n = 0;
  while (it && it->next()) ++n;
  return n;
}

// Change-journal records, the epoch record left out.
size_t journal_size(EmbeddedDatabase& db) {
  KvTransaction read = db.state().store.begin(TxnMode::ReadOnly);
  auto it = read.scan_prefix(ByteView(reinterpret_cast<const uint8_t*>(kRangeChangePrefix.data()),
                                      kRangeChangePrefix.size()));
  EXPECT_TRUE(it);
  const Bytes epoch = range_change_epoch_key(to_bytes("local-default"));
  size_t n = 0;
  while (it) {
    auto pair = it->next();
    if (!pair) break;
    if (pair->first != epoch) ++n;
  }
  return n;
}

using Entries = std::map<Bytes, std::optional<Bytes>, BytesLess>;

// Every row and index entry of the store.
Entries row_and_index_entries(EmbeddedDatabase& db) {
  KvTransaction read = db.state().store.begin(TxnMode::ReadOnly);
  auto it = read.scan_range(Bytes{0x01}, Bytes{0x03});
  EXPECT_TRUE(it);
  Entries out;
  while (it) {
    auto pair = it->next();
    if (!pair) break;
    out.emplace(std::move(pair->first), std::move(pair->second));
  }
  return out;
}

// The journal record of the highest epoch: its key and value.
std::pair<Bytes, Bytes> newest_record(EmbeddedDatabase& db) {
  KvTransaction read = db.state().store.begin(TxnMode::ReadOnly);
  auto it = read.scan_prefix(ByteView(reinterpret_cast<const uint8_t*>(kRangeChangePrefix.data()),
                                      kRangeChangePrefix.size()));
  EXPECT_TRUE(it);
  const Bytes epoch_key = range_change_epoch_key(to_bytes("local-default"));
  std::pair<Bytes, Bytes> newest;
  uint64_t newest_epoch = 0;
  while (it) {
    auto pair = it->next();
    if (!pair) break;
    if (pair->first == epoch_key) continue;
    // ... | epoch u64 BE | 0x00 | 64 hex digits
    const uint64_t epoch = load_be<uint64_t>(pair->first.data() + pair->first.size() - 73);
    if (epoch > newest_epoch) {
      newest_epoch = epoch;
      newest = {std::move(pair->first), std::move(pair->second)};
    }
  }
  return newest;
}

bool ends_with(ByteView whole, ByteView tail) {
  return whole.size() >= tail.size() && bytes_equal(whole.last(tail.size()), tail);
}

// The record a transaction of random writing statements commits is the comparison of every row
// and index entry before and after it: inserts, updates of indexed and unindexed columns (a row
// updated twice, or back to what it was), deletes, in autocommit or not, indexes made and dropped
// between them; one rolled back after a failed statement leaves neither rows nor a record.
TEST(DmlBatches, journal_records_equal_the_comparison_of_the_rows_before_and_after) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  ASSERT_EQ(outcome(db->execute_sql_batch(
                "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER UNIQUE, v DOUBLE, s TEXT);"
                "CREATE INDEX t_s ON t (s)")),
            "ok");
  std::mt19937 rng(74);
  size_t records = 0;
  // Indexes made and dropped between rounds: each record knows the indexes of its start.
  const std::map<int, std::string> ddl = {{30, "CREATE INDEX t_v ON t (v)"},
                                          {60, "DROP INDEX t_s"},
                                          {90, "CREATE INDEX t_s2 ON t (s)"}};
  for (int round = 0; round < 120; ++round) {
    if (auto it = ddl.find(round); it != ddl.end()) {
      ASSERT_EQ(outcome(db->execute_sql(it->second)), "ok") << it->second;
    }
    const Entries before = row_and_index_entries(*db);
    const auto [last_key, last_value] = newest_record(*db);
    // Every third round is one statement in autocommit.
    const bool autocommit = round % 3 == 0;
    std::unique_ptr<EmbeddedTransaction> txn;
    if (!autocommit) {
      auto begun = db->begin(true);
      ASSERT_TRUE(begun) << begun.error().message();
      txn = std::move(*begun);
    }
    bool failed = false;
    for (int step = autocommit ? 1 : 1 + int(rng() % 8); step > 0 && !failed; --step) {
      const std::string id = std::to_string(rng() % 30);
      const std::string k = std::to_string(rng() % 400);
      const std::string v = std::to_string(rng() % 4) + ".5";
      const std::string s = "'s" + std::to_string(rng() % 3) + "'";
      std::string sql;
      switch (rng() % 6) {
        case 0:
        case 1:
          sql = "INSERT INTO t VALUES (" + id + ", " + k + ", " + v + ", " + s + ")";
          break;
        case 2:
          sql = "UPDATE t SET v = " + v + " WHERE id = " + id;
          break;
        case 3:
          sql = "UPDATE t SET k = " + k + ", s = " + s + " WHERE id = " + id;
          break;
        case 4:
          sql = "UPDATE t SET v = v + 1 WHERE s = " + s;
          break;
        default:
          sql = "DELETE FROM t WHERE id = " + id;
          break;
      }
      // A duplicate key fails the statement: the transaction rolls back.
      failed = autocommit ? !db->execute_sql(sql) : !txn->execute_sql(sql);
    }
    if (txn) {
      ASSERT_EQ(outcome(failed ? txn->rollback() : txn->commit()), "ok") << round;
    }
    const Entries after = row_and_index_entries(*db);
    std::map<uint32_t, uint32_t> index_tables;
    uint32_t table_id = 0;
    for (const Entries* entries : {&before, &after}) {
      for (const auto& [key, value] : *entries) {
        if (key[0] == 0x01) table_id = load_be<uint32_t>(key.data() + 1);
      }
    }
    for (const Entries* entries : {&before, &after}) {
      for (const auto& [key, value] : *entries) {
        if (key[0] == 0x02) index_tables[load_be<uint32_t>(key.data() + 1)] = table_id;
      }
    }
    sql::SqlDataSnapshot shape(to_bytes("local-default"), 1, index_tables);
    auto full = sql::range_changes_of(shape, before, after);
    ASSERT_TRUE(full);
    const auto [key, value] = newest_record(*db);
    if (full->empty()) {
      EXPECT_EQ(key, last_key) << round;
      continue;
    }
    ASSERT_NE(key, last_key) << round;
    const std::string identity = change_list_identity(*full);
    EXPECT_TRUE(ends_with(
        key, ByteView(reinterpret_cast<const uint8_t*>(identity.data()), identity.size())))
        << round;
    EXPECT_TRUE(ends_with(value, encode_change_list(*full))) << round;
    ++records;
  }
  EXPECT_GT(records, 30u);
}

TEST(DmlBatches, a_text_commits_its_rows_whole_or_not_at_all) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  ASSERT_EQ(outcome(db->execute_sql("CREATE TABLE t (a INTEGER)")), "ok");
  const size_t journal = journal_size(*db);

  auto failed = db->execute_sql_batch("INSERT INTO t VALUES (1); INSERT INTO missing VALUES (2)");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("missing"), std::string::npos)
      << failed.error().message();
  EXPECT_EQ(first_column_text(db->execute_sql("SELECT count(*) FROM t")), "0");
  EXPECT_EQ(journal_size(*db), journal);

  // A failure in the middle of a multi-row insert is the same.
  ASSERT_EQ(outcome(db->execute_sql("CREATE TABLE p (id INTEGER PRIMARY KEY)")), "ok");
  EXPECT_NE(outcome(db->execute_sql_batch(
                "INSERT INTO t VALUES (5); INSERT INTO p VALUES (1), (2), (1)")),
            "ok");
  EXPECT_EQ(first_column_text(db->execute_sql("SELECT count(*) FROM t")), "0");
  EXPECT_EQ(first_column_text(db->execute_sql("SELECT count(*) FROM p")), "0");

  // A table made by the text is seen by its later statements; the caches are reset once.
  db->state().table_info_cache.write_or_throw()->emplace("t", nullptr);
  const uint64_t generation = db->state().catalog_generation.load();
  auto made = db->execute_sql_batch("CREATE TABLE t2 (a INTEGER); INSERT INTO t2 VALUES (1), (2)");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(db->state().catalog_generation.load(), generation + 1);
  EXPECT_TRUE(db->state().table_info_cache.read_or_throw()->empty());
  EXPECT_EQ(first_column_text(db->execute_sql("SELECT a FROM t2 ORDER BY a")), "1,2");
  EXPECT_GT(journal_size(*db), journal);
}

TEST(DmlBatches, explain_analyze_of_an_insert_writes_the_row_and_the_journal) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  ASSERT_EQ(outcome(db->execute_sql("CREATE TABLE t (a INTEGER)")), "ok");
  const size_t journal = journal_size(*db);

  ASSERT_EQ(outcome(db->execute_sql("EXPLAIN INSERT INTO t VALUES (1)")), "ok");
  EXPECT_EQ(first_column_text(db->execute_sql("SELECT count(*) FROM t")), "0");
  EXPECT_EQ(journal_size(*db), journal);

  ASSERT_EQ(outcome(db->execute_sql("EXPLAIN ANALYZE INSERT INTO t VALUES (2)")), "ok");
  EXPECT_EQ(first_column_text(db->execute_sql("SELECT a FROM t")), "2");
  EXPECT_GT(journal_size(*db), journal);

  // In a transaction too: the row is the transaction's until it commits.
  auto txn = db->begin(true);
  ASSERT_TRUE(txn) << txn.error().message();
  ASSERT_EQ(outcome((*txn)->execute_sql("EXPLAIN ANALYZE INSERT INTO t VALUES (3)")), "ok");
  EXPECT_EQ(first_column_text(db->execute_sql("SELECT count(*) FROM t")), "1");
  const size_t before_commit = journal_size(*db);
  ASSERT_EQ(outcome((*txn)->commit()), "ok");
  EXPECT_EQ(first_column_text(db->execute_sql("SELECT a FROM t ORDER BY a")), "2,3");
  EXPECT_GT(journal_size(*db), before_commit);
}

TEST(DmlBatches, a_failed_insert_into_an_hnsw_indexed_table_leaves_no_graph_records) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  ASSERT_EQ(
      outcome(db->execute_sql_batch("CREATE TABLE v (id INTEGER PRIMARY KEY, e VECTOR(2, l2));"
                                    "CREATE INDEX ve ON v (e) USING HNSW;"
                                    "INSERT INTO v VALUES (1, [0.0, 0.0])")),
      "ok");
  const std::string nearest =
      "SELECT id FROM v ORDER BY vector_distance(e, [5.0, 5.0], 'l2') LIMIT 1";
  ASSERT_EQ(first_column_text(db->execute_sql(nearest)), "1");
  const size_t nodes = keys_with_prefix(*db, "hnsw:node:ve:");
  const size_t keys = keys_with_prefix(*db, "hnsw:key:ve:");
  ASSERT_GT(nodes, 0u);

  // The vector near the probe goes in first, then its statement (or its text) fails.
  const char* failing[] = {
      "INSERT INTO v VALUES (2, [5.0, 5.0]), (1, [9.0, 9.0])",
      "INSERT INTO v VALUES (2, [5.0, 5.0]); INSERT INTO missing VALUES (1)",
  };
  for (const char* sql : failing) {
    SCOPED_TRACE(sql);
    EXPECT_NE(outcome(db->execute_sql_batch(sql)), "ok");
    EXPECT_EQ(first_column_text(db->execute_sql("SELECT count(*) FROM v")), "1");
    EXPECT_EQ(keys_with_prefix(*db, "hnsw:node:ve:"), nodes);
    EXPECT_EQ(keys_with_prefix(*db, "hnsw:key:ve:"), keys);
    EXPECT_EQ(first_column_text(db->execute_sql(nearest)), "1");
  }

  // A failed statement inside a transaction, then a rollback: the same.
  auto txn = db->begin(true);
  ASSERT_TRUE(txn) << txn.error().message();
  EXPECT_NE(outcome((*txn)->execute_sql("INSERT INTO v VALUES (2, [5.0, 5.0]), (1, [9.0, 9.0])")),
            "ok");
  ASSERT_EQ(outcome((*txn)->rollback()), "ok");
  EXPECT_EQ(keys_with_prefix(*db, "hnsw:node:ve:"), nodes);
  EXPECT_EQ(first_column_text(db->execute_sql(nearest)), "1");

  // The index still takes a good insert afterwards.
  ASSERT_EQ(outcome(db->execute_sql("INSERT INTO v VALUES (2, [5.0, 5.0])")), "ok");
  EXPECT_EQ(first_column_text(db->execute_sql(nearest)), "2");
  EXPECT_GT(keys_with_prefix(*db, "hnsw:node:ve:"), nodes);
}

}  // namespace
}  // namespace morvel::embedded
