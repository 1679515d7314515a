// The DDL tests' harness, compiled once for every test that uses it.
#include "sql/tests/executor/ddl_run.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace morvel::sql::ddl_testing {

size_t count_keys(KvTransaction& txn, ByteView prefix) {
  auto scan = txn.scan_prefix(prefix);
  EXPECT_TRUE(scan);
  size_t n = 0;
  while (scan->next()) ++n;
  return n;
}

// Cells in a row are joined by "|" and rows by a space.
std::string DdlRun::run(const std::string& sql) { return outcome(sql, value_text, "|", " ", ""); }

// The error is already text here. Results that are neither a row count nor a query, such as those
// of DDL, become "ok".
std::string DdlRun::run_plan(LogicalPlan plan) {
  auto result = execute(std::move(plan));
  if (!result) return result.error();
  if (const auto* n = result->as<ExecutionResult::RowsAffected>()) {
    return "rows " + std::to_string(n->count);
  }
  const auto* q = result->as<ExecutionResult::Query>();
  return q ? exec_testing::rows_text(q->result, value_text, "|", " ") : "ok";
}

// A failed ASSERT returns from this function only; the calling test goes on.
void DdlRun::ok(const std::string& sql) { ASSERT_EQ(run(sql), "ok") << sql; }

void DdlRun::settle_catalog() {
  auto guard = catalog().write();
  ASSERT_TRUE(guard);
  // The overlay is moved from here, so it is replaced by an empty one before later statements use
  // it.
  apply_catalog_overlay(**guard, std::move(overlay));
  overlay = CatalogOverlay{};
}

}  // namespace morvel::sql::ddl_testing
