// Query execution as case tables: each file under sql/tests/executor/cases/ creates tables,
// stores rows and runs queries through the in-transaction dispatcher, one transaction per file.
//
// File format, one directive per line (blank lines and lines starting with # are skipped):
//   sql STATEMENT            runs a statement that must succeed (CREATE TABLE, ...)
//   insert TABLE VALUES ...  evaluates the VALUES rows and stores them with new row ids
//   query STATEMENT          runs a query; the lines after it are its expectation:
//   error TEXT               the error's display text, or
//   columns NAME:TYPE, ...   the result's columns, followed by one line per row:
//   row V | V | ...          values: NULL, 1 (Integer), 'x' (Text), true/false, else the
//                            value's diagnostic text (BigInt(1), Double(1.5), ...)
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/debug_writer.h"
#include "sql/executor/mod/dispatch.h"
#include "sql/executor/query/aggregate/parallel_aggregate.h"
#include "sql/executor/sql_error.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/planner.h"
#include "sql/planner/relation_metadata.h"
#include "sql/storage/table_storage.h"
#include "sql/tests/executor/sql_session.h"
#include "sql/typed/typed_expr_text.h"
#include "sql/values/sql_value_text.h"

namespace morvel::sql {
namespace {

// One file's store, committed catalog and open transaction.
class ExecCaseRun : public exec_testing::SqlSession {
 public:
  ExecCaseRun() : SqlSession(Txn::Plain) {}

  Result<ExecutionResult, std::string> run(const std::string& sql) {
    auto statements = parse_sql(sql);
    if (!statements) {
      return unexpected(SqlError::from_parser_error(std::move(statements).error()).to_string());
    }
    if (statements->size() != 1) return unexpected(std::string("expected one statement"));
    Result<LogicalPlan, std::string> planned = plan((*statements)[0]);
    if (!planned) {
      // Until CREATE TABLE is planned, its plan is made from the column definitions.
      const auto* create = std::get_if<ast::CreateTable>(&(*statements)[0].kind.value);
      if (!create) return unexpected(planned.error());
      auto columns = column_metadata_from_defs(create->columns);
      if (!columns) return unexpected(columns.error().message());
      TableMetadata table = relation_table_metadata(create->name, std::move(*columns));
      planned = LogicalPlan{LogicalPlan::CreateTable{std::move(table), false, {}}};
    }
    return execute(std::move(*planned));
  }

  // Stores the rows of `values_sql` (a VALUES query) in `table`.
  std::string insert(const std::string& table, const std::string& values_sql) {
    auto result = run(values_sql);
    if (!result) return result.error();
    const auto* q = result->as<ExecutionResult::Query>();
    if (!q) return "not a query";
    if (!has_table(table)) return "no table " + table;
    const TableMetadata meta = this->table(table);
    TableStorage storage(txn(), meta);
    for (const auto& row : q->result.rows) {
      auto id = TableStorage::next_row_id(txn(), meta.table_id);
      if (!id) return id.error().message();
      auto put = storage.insert(*id, row);
      if (!put) return put.error().message();
    }
    return "";
  }
};

std::string exec_case_outcome(ExecCaseRun& run, const std::string& sql) {
  auto result = run.run(sql);
  if (!result) return "error " + result.error();
  const auto* q = result->as<ExecutionResult::Query>();
  if (!q) return "not a query";
  std::string out = "columns ";
  for (size_t i = 0; i < q->result.columns.size(); ++i) {
    if (i) out += ", ";
    out +=
        q->result.columns[i].name + ":" + resolved_type_debug_text(q->result.columns[i].data_type);
  }
  for (const auto& row : q->result.rows) {
    out += "\nrow ";
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += " | ";
      if (row[i].kind() == SqlValueKind::Boolean) {
        out += row[i].get<SqlValueKind::Boolean>() ? "true" : "false";
      } else {
        out += exec_testing::cell_text(row[i]);
      }
    }
  }
  return out;
}

void run_exec_case_file(const std::string& name) {
  const char* root = std::getenv("MORVEL_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "run with MORVEL_SOURCE_DIR set";
  const auto path = std::filesystem::path(root) / "sql/tests/executor/cases" / name;
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::vector<std::pair<size_t, std::string>> lines;
  std::string text;
  for (size_t number = 1; std::getline(in, text); ++number) {
    if (!text.empty() && text[0] != '#') lines.emplace_back(number, text);
  }
  ExecCaseRun run;
  size_t cases = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i].second;
    const std::string where = name + ":" + std::to_string(lines[i].first);
    if (l.starts_with("sql ")) {
      auto r = run.run(l.substr(4));
      EXPECT_TRUE(r.has_value()) << where << ": " << (r ? "" : r.error());
    } else if (l.starts_with("insert ")) {
      const std::string rest = l.substr(7);
      const size_t space = rest.find(' ');
      EXPECT_EQ(run.insert(rest.substr(0, space), rest.substr(space + 1)), "") << where;
    } else if (l.starts_with("query ")) {
      std::string expected;
      while (i + 1 < lines.size() && (lines[i + 1].second.starts_with("error ") ||
                                      lines[i + 1].second.starts_with("columns ") ||
                                      lines[i + 1].second.starts_with("row "))) {
        if (!expected.empty()) expected += "\n";
        expected += lines[++i].second;
      }
      EXPECT_FALSE(expected.empty()) << where << ": no expectation";
      EXPECT_EQ(exec_case_outcome(run, l.substr(6)), expected) << where << ": " << l;
      ++cases;
    } else {
      ADD_FAILURE() << where << ": unknown directive: " << l;
    }
  }
  EXPECT_GT(cases, 0u) << name;
}

TEST(QueryExecCases, scans_filters_and_projections) { run_exec_case_file("select.test"); }
TEST(QueryExecCases, limits_offsets_and_ties) { run_exec_case_file("limits.test"); }
TEST(QueryExecCases, set_operations) { run_exec_case_file("set_operations.test"); }
TEST(QueryExecCases, order_distinct_on_and_ties) { run_exec_case_file("order.test"); }
TEST(QueryExecCases, joins) { run_exec_case_file("joins.test"); }
TEST(QueryExecCases, grouping_and_aggregates) {
  run_exec_case_file("aggregate.test");
  // Again with the parallel path, which only runs where asked for.
  override_aggregate_worker_count(4);
  run_exec_case_file("aggregate.test");
  override_aggregate_worker_count(std::nullopt);
}
TEST(QueryExecCases, subqueries) { run_exec_case_file("subqueries.test"); }
TEST(QueryExecCases, recursive_ctes) { run_exec_case_file("recursive_cte.test"); }
TEST(QueryExecCases, lateral_joins) { run_exec_case_file("lateral.test"); }
TEST(QueryExecCases, window_functions) { run_exec_case_file("windows.test"); }
TEST(QueryExecCases, ordered_set_aggregates) { run_exec_case_file("ordered_set.test"); }
TEST(QueryExecCases, nearest_neighbours) { run_exec_case_file("knn.test"); }
TEST(QueryExecCases, table_functions) { run_exec_case_file("table_functions.test"); }
TEST(QueryExecCases, full_text_search) { run_exec_case_file("fts_search.test"); }

}  // namespace
}  // namespace morvel::sql
