// TRUNCATE and DROP clear whole key ranges at once: a rolled-back one leaves every row and index
// entry, an older reader of the disk store keeps its rows, and a process killed in the middle of
// DROP TABLE on disk reopens with the table either whole or gone without a key left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/testing/child_process.h"
#include "common/testing/test_support.h"
#include "embedded/database.h"
#include "embedded/database_state.h"
#include "embedded/owned_session/transaction.h"
#include "embedded/tests/embedded_test_support.h"

namespace morvel::embedded {
namespace {

using testing::outcome;
using testing::single_bigint;

constexpr int64_t kRows = 3000;

int64_t count_of(EmbeddedDatabase& db, const std::string& sql) {
  auto r = db.execute_sql(sql);
  EXPECT_TRUE(r) << sql << ": " << r.error().message();
  return r ? single_bigint(*r) : -1;
}

int64_t count_in(EmbeddedTransaction& txn, const std::string& sql) {
  auto r = txn.execute_sql(sql);
  EXPECT_TRUE(r) << sql << ": " << r.error().message();
  return r ? single_bigint(*r) : -1;
}

size_t stored_keys(EmbeddedDatabase& db, uint8_t tag) {
  KvTransaction txn = db.state().store.begin(TxnMode::ReadOnly);
  auto scan = txn.scan_prefix(Bytes{tag});
  EXPECT_TRUE(scan);
  size_t n = 0;
  while (scan && scan->next()) ++n;
  return n;
}

void fill(EmbeddedDatabase& db) {
  ASSERT_EQ(outcome(db.execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)")),
            "ok");
  ASSERT_EQ(outcome(db.execute_sql("CREATE TABLE u (id INTEGER PRIMARY KEY)")), "ok");
  ASSERT_EQ(outcome(db.execute_sql("INSERT INTO t SELECT x, x % 10, 'v' || CAST(x AS TEXT) FROM "
                                   "generate_series(1, " +
                                   std::to_string(kRows) + ") AS g(x)")),
            "ok");
  ASSERT_EQ(outcome(db.execute_sql("INSERT INTO u VALUES (1), (2)")), "ok");
  ASSERT_EQ(outcome(db.execute_sql("CREATE INDEX ia ON t (a)")), "ok");
}

void expect_whole(EmbeddedDatabase& db) {
  EXPECT_EQ(count_of(db, "SELECT count(*) FROM t"), kRows);
  EXPECT_EQ(count_of(db, "SELECT count(*) FROM t WHERE a = 3"), kRows / 10);
  EXPECT_EQ(count_of(db, "SELECT count(*) FROM t WHERE id = 77"), 1);
  EXPECT_EQ(count_of(db, "SELECT count(*) FROM u"), 2);
}

void clears_and_rolls_back(const std::shared_ptr<EmbeddedDatabase>& db, bool on_disk) {
  fill(*db);
  for (const std::string ddl : {"TRUNCATE TABLE t", "DROP TABLE t"}) {
    SCOPED_TRACE(ddl);
    auto txn = std::move(*db->begin(true));
    ASSERT_EQ(outcome(txn->execute_sql(ddl)), "ok");
    if (ddl[0] == 'T') {
      EXPECT_EQ(count_in(*txn, "SELECT count(*) FROM t"), 0);
    }
    ASSERT_EQ(outcome(txn->rollback()), "ok");
    expect_whole(*db);
  }

  // An older reader: the disk store keeps its snapshot; the in-memory store's reader follows
  // its own rule (a read of a changed key fails its commit), so only the disk case is checked.
  auto reader = std::move(*db->begin(false));
  ASSERT_EQ(count_in(*reader, "SELECT count(*) FROM t"), kRows);
  ASSERT_EQ(outcome(db->execute_sql("TRUNCATE TABLE t")), "ok");
  if (on_disk) {
    EXPECT_EQ(count_in(*reader, "SELECT count(*) FROM t WHERE a = 3"), kRows / 10);
  }
  reader.reset();
  EXPECT_EQ(count_of(*db, "SELECT count(*) FROM t"), 0);
  EXPECT_EQ(count_of(*db, "SELECT count(*) FROM t WHERE a = 3"), 0);
  EXPECT_EQ(count_of(*db, "SELECT count(*) FROM u"), 2);
  ASSERT_EQ(outcome(db->execute_sql("INSERT INTO t VALUES (77, 3, 'again')")), "ok");
  EXPECT_EQ(count_of(*db, "SELECT count(*) FROM t WHERE a = 3"), 1);

  ASSERT_EQ(outcome(db->execute_sql("DROP TABLE t")), "ok");
  ASSERT_EQ(outcome(db->execute_sql("DROP TABLE u")), "ok");
  EXPECT_EQ(stored_keys(*db, 0x01), 0u);  // rows
  EXPECT_EQ(stored_keys(*db, 0x02), 0u);  // index entries
}

TEST(DdlRangeDelete, truncate_and_drop_clear_ranges_and_roll_back_in_memory) {
  auto db = EmbeddedDatabase::open_in_memory();
  ASSERT_TRUE(db) << db.error().message();
  clears_and_rolls_back(*db, false);
}

TEST(DdlRangeDelete, truncate_and_drop_clear_ranges_and_roll_back_on_disk) {
  testutil::TempDir dir("ddl-range");
  auto db = EmbeddedDatabase::open(dir / "db");
  ASSERT_TRUE(db) << db.error().message();
  clears_and_rolls_back(*db, true);
}

// A child drops and rebuilds an indexed table in a loop until it is killed; each reopen must
// find the table whole (every row, the index agreeing) or absent with no row or index key left.
TEST(DdlRangeDelete, kill_9_in_the_middle_of_drop_table_leaves_all_or_nothing) {
  testutil::TempDir dir("ddl-kill");
  const std::string create = "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
  // The DROP clears ranges, whatever their size; the rows only have to outlast one statement.
  // Each reopen replays every child's log, so more rows cost every round without finding more
  // (fewer put more of the kills inside the DROP, whose cost does not grow with them).
  constexpr int64_t kKillRows = 4000;
  const std::string insert =
      "INSERT INTO t SELECT x, x % 10, 'v' || CAST(x AS TEXT) FROM generate_series(1, " +
      std::to_string(kKillRows) + ") AS g(x)";
  {
    auto db = EmbeddedDatabase::open(dir / "db");
    ASSERT_TRUE(db) << db.error().message();
    for (const std::string& sql : {create, insert, std::string("CREATE INDEX ia ON t (a)"),
                                   std::string("CREATE INDEX ib ON t (b)")}) {
      ASSERT_EQ(outcome((*db)->execute_sql(sql)), "ok") << sql;
    }
  }
  int dropped = 0, whole = 0;
  for (int round = 0; round < 6; ++round) {
    const auto killed = testutil::kill_9_when_ready(
        std::chrono::milliseconds(40 + 70 * round), [&](const std::function<void()>& ready) {
          auto db = EmbeddedDatabase::open(dir / "db");
          if (!db) _exit(2);
          ready();
          const std::string loop[] = {"DROP TABLE t", create, insert, "CREATE INDEX ia ON t (a)",
                                      "CREATE INDEX ib ON t (b)"};
          // A statement may fail when an earlier child was killed half-way through the loop
          // (the table already absent, or already there); the loop goes on.
          for (;;) {
            for (const std::string& sql : loop) (void)(*db)->execute_sql(sql);
          }
        });
    ASSERT_EQ(killed, "ok") << "round " << round;

    auto db = EmbeddedDatabase::open(dir / "db");
    ASSERT_TRUE(db) << "round " << round << ": " << db.error().message();
    auto rows = (*db)->execute_sql("SELECT count(*) FROM t");
    if (!rows) {
      ++dropped;
      EXPECT_EQ(stored_keys(**db, 0x01), 0u) << "round " << round;
      EXPECT_EQ(stored_keys(**db, 0x02), 0u) << "round " << round;
      continue;
    }
    ++whole;
    const int64_t n = single_bigint(*rows);
    EXPECT_TRUE(n == 0 || n == kKillRows) << "round " << round << ": " << n;
    EXPECT_EQ(count_of(**db, "SELECT count(*) FROM t WHERE a = 3") * 10, n) << "round " << round;
    EXPECT_EQ(count_of(**db, "SELECT count(*) FROM t WHERE b = 'v77'"), n == 0 ? 0 : 1);
  }
  RecordProperty("dropped", dropped);
  RecordProperty("whole", whole);
}

}  // namespace
}  // namespace morvel::embedded
