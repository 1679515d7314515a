// Test harness for the DDL tests, over the executor tests' SQL session (owned transaction).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sql/storage/table_storage.h"
#include "sql/tests/executor/sql_session.h"
#include "sql/values/relational_keys.h"
#include "sql/values/sql_value_text.h"

namespace morvel::sql::ddl_testing {

// Defined in ddl_run.cpp (test support), compiled once.
// The number of keys under `prefix`.
size_t count_keys(KvTransaction& txn, ByteView prefix);

// NULL, integers and quoted texts as SQL writes them, other values as their debug text.
inline std::string value_text(const SqlValue& v) { return exec_testing::cell_text(v); }

class DdlRun : public exec_testing::SqlSession {
 public:
  DdlRun() = default;
  DdlRun(Txn kind, KvStore store) : SqlSession(kind, std::move(store)) {}

  // "ok", "rows N", the result rows ("1|'a' 2|NULL"), or the error's text.
  std::string run(const std::string& sql);
  std::string run_plan(LogicalPlan plan);
  void ok(const std::string& sql);

  // Later statements note their row and index writes in `changes` (null stops it).
  void journal_into(SqlDataSnapshot* changes) { context().changes = changes; }
  // What a commit does to the catalog, with the transaction kept open: the overlay's changes
  // become committed catalog entries.
  void settle_catalog();

  KvTransaction& txn = SqlSession::txn();
  CatalogOverlay& overlay = SqlSession::overlay();
};

}  // namespace morvel::sql::ddl_testing
