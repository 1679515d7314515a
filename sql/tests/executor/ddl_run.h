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

inline size_t count_keys(KvTransaction& txn, ByteView prefix) {
  auto scan = txn.scan_prefix(prefix);
  EXPECT_TRUE(scan);
  size_t n = 0;
  while (scan->next()) ++n;
  return n;
}

inline std::string value_text(const SqlValue& v) {
  switch (v.kind()) {
    case SqlValueKind::Null:
      return "NULL";
    case SqlValueKind::Integer:
      return std::to_string(v.get<SqlValueKind::Integer>());
    case SqlValueKind::Text:
      return "'" + v.get<SqlValueKind::Text>() + "'";
    default:
      return debug_text(v);
  }
}

class DdlRun : public exec_testing::SqlSession {
 public:
  // "ok", "rows N", the result rows ("1|'a' 2|NULL"), or the error's text.
  std::string run(const std::string& sql) { return outcome(sql, value_text, "|", " ", ""); }
  std::string run_plan(LogicalPlan plan) {
    auto result = execute(std::move(plan));
    if (!result) return result.error();
    if (const auto* n = result->as<ExecutionResult::RowsAffected>()) {
      return "rows " + std::to_string(n->count);
    }
    const auto* q = result->as<ExecutionResult::Query>();
    return q ? exec_testing::rows_text(q->result, value_text, "|", " ") : "ok";
  }
  void ok(const std::string& sql) { ASSERT_EQ(run(sql), "ok") << sql; }

  // Later statements note their row and index writes in `changes` (null stops it).
  void journal_into(SqlDataSnapshot* changes) { context().changes = changes; }
  // What a commit does to the catalog, with the transaction kept open: the overlay's changes
  // become committed catalog entries.
  void settle_catalog() {
    auto guard = catalog().write();
    ASSERT_TRUE(guard);
    apply_catalog_overlay(**guard, std::move(overlay));
    overlay = CatalogOverlay{};
  }

  KvTransaction& txn = SqlSession::txn();
  CatalogOverlay& overlay = SqlSession::overlay();
};

}  // namespace morvel::sql::ddl_testing
