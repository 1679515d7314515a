// The database under the operator tests that plan and run queries directly: a store (in memory
// unless given), a catalog the test fills, and one open transaction with its statement context.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sql/executor/query/query_plan.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/planner.h"
#include "sql/storage/table_storage.h"
#include "sql/values/sql_value_text.h"

namespace morvel::sql::exec_testing {

// The members below are defined in query_test_db.cpp (test support), compiled once.
struct QueryTestDb {
  explicit QueryTestDb(KvStore kv = KvStore::in_memory());
  ~QueryTestDb();

  KvStore store;
  SqlCatalog catalog;
  KvTransaction txn = store.begin(TxnMode::ReadWrite);
  CatalogOverlay overlay;
  HnswStateMap hnsw;
  TransactionContext context{txn, overlay, hnsw, true};

  // Adds table `name` with `columns` to the catalog under `table_id`; its metadata.
  TableMetadata add_table(uint32_t table_id, std::string name, std::vector<ColumnMetadata> columns);
};

// The same database with rows inserted under increasing row ids and SQL text planned against the
// catalog and run in the open transaction.
struct SqlQueryDb : QueryTestDb {
  QueryContext ctx{context, catalog};
  uint64_t next_id = 1;

  void insert(const TableMetadata& table, std::vector<SqlValue> row);
  // The rows of `sql` (one statement) as text, a line per row, or its error.
  std::string run(const std::string& sql);
};

// Tables o (id 1) and i (id 2) with the given columns, each a name and a simple type: the outer
// and inner tables of the tests that fill them at random and run queries over both.
struct OuterInnerDb : SqlQueryDb {
  using Columns = std::vector<std::pair<std::string, ResolvedType::Kind>>;

  OuterInnerDb(const Columns& o_columns, const Columns& i_columns);

  TableMetadata o;
  TableMetadata i;
};

}  // namespace morvel::sql::exec_testing
