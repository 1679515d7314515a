// The executor tests' SQL session, compiled once for every test that drives SQL text.
#include "sql/tests/executor/sql_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sql/values/sql_value_text.h"

namespace morvel::sql::exec_testing {

// The quotes keep the Text 'NULL' or '1' distinct from a Null or the Integer 1 in expected output.
std::string cell_text(const SqlValue& v) {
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

SqlSession::SqlSession(Txn kind) : SqlSession(kind, KvStore::in_memory()) {}

// Members initialise in the header's declaration order, so store_ must stay ahead of owned_, and
// owned_ ahead of txn_, which borrows from it in an owned session and begins its own transaction
// otherwise.
SqlSession::SqlSession(Txn kind, KvStore store)
    : store_(std::move(store)),
      owned_(kind == Txn::Owned ? std::move(*store_.begin_owned_transaction(TxnMode::ReadWrite))
                                : nullptr),
      txn_(owned_ ? KvTransaction::borrow_owned(*owned_) : store_.begin(TxnMode::ReadWrite)),
      context_{txn_, overlay_, hnsw_, true} {}

// Members go in reverse order, so the borrowing txn_ is destroyed before owned_, and both before
// store_.
SqlSession::~SqlSession() = default;

Result<LogicalPlan, std::string> SqlSession::plan(const std::string& sql) {
  auto statements = parse_sql(sql);
  if (!statements) {
    return unexpected(SqlError::from_parser_error(std::move(statements).error()).to_string());
  }
  // Empty input and "a; b" are both refused; front() below relies on exactly one statement.
  if (statements->size() != 1) return unexpected(std::string("expected one statement"));
  return plan(statements->front());
}

// The read guard lives until return, covering the planner's use of the catalog, and is released
// before execute() hands catalog_ to the dispatcher.
Result<LogicalPlan, std::string> SqlSession::plan(const ast::Statement& statement) {
  auto guard = catalog_.read();
  const Planner planner{PlannerCatalog(**guard, overlay_)};
  auto planned = plan_statement(planner, statement);
  if (!planned) return unexpected(planned.error().message());
  return std::move(*planned);
}

Result<ExecutionResult, std::string> SqlSession::execute(LogicalPlan plan) {
  auto result = execute_plan_in_transaction(catalog_, std::move(plan), context_);
  if (!result) return unexpected(result.error().message());
  return std::move(*result);
}

// A parse or planning failure returns before anything is executed, and comes back as a plain
// string just like an execution failure.
Result<ExecutionResult, std::string> SqlSession::execute(const std::string& sql) {
  auto planned = plan(sql);
  if (!planned) return unexpected(std::move(planned).error());
  return execute(std::move(*planned));
}

// Returns a copy, since the guard ends with the call. An unknown name records a test failure and
// yields empty metadata instead of stopping the test.
TableMetadata SqlSession::table(const std::string& name) {
  auto guard = catalog_.read();
  const TableMetadata* t = CatalogOverlay::lookup_table(**guard, name, overlay_);
  EXPECT_NE(t, nullptr) << name;
  return t ? *t : TableMetadata{};
}

// Unlike table(), records no failure, so a test can assert that a table is absent.
bool SqlSession::has_table(const std::string& name) {
  auto guard = catalog_.read();
  return CatalogOverlay::lookup_table(**guard, name, overlay_) != nullptr;
}

IndexMetadata SqlSession::index(const std::string& name) {
  auto guard = catalog_.read();
  const IndexMetadata* i = CatalogOverlay::lookup_index(**guard, name, overlay_);
  EXPECT_NE(i, nullptr) << name;
  return i ? *i : IndexMetadata{};
}

std::vector<IndexMetadata> SqlSession::indexes(const std::string& table_name) {
  auto guard = catalog_.read();
  std::vector<IndexMetadata> out;
  for (const IndexMetadata* i : CatalogOverlay::indexes_for_table(**guard, overlay_, table_name)) {
    out.push_back(*i);
  }
  return out;
}

// Reads through the session's open transaction, not a fresh one.
std::vector<StoredRow> SqlSession::rows(const std::string& name) {
  auto rows = TableStorage::read_all_rows(txn_, table(name));
  EXPECT_TRUE(rows);
  return rows ? *rows : std::vector<StoredRow>{};
}

// False for a plain session, and begins no new transaction afterwards.
bool SqlSession::commit() { return owned_ && owned_->commit().has_value(); }

bool SqlSession::commit_plain() {
  // Checking owned_ first keeps the borrowed txn_ from being committed here; a failed commit
  // leaves txn_ in place.
  if (owned_ || !txn_.commit()) return false;
  txn_ = store_.begin(TxnMode::ReadWrite);
  return true;
}

}  // namespace morvel::sql::exec_testing
