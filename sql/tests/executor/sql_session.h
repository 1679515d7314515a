// The harness under the executor tests that drive SQL text: one in-memory store, committed
// catalog and open transaction (owned, so every statement runs with its savepoint, or plain),
// statements planned against the catalog and its overlay and run through the in-transaction
// dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/executor/mod/dispatch.h"
#include "sql/executor/sql_error.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/planner.h"
#include "sql/storage/table_storage.h"

namespace morvel::sql::exec_testing {

// The rows of `r` as text: each value through `cell`, joined by `cell_sep`, rows by `row_sep`.
template <class Cell>
std::string rows_text(const ResultSet& r, Cell cell, std::string_view cell_sep,
                      std::string_view row_sep) {
  std::string out;
  for (size_t row = 0; row < r.rows.size(); ++row) {
    if (row) out += row_sep;
    for (size_t i = 0; i < r.rows[row].size(); ++i) {
      if (i) out += cell_sep;
      out += cell(r.rows[row][i]);
    }
  }
  return out;
}

// A cell as the statement tests print it: NULL, an Integer's digits, a Text in single quotes,
// anything else as its compact debug text. Defined in sql_session.cpp.
std::string cell_text(const SqlValue& v);

// Its members are defined in sql_session.cpp (test support), compiled once.
class SqlSession {
 public:
  enum class Txn { Owned, Plain };

  explicit SqlSession(Txn kind = Txn::Owned);
  // The same over `store` (a disk store, say) instead of a new in-memory one.
  SqlSession(Txn kind, KvStore store);
  ~SqlSession();

  // The plan of one statement, or the parser's or planner's message.
  Result<LogicalPlan, std::string> plan(const std::string& sql);
  Result<LogicalPlan, std::string> plan(const ast::Statement& statement);

  Result<ExecutionResult, std::string> execute(LogicalPlan plan);
  Result<ExecutionResult, std::string> execute(const std::string& sql);

  // "ok", "rows N", the result rows through rows_text, or `error_prefix` and the message.
  template <class Cell>
  std::string outcome(const std::string& sql, Cell cell, std::string_view cell_sep,
                      std::string_view row_sep, std::string_view error_prefix) {
    auto result = execute(sql);
    if (!result) return std::string(error_prefix) + result.error();
    if (const auto* n = result->as<ExecutionResult::RowsAffected>()) {
      return "rows " + std::to_string(n->count);
    }
    const auto* q = result->as<ExecutionResult::Query>();
    if (!q) return "ok";
    return rows_text(q->result, cell, cell_sep, row_sep);
  }

  TableMetadata table(const std::string& name);
  bool has_table(const std::string& name);
  IndexMetadata index(const std::string& name);
  std::vector<IndexMetadata> indexes(const std::string& table_name);
  std::vector<StoredRow> rows(const std::string& name);

  KvStore& store() { return store_; }
  SharedSqlCatalog& catalog() { return catalog_; }
  KvTransaction& txn() { return txn_; }
  CatalogOverlay& overlay() { return overlay_; }
  HnswStateMap& hnsw() { return hnsw_; }
  TransactionContext& context() { return context_; }
  bool commit();
  // A plain session's transaction committed and a new one begun in its place (the overlay is
  // left as it is); false for an owned session or a failed commit.
  bool commit_plain();

 private:
  KvStore store_ = KvStore::in_memory();
  SharedSqlCatalog catalog_ = make_shared_sql_catalog();
  std::unique_ptr<OwnedTransaction> owned_;
  KvTransaction txn_;
  CatalogOverlay overlay_;
  HnswStateMap hnsw_;
  TransactionContext context_;
};

}  // namespace morvel::sql::exec_testing
