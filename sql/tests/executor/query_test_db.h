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

struct QueryTestDb {
  explicit QueryTestDb(KvStore kv = KvStore::in_memory()) : store(std::move(kv)) {}

  KvStore store;
  SqlCatalog catalog;
  KvTransaction txn = store.begin(TxnMode::ReadWrite);
  CatalogOverlay overlay;
  HnswStateMap hnsw;
  TransactionContext context{txn, overlay, hnsw, true};

  // Adds table `name` with `columns` to the catalog under `table_id`; its metadata.
  TableMetadata add_table(uint32_t table_id, std::string name,
                          std::vector<ColumnMetadata> columns) {
    TableMetadata table;
    table.table_id = table_id;
    table.name = std::move(name);
    table.columns = std::move(columns);
    EXPECT_TRUE(catalog.add_table(table));
    return table;
  }
};

// The same database with rows inserted under increasing row ids and SQL text planned against the
// catalog and run in the open transaction.
struct SqlQueryDb : QueryTestDb {
  QueryContext ctx{context, catalog};
  uint64_t next_id = 1;

  void insert(const TableMetadata& table, std::vector<SqlValue> row) {
    TableStorage storage(txn, table);
    EXPECT_TRUE(storage.insert(next_id++, std::move(row)));
  }
  // The rows of `sql` (one statement) as text, a line per row, or its error.
  std::string run(const std::string& sql) {
    auto parsed = parse_sql(sql);
    EXPECT_TRUE(parsed && parsed->size() == 1) << sql;
    const Planner planner{PlannerCatalog(catalog)};
    auto plan = plan_statement(planner, parsed->front());
    if (!plan) return "plan error: " + plan.error().message();
    auto rs = execute_query(std::move(*plan), ctx, nullptr, WorkingTables{});
    if (!rs) return "error: " + rs.error().message();
    std::string out;
    for (const auto& row : rs->rows) {
      for (const SqlValue& v : row) out += debug_text(v) + " ";
      out += "\n";
    }
    return out;
  }
};

// Tables o (id 1) and i (id 2) with the given columns, each a name and a simple type: the outer
// and inner tables of the tests that fill them at random and run queries over both.
struct OuterInnerDb : SqlQueryDb {
  using Columns = std::vector<std::pair<std::string, ResolvedType::Kind>>;

  OuterInnerDb(const Columns& o_columns, const Columns& i_columns)
      : o(add_table(1, "o", metadata_of(o_columns))),
        i(add_table(2, "i", metadata_of(i_columns))) {}

  TableMetadata o;
  TableMetadata i;

 private:
  static std::vector<ColumnMetadata> metadata_of(const Columns& columns) {
    std::vector<ColumnMetadata> out;
    for (const auto& [name, kind] : columns) {
      out.push_back(column_metadata(name, ResolvedType::simple(kind)));
    }
    return out;
  }
};

}  // namespace morvel::sql::exec_testing
