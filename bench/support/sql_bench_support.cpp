#include "bench/sql_bench_support.h"

#include <optional>
#include <stdexcept>

#include "parser/morvel_sql_parser.h"
#include "sql/ast/decode.h"
#include "sql/executor/mod/dispatch.h"
#include "sql/executor/query/sorted_rows.h"
#include "sql/executor/select/execute_select.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/planner.h"
#include "sql/planner/relation_metadata.h"
#include "sql/storage/table_storage.h"

namespace morvel::sql::bench {

struct BenchSqlStore::State {
  State() : txn(store.begin(TxnMode::ReadWrite)), context{txn, overlay, hnsw, true} {}

  KvStore store = KvStore::in_memory();
  SharedSqlCatalog catalog = make_shared_sql_catalog();
  KvTransaction txn;
  CatalogOverlay overlay;
  HnswStateMap hnsw;
  TransactionContext context;
};

BenchSqlStore::BenchSqlStore() : state_(std::make_unique<State>()) {}

BenchSqlStore::~BenchSqlStore() = default;

void BenchSqlStore::create(const std::string& sql) {
  auto statements = parse_sql(sql);
  if (!statements || statements->size() != 1) fail("parse " + sql);
  const auto* create = std::get_if<ast::CreateTable>(&(*statements)[0].kind.value);
  auto columns = column_metadata_from_defs(create->columns);
  if (!columns) fail(columns.error().message());
  TableMetadata table = relation_table_metadata(create->name, std::move(*columns));
  auto r = execute_plan_in_transaction(
      state_->catalog, LogicalPlan{LogicalPlan::CreateTable{std::move(table), false, {}}},
      state_->context);
  if (!r) fail(r.error().message());
}

void BenchSqlStore::insert(const std::string& name, int64_t n,
                           const std::function<std::vector<SqlValue>(int64_t)>& row) {
  std::optional<TableMetadata> meta;
  {
    auto guard = state_->catalog.read();
    const TableMetadata* found = CatalogOverlay::lookup_table(**guard, name, state_->overlay);
    if (found) meta = *found;
  }
  if (!meta) fail("no table " + name);
  TableStorage storage(state_->txn, *meta);
  for (int64_t i = 0; i < n; ++i) {
    auto id = TableStorage::next_row_id(state_->txn, meta->table_id);
    if (!id) fail(id.error().message());
    const std::vector<SqlValue> values = row(i);
    if (!storage.insert(*id, values)) fail("insert");
  }
}

void BenchSqlStore::commit_and_begin(TxnMode mode) {
  if (auto r = state_->txn.commit(); !r) fail("commit: " + r.error().message());
  state_->txn = state_->store.begin(mode);
}

size_t BenchSqlStore::query(const std::string& sql) { return query(sql, SortOptions{}); }

size_t BenchSqlStore::query(const std::string& sql, const SortOptions& sort) {
  auto statements = parse_sql(sql);
  if (!statements || statements->size() != 1) fail("parse " + sql);
  auto guard = state_->catalog.read();
  const Planner planner{PlannerCatalog(**guard, state_->overlay)};
  auto plan = plan_statement(planner, (*statements)[0]);
  if (!plan) fail(plan.error().message());
  const QueryContext ctx{state_->context, **guard, sort};
  auto result = execute_select(std::move(*plan), ctx);
  if (!result) throw std::runtime_error(result.error().message());
  const auto* q = result->as<ExecutionResult::Query>();
  if (!q) fail("not a query: " + sql);
  return q->result.rows.size();
}

size_t sqlite_query(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), db, "prepare");
  size_t rows = 0;
  volatile int64_t sink = 0;
  const int columns = sqlite3_column_count(stmt);
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    check(rc, db, "step");
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER:
          sink = sink + sqlite3_column_int64(stmt, c);
          break;
        case SQLITE_FLOAT:
          sink = sink + static_cast<int64_t>(sqlite3_column_double(stmt, c));
          break;
        case SQLITE_TEXT:
          sink = sink + sqlite3_column_bytes(stmt, c) + sqlite3_column_text(stmt, c)[0];
          break;
        default:
          break;
      }
    }
    ++rows;
  }
  sqlite3_finalize(stmt);
  return rows;
}

std::vector<ast::Statement> parse_and_decode(const std::vector<std::string>& sqls,
                                             std::vector<Bytes>* replies) {
  std::vector<ast::Statement> trees;
  for (const auto& sql : sqls) {
    ParserResult r = morvel_parse_sql(sql.data(), static_cast<int32_t>(sql.size()));
    if ((r.is_error & 1) || r.data == nullptr) fail("parse failed: " + sql);
    Bytes reply(r.data, r.data + r.data_len);
    morvel_free_buffer(r.data);
    auto decoded = ast::decode_reply(reply);
    if (!decoded || decoded->size() != 1) fail("decode failed: " + sql);
    trees.push_back(std::move((*decoded)[0]));
    if (replies != nullptr) replies->push_back(std::move(reply));
  }
  return trees;
}

std::vector<const ast::Expr*> select_expressions_of(const ast::Statement& st) {
  std::vector<const ast::Expr*> out;
  const auto* select = std::get_if<ast::Select>(&st.kind.value);
  if (select == nullptr) return out;
  for (const auto& item : select->projection) {
    if (const auto* e = std::get_if<ast::SelectItem::Expr>(&item.value)) out.push_back(&e->expr);
  }
  if (select->selection) out.push_back(&*select->selection);
  return out;
}

std::shared_ptr<TableMetadata> bench_table(
    std::string name, std::vector<std::pair<std::string, ResolvedType>> columns) {
  auto table = std::make_shared<TableMetadata>();
  table->name = std::move(name);
  for (auto& [column_name, type] : columns) {
    ColumnMetadata c;
    c.name = std::move(column_name);
    c.data_type = std::move(type);
    table->columns.push_back(std::move(c));
  }
  return table;
}

}  // namespace morvel::sql::bench
