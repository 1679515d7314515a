// The commit ledger of a database stays bounded by what open transactions can still ask about:
// a long run of CREATE and DROP INDEX keeps a few marks, and a transaction open through it is
// still refused as before.
#include <gtest/gtest.h>

#include <string>

#include "core/kv/memory_kv.h"
#include "embedded/database.h"
#include "embedded/database_state.h"
#include "embedded/owned_session/transaction.h"
#include "embedded/tests/embedded_test_support.h"

namespace morvel::embedded {
namespace {

using testing::outcome;

void create_and_drop_indexes(EmbeddedDatabase& db, const std::string& table, int times) {
  for (int i = 0; i < times; ++i) {
    ASSERT_EQ(outcome(db.execute_sql("CREATE INDEX ix ON " + table + " (v)")), "ok") << i;
    ASSERT_EQ(outcome(db.execute_sql("DROP INDEX ix")), "ok") << i;
  }
}

TEST(CommitLedgerSql, create_and_drop_index_runs_keep_the_ledger_bounded) {
  auto db = EmbeddedDatabase::create(KvStore::in_memory(), true);
  ASSERT_EQ(outcome(db->execute_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)")), "ok");
  ASSERT_EQ(outcome(db->execute_sql("CREATE TABLE u (id INTEGER PRIMARY KEY, v INTEGER)")), "ok");
  ASSERT_EQ(outcome(db->execute_sql("CREATE TABLE w (id INTEGER PRIMARY KEY)")), "ok");
  create_and_drop_indexes(*db, "u", 1000);
  EXPECT_LE(db->state().commits.entry_count(), 64u);

  // A transaction that wrote t's rows before t gained a column, open through long runs before
  // and after that: its commit still meets the change, and one that wrote w's rows meets none.
  auto txn = std::move(*db->begin(true));
  ASSERT_EQ(outcome(txn->execute_sql("INSERT INTO t VALUES (1, 1)")), "ok");
  auto other = std::move(*db->begin(true));
  ASSERT_EQ(outcome(other->execute_sql("INSERT INTO w VALUES (1)")), "ok");
  create_and_drop_indexes(*db, "u", 300);
  ASSERT_EQ(outcome(db->execute_sql("ALTER TABLE t ADD COLUMN w INTEGER")), "ok");
  create_and_drop_indexes(*db, "u", 300);
  EXPECT_GT(db->state().commits.entry_count(), 300u);
  EXPECT_EQ(outcome(txn->commit()), "core error: transaction conflict");
  ASSERT_EQ(outcome(txn->rollback()), "ok");
  EXPECT_EQ(outcome(other->commit()), "ok");

  // Once they ended, what only they needed goes.
  create_and_drop_indexes(*db, "u", 300);
  EXPECT_LE(db->state().commits.entry_count(), 64u);
}

}  // namespace
}  // namespace morvel::embedded
