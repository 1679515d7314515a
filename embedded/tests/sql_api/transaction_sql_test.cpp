#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/testing/temp_dir.h"
#include "core/kv/memory_kv.h"
#include "core/lsm/lsm_kv.h"
#include "embedded/database.h"
#include "embedded/database_state.h"
#include "embedded/owned_session/transaction.h"
#include "embedded/owned_session/transaction_state.h"
#include "embedded/tests/embedded_test_support.h"
#include "sql/values/relational_keys.h"

namespace morvel::embedded {
namespace {

// The table the LIMIT 1 tests scan: 20,000 rows of (a, s).
constexpr uint64_t kScannedRows = 20000;
void fill_scanned_table(EmbeddedDatabase& db) {
  ASSERT_EQ(testing::outcome(db.execute_sql("CREATE TABLE t (a INTEGER, s TEXT)")), "ok");
  ASSERT_EQ(testing::outcome(db.execute_sql("INSERT INTO t SELECT x, 'row ' || CAST(x AS TEXT) "
                                            "FROM generate_series(1, 20000) AS g(x)")),
            "ok");
}

// In a read-only and then a writable transaction (each after `before_each`): LIMIT 1 costs at
// most `limit_most` of what `read` counts, and a count(*) after it at least `full_least` more.
void expect_limit_one_reads_little(EmbeddedDatabase& db, const std::function<uint64_t()>& read,
                                   uint64_t limit_most, uint64_t full_least,
                                   const std::function<void()>& before_each = {}) {
  for (bool writable : {false, true}) {
    if (before_each) before_each();
    auto txn = std::move(*db.begin(writable));
    const uint64_t before = read();
    EXPECT_EQ(testing::first_column_text(txn->execute_sql("SELECT * FROM t LIMIT 1")), "1");
    const uint64_t limited = read() - before;
    EXPECT_LE(limited, limit_most) << "writable " << writable;
    auto all = txn->execute_sql("SELECT count(*) FROM t");
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(testing::single_bigint(*all), static_cast<int64_t>(kScannedRows));
    EXPECT_GE(read() - before - limited, full_least) << "writable " << writable;
    ASSERT_EQ(testing::outcome(txn->commit()), "ok");
  }
}

using testing::first_column_text;
using testing::outcome;
using testing::single_bigint;

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

TEST(TransactionSql, a_read_only_transaction_refuses_writes_and_then_its_commit) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  auto txn = std::move(*db->begin(false));
  EXPECT_EQ(outcome(txn->execute_sql("")), "ok");
  EXPECT_FALSE(txn->state().failed);
  auto explain = txn->execute_sql("EXPLAIN SELECT 1");
  ASSERT_TRUE(explain) << explain.error().message();
  db->state().vector_cache.write_or_throw()->emplace();
  const std::string refused = outcome(txn->execute_sql("CREATE SEQUENCE s"));
  EXPECT_TRUE(contains(refused, "read-only transaction: cannot execute CREATE SEQUENCE"))
      << refused;
  EXPECT_TRUE(txn->state().failed);
  // The caches were reset before the write was tried.
  EXPECT_FALSE(db->state().vector_cache.read_or_throw()->has_value());
  EXPECT_EQ(outcome(txn->commit()), "transaction is failed and must be rolled back");
  EXPECT_EQ(outcome(txn->rollback()), "ok");
}

TEST(TransactionSql, statements_see_each_other_and_commit_together) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  auto txn = std::move(*db->begin(true));
  auto drawn = txn->execute_sql("CREATE SEQUENCE s; SELECT nextval('s')");
  ASSERT_TRUE(drawn) << drawn.error().message();
  EXPECT_EQ(single_bigint(*drawn), 1);
  EXPECT_TRUE(txn->state().schema_changed);
  // Not visible outside before the commit.
  EXPECT_FALSE(db->execute_sql("SELECT nextval('s')"));
  ASSERT_EQ(outcome(txn->commit()), "ok");
  EXPECT_EQ(db->state().catalog_generation.load(), 1u);
  auto after = db->execute_sql("SELECT nextval('s')");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(single_bigint(*after), 2);

  EXPECT_TRUE(contains(outcome(txn->execute_sql("SELECT nextval('s')")),
                       "core error: transaction is closed"));
  EXPECT_TRUE(txn->state().failed);
}

TEST(TransactionSql, a_failed_statement_keeps_the_earlier_ones_and_fails_the_transaction) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  auto txn = std::move(*db->begin(true));
  ASSERT_EQ(outcome(txn->savepoint("a")), "ok");
  EXPECT_FALSE(txn->execute_sql("CREATE SEQUENCE s; CREATE SEQUENCE s"));
  EXPECT_TRUE(txn->state().failed);
  EXPECT_FALSE(txn->state().schema_changed);
  EXPECT_EQ(single_bigint(*txn->execute_sql("SELECT nextval('s')")), 1);
  EXPECT_EQ(outcome(txn->commit()), "transaction is failed and must be rolled back");
  ASSERT_EQ(outcome(txn->rollback_to_savepoint("A")), "ok");
  ASSERT_EQ(outcome(txn->commit()), "ok");
  EXPECT_FALSE(db->execute_sql("SELECT nextval('s')"));
}

TEST(TransactionSql, a_syntax_error_fails_the_transaction) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  auto txn = std::move(*db->begin(true));
  EXPECT_FALSE(txn->execute_sql("SELEC"));
  EXPECT_TRUE(txn->state().failed);
  EXPECT_EQ(outcome(txn->commit()), "transaction is failed and must be rolled back");
}

TEST(TransactionSql, releasing_the_oldest_of_three_savepoints_removes_all_three) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  ASSERT_EQ(outcome(db->execute_sql("CREATE TABLE t (a INTEGER)")), "ok");
  auto txn = std::move(*db->begin(true));
  ASSERT_EQ(outcome(txn->execute_sql("INSERT INTO t VALUES (1)")), "ok");
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_EQ(outcome(txn->savepoint(name)), "ok");
    ASSERT_EQ(outcome(txn->execute_sql(std::string("INSERT INTO t VALUES (") +
                                       std::to_string(2 + (name[0] - 'a')) + ")")),
              "ok");
  }
  ASSERT_EQ(txn->state().savepoints.size(), 3u);
  EXPECT_EQ(outcome(txn->release_savepoint("A")), "ok");
  EXPECT_TRUE(txn->state().savepoints.empty());
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_EQ(outcome(txn->rollback_to_savepoint(name)),
              std::string("savepoint not found: ") + name);
  }
  // Releasing keeps the writes made after each savepoint.
  EXPECT_EQ(first_column_text(txn->execute_sql("SELECT a FROM t")), "1,2,3,4");
  ASSERT_EQ(outcome(txn->commit()), "ok");
  EXPECT_EQ(first_column_text(db->execute_sql("SELECT a FROM t")), "1,2,3,4");
}

// Runs `sql` from four threads, 300 times each or until they have seen a few conflicts; every
// failure must read `conflict`. Whether a conflict outlasts the statement's retries at all
// depends on how the machine interleaves the threads (on two cores it may not), so what is
// checked holds either way. Returns the number of committed runs, -1 on another failure.
int run_until_conflicts(EmbeddedDatabase& db, const std::string& sql, const std::string& conflict) {
  std::atomic<int> committed{0}, conflicts{0}, others{0};
  auto writer = [&] {
    for (int run = 0; run < 300 && conflicts.load() < 3; ++run) {
      auto r = db.execute_sql(sql);
      if (r) {
        ++committed;
      } else if (r.error().message() == conflict) {
        ++conflicts;
      } else {
        ADD_FAILURE() << r.error().message();
        ++others;
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(writer);
  for (std::thread& t : threads) t.join();
  return others.load() ? -1 : committed.load();
}

TEST(TransactionSql, a_conflicting_commit_reports_the_conflict_and_stores_nothing) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  ASSERT_EQ(outcome(db->execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)")), "ok");
  std::string rows;
  for (int i = 1; i <= 200; ++i) rows += (i > 1 ? ", (" : "(") + std::to_string(i) + ", 0)";
  ASSERT_EQ(outcome(db->execute_sql("INSERT INTO t VALUES " + rows)), "ok");

  // A transaction that wrote a row another statement then committed loses at its commit.
  auto txn = std::move(*db->begin(true));
  ASSERT_EQ(outcome(txn->execute_sql("UPDATE t SET v = 100 WHERE id = 1")), "ok");
  ASSERT_EQ(outcome(db->execute_sql("UPDATE t SET v = 1 WHERE id = 1")), "ok");
  EXPECT_EQ(outcome(txn->commit()), "core error: transaction conflict");
  EXPECT_EQ(first_column_text(db->execute_sql("SELECT v FROM t WHERE id = 1")), "1");
  ASSERT_EQ(outcome(db->execute_sql("UPDATE t SET v = 0 WHERE id = 1")), "ok");

  // A sequence call runs in a statement transaction of its own: a lost commit is the storage
  // error and draws no value.
  ASSERT_EQ(outcome(db->execute_sql("CREATE SEQUENCE s")), "ok");
  const int drawn = run_until_conflicts(*db, "SELECT nextval('s')",
                                        "error[MORVEL-S001]: storage error: transaction conflict");
  ASSERT_GE(drawn, 0);
  EXPECT_EQ(testing::single_bigint(*db->execute_sql("SELECT nextval('s')")), drawn + 1);

  // Texts of writing statements commit as one batch: a lost commit is the store's error, and
  // every row ends at the number of commits.
  const int updates =
      run_until_conflicts(*db, "UPDATE t SET v = v + 1", "core error: transaction conflict");
  ASSERT_GE(updates, 0);
  EXPECT_EQ(first_column_text(db->execute_sql("SELECT min(v) FROM t")), std::to_string(updates));
  EXPECT_EQ(first_column_text(db->execute_sql("SELECT max(v) FROM t")), std::to_string(updates));
}

}  // namespace
}  // namespace morvel::embedded

namespace morvel::embedded {
namespace {

// A row scan inside a transaction reads the store in bounded batches: LIMIT 1 over a large
// table steps over one batch of entries, not the table (the committed entries stepped are
// counted by the store).
TEST(TransactionSql, limit_one_reads_one_batch_of_a_large_table) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  fill_scanned_table(*db);
  const std::shared_ptr<MemoryKv> memory = db->state().store.memory();
  ASSERT_NE(memory, nullptr);
  expect_limit_one_reads_little(
      *db, [&] { return memory->streamed_entries(); }, 2048, kScannedRows);
}

}  // namespace
}  // namespace morvel::embedded

namespace morvel::embedded {
namespace {

// Fault: inside a transaction on disk a row scan read the whole table before its first row.
// LIMIT 1 over a table written out to files reads a block or two of them.
TEST(TransactionSql, limit_one_on_disk_reads_a_block_or_two_of_a_large_table) {
  testutil::TempDir dir;
  const std::filesystem::path path = dir / "db";
  {
    auto db = EmbeddedDatabase::open(path);
    ASSERT_TRUE(db) << db.error().message();
    fill_scanned_table(**db);
    ASSERT_TRUE((*db)->state().store.checkpoint());
  }
  auto db = EmbeddedDatabase::open(path);  // nothing of the table in the block cache
  ASSERT_TRUE(db) << db.error().message();
  auto* lsm = dynamic_cast<lsm::LsmKv*>((*db)->state().store.engine().get());
  ASSERT_NE(lsm, nullptr);
  const uint64_t block = lsm->options().block_size;
  expect_limit_one_reads_little(
      **db, [&] { return lsm->io_counters().sstable_read_bytes.load(); }, 2 * block + 512,
      50 * block, [&] { lsm->buffer_pool().clear(); });
}

}  // namespace
}  // namespace morvel::embedded

namespace morvel::embedded {
namespace {

// Index lookups read their entries as the store streams them: a block of entries damaged
// after the table was verified fails the lookup with the file's error, in autocommit and in
// transactions, instead of giving a count short of the entries past the damage.
TEST(TransactionSql, an_index_lookup_over_a_damaged_block_fails_with_the_file_error) {
  testutil::TempDir dir;
  const std::filesystem::path path = dir / "db";
  {
    auto db = EmbeddedDatabase::open(path);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_EQ(testing::outcome((*db)->execute_sql("CREATE TABLE t (a INTEGER, s TEXT); "
                                                  "CREATE INDEX t_a ON t (a)")),
              "ok");
    ASSERT_EQ(
        testing::outcome((*db)->execute_sql("INSERT INTO t SELECT x % 3, 'row ' || CAST(x AS TEXT) "
                                            "FROM generate_series(1, 6000) AS g(x)")),
        "ok");
    ASSERT_TRUE((*db)->state().store.checkpoint());
  }
  auto db = EmbeddedDatabase::open(path);
  ASSERT_TRUE(db) << db.error().message();
  const char* lookup = "SELECT count(*) FROM t WHERE a = 1";
  auto counted = (*db)->execute_sql(lookup);  // verifies the table files
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_EQ(testing::single_bigint(*counted), 2000);

  auto* lsm = dynamic_cast<lsm::LsmKv*>((*db)->state().store.engine().get());
  ASSERT_NE(lsm, nullptr);
  // The index entries sort by value: the middle block of them holds entries of a = 1.
  std::optional<std::pair<uint64_t, lsm::SstableIndexEntry>> target;
  for (const auto& level : lsm->tables()) {
    for (const auto& table : level) {
      ASSERT_NE(table.layout, nullptr);
      std::vector<const lsm::SstableIndexEntry*> entries;
      for (const auto& e : table.layout->index) {
        if (!e.first_key.empty() && e.first_key[0] == sql::kIndexKeyTag) entries.push_back(&e);
      }
      if (entries.size() >= 5) target.emplace(table.table_id, *entries[entries.size() / 2]);
    }
  }
  ASSERT_TRUE(target);
  const std::filesystem::path file = lsm->table_path(target->first);
  Bytes bytes = *read_file(file);
  bytes[target->second.offset + target->second.stored_len / 2] ^= 0x5a;
  {
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  lsm->buffer_pool().clear();
  auto expect_file_error = [&](const auto& r) {
    ASSERT_FALSE(r) << "count " << testing::single_bigint(*r);
    EXPECT_NE(r.error().message().find(file.string()), std::string::npos) << r.error().message();
  };
  expect_file_error((*db)->execute_sql(lookup));
  for (bool writable : {false, true}) {
    SCOPED_TRACE(writable);
    auto txn = std::move(*(*db)->begin(writable));
    expect_file_error(txn->execute_sql(lookup));
  }
}

}  // namespace
}  // namespace morvel::embedded
