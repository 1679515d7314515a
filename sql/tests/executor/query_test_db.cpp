// The operator tests' database, compiled once for every test that plans and runs queries on it.
#include "sql/tests/executor/query_test_db.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace morvel::sql::exec_testing {

// The store is declared first, so it already holds the given one when the initializers of the
// transaction and its context run, which refer to it and to each other.
QueryTestDb::QueryTestDb(KvStore kv) : store(std::move(kv)) {}

QueryTestDb::~QueryTestDb() = default;

TableMetadata QueryTestDb::add_table(uint32_t table_id, std::string name,
                                     std::vector<ColumnMetadata> columns) {
  TableMetadata table;
  table.table_id = table_id;
  table.name = std::move(name);
  table.columns = std::move(columns);
  // A failure is reported without ending the test, since this function has to return the table.
  EXPECT_TRUE(catalog.add_table(table));
  return table;
}

void SqlQueryDb::insert(const TableMetadata& table, std::vector<SqlValue> row) {
  TableStorage storage(txn, table);
  // One counter serves all tables, so a second table's ids continue after the first's.
  EXPECT_TRUE(storage.insert(next_id++, std::move(row)));
}

std::string SqlQueryDb::run(const std::string& sql) {
  auto parsed = parse_sql(sql);
  EXPECT_TRUE(parsed && parsed->size() == 1) << sql;
  const Planner planner{PlannerCatalog(catalog)};
  auto plan = plan_statement(planner, parsed->front());
  // The prefix tells a planning failure from one while running.
  if (!plan) return "plan error: " + plan.error().message();
  auto rs = execute_query(std::move(*plan), ctx, nullptr, WorkingTables{});
  if (!rs) return "error: " + rs.error().message();
  std::string out;
  for (const auto& row : rs->rows) {
    // Each value is followed by a space, the last one too; a result without rows is the empty
    // string.
    for (const SqlValue& v : row) out += debug_text(v) + " ";
    out += "\n";
  }
  return out;
}

namespace {

std::vector<ColumnMetadata> metadata_of(const OuterInnerDb::Columns& columns) {
  std::vector<ColumnMetadata> out;
  for (const auto& [name, kind] : columns) {
    out.push_back(column_metadata(name, ResolvedType::simple(kind)));
  }
  return out;
}

}  // namespace

// The base is built before o and i, so the catalog is ready for both.
OuterInnerDb::OuterInnerDb(const Columns& o_columns, const Columns& i_columns)
    : o(add_table(1, "o", metadata_of(o_columns))), i(add_table(2, "i", metadata_of(i_columns))) {}

}  // namespace morvel::sql::exec_testing
