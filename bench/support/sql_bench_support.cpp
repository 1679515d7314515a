/*
 * Runs SQL for the benchmarks against the engine's own store and against SQLite, and builds inputs
 * for benchmarks of the type checker. Statements are parsed, planned under a read guard on the
 * catalog and handed to the executor with a context that ties together a transaction, a catalog
 * overlay and an HNSW state map. BenchSqlStore keeps one such context across calls, while
 * run_committed and the prepared database make fresh ones. Most failures end in fail, which must
 * not return, because the code after it uses the checked value straight away.
 */
#include "bench/sql_bench_support.h"

#include <optional>
#include <stdexcept>

#include "core/columnar/segment_writer.h"
#include "core/lsm/store_open.h"
#include "embedded/database.h"
#include "embedded/database_state.h"
#include "parser/morvel_sql_parser.h"
#include "sql/ast/decode.h"
#include "sql/executor/mod/dispatch.h"
#include "sql/executor/query/sorted_rows.h"
#include "sql/executor/select/execute_select.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/planner.h"
#include "sql/planner/relation_metadata.h"
#include "sql/storage/columnar_segment_store.h"
#include "sql/storage/table_storage.h"

namespace morvel::sql::bench {

namespace {

KvStore open_disk_store(const std::string& dir) {
  auto opened = open_kv_store(StoreOpenOptions{StoreOpenOptions::Disk{dir, {}}});
  if (!opened) fail(opened.error().message());
  return std::move(*opened);
}

}  // namespace

struct BenchSqlStore::State {
  // The context is bound to this object's own transaction, overlay and HNSW map, so what one
  // statement records in them is there for the next.
  explicit State(KvStore opened)
      : store(std::move(opened)),
        txn(store.begin(TxnMode::ReadWrite)),
        context{*txn, overlay, hnsw, true} {}

  // Callers that need only the check ignore the returned reference: the context refers to the
  // optional's content, which must exist before anything runs through it.
  KvTransaction& open_txn() {
    if (!txn) fail("no open transaction");
    return *txn;
  }
  // `sql` parsed and planned against the catalog as the open transaction sees it.
  LogicalPlan plan(const std::string& sql) {
    // Exactly one statement is accepted; an empty text or two statements joined by a semicolon end
    // the run. Messages quote at most 120 characters of the SQL.
    auto statements = parse_sql(sql);
    if (!statements || statements->size() != 1) fail("parse " + sql.substr(0, 120));
    // The guard covers planning only and is released on return, before the caller executes the
    // plan or takes a guard of its own. The overlay is passed along so that changes recorded
    // there, but not yet in the catalog, are visible to the planner.
    auto guard = catalog.read();
    const Planner planner{PlannerCatalog(**guard, overlay)};
    auto p = plan_statement(planner, (*statements)[0]);
    if (!p) fail(sql.substr(0, 120) + ": " + p.error().message());
    return std::move(*p);
  }

  // Declaration order matters: members are initialized from top to bottom, so the store exists
  // before a transaction begins on it, and the transaction, overlay and map exist before the
  // context binds to them. Destruction runs the other way, ending the transaction before the store
  // goes.
  KvStore store;
  SharedSqlCatalog catalog = make_shared_sql_catalog();
  // Empty after commit(); the context refers to it only while it holds a transaction.
  std::optional<KvTransaction> txn;
  CatalogOverlay overlay;
  HnswStateMap hnsw;
  TransactionContext context;
};

BenchSqlStore::BenchSqlStore() : state_(std::make_unique<State>(KvStore::in_memory())) {}

BenchSqlStore::BenchSqlStore(const std::string& dir)
    : state_(std::make_unique<State>(open_disk_store(dir))) {}

BenchSqlStore::~BenchSqlStore() = default;

void BenchSqlStore::create(const std::string& sql) {
  auto statements = parse_sql(sql);
  if (!statements || statements->size() != 1) fail("parse " + sql);
  const auto* create = std::get_if<ast::CreateTable>(&(*statements)[0].kind.value);
  auto columns = column_metadata_from_defs(create->columns);
  if (!columns) fail(columns.error().message());
  // The table metadata comes straight from the parsed column definitions, without the planner.
  // That is why options in the statement have no effect here; execute handles those.
  TableMetadata table = relation_table_metadata(create->name, std::move(*columns));
  state_->open_txn();
  auto r = execute_plan_in_transaction(
      state_->catalog, LogicalPlan{LogicalPlan::CreateTable{std::move(table), false, {}}},
      state_->context);
  if (!r) fail(r.error().message());
}

void BenchSqlStore::execute(const std::string& sql) {
  LogicalPlan plan = state_->plan(sql);
  state_->open_txn();
  auto r = execute_plan_in_transaction(state_->catalog, std::move(plan), state_->context);
  if (!r) fail(sql.substr(0, 120) + ": " + r.error().message());
}

TableMetadata BenchSqlStore::table(const std::string& name) {
  // The lookup consults the overlay as well as the catalog. The result is returned as a copy
  // because the guard is released on return.
  auto guard = state_->catalog.read();
  const TableMetadata* found = CatalogOverlay::lookup_table(**guard, name, state_->overlay);
  if (!found) fail("no table " + name);
  return *found;
}

KvStore& BenchSqlStore::store() { return state_->store; }

KvTransaction& BenchSqlStore::txn() { return state_->open_txn(); }

void BenchSqlStore::insert(const std::string& name, int64_t n,
                           const std::function<std::vector<SqlValue>(int64_t)>& row) {
  const TableMetadata meta = table(name);
  KvTransaction& txn = state_->open_txn();
  TableStorage storage(txn, meta);
  for (int64_t i = 0; i < n; ++i) {
    // Row ids are drawn in the same transaction that writes the rows, so both become visible
    // together at commit. The row is built by the callback inside this loop, so its cost is part
    // of any timing around insert.
    auto id = TableStorage::next_row_id(txn, meta.table_id);
    if (!id) fail(id.error().message());
    const std::vector<SqlValue> values = row(i);
    if (!storage.insert(*id, values)) fail("insert");
  }
}

void BenchSqlStore::store_columnar(const std::string& name, columnar::ColumnarBatch&& batch,
                                   uint64_t row_group_size) {
  const TableMetadata meta = table(name);
  columnar::SegmentWriterOptions options;
  options.row_group_size = row_group_size;
  columnar::SegmentWriterV2 writer(options);
  writer.push_batch(std::move(batch));
  auto segment = std::move(writer).write();
  if (!segment) fail(segment.error().message());
  // The statistics are computed from the finished segment and so must be taken before the segment
  // is moved into the store call below.
  auto stats = row_group_stats_from_segment(*segment);
  if (!stats) fail(stats.error().message());
  auto stored = store_columnar_segment(state_->open_txn(), meta.table_id, std::move(*segment),
                                       std::move(*stats), false);
  if (!stored) fail(stored.error().message());
}

void BenchSqlStore::commit_and_begin(TxnMode mode) {
  // The new transaction is assigned into the optional's existing value, which stays at the same
  // address, so the context remains bound to it. The overlay and HNSW map carry over unchanged.
  if (auto r = state_->open_txn().commit(); !r) fail("commit: " + r.error().message());
  *state_->txn = state_->store.begin(mode);
}

void BenchSqlStore::commit() {
  if (auto r = state_->open_txn().commit(); !r) fail("commit: " + r.error().message());
  // Only the transaction goes away. The overlay stays, and later planning still reads it.
  state_->txn.reset();
}

void BenchSqlStore::begin(TxnMode mode) {
  if (state_->txn) fail("a transaction is open");
  // The optional stores its value inside itself, so the new transaction takes the place the
  // context was bound to in the constructor. Beginning over an open transaction is refused rather
  // than dropping its writes.
  state_->txn.emplace(state_->store.begin(mode));
}

int64_t BenchSqlStore::run_committed(const std::vector<std::string>& statements) {
  KvTransaction txn = state_->store.begin(TxnMode::ReadWrite);
  // These locals replace the object's own overlay and map for the whole call. Planning below
  // therefore sees the catalog plus what this call has recorded, and not state_->overlay.
  CatalogOverlay overlay;
  HnswStateMap hnsw;
  TransactionContext context{txn, overlay, hnsw, true};
  int64_t last = -1;
  for (const std::string& sql : statements) {
    auto parsed = parse_sql(sql);
    if (!parsed || parsed->size() != 1) fail("parse: " + sql.substr(0, 80));
    // The lambda limits the read guard to planning, so it is gone before execution and before the
    // write guard is requested at the end.
    Result<LogicalPlan, PlannerError> plan = [&] {
      auto guard = state_->catalog.read();
      const Planner planner{PlannerCatalog(**guard, overlay)};
      return plan_statement(planner, (*parsed)[0]);
    }();
    if (!plan) fail("plan: " + plan.error().message());
    auto result = execute_plan_in_transaction(state_->catalog, std::move(*plan), context);
    if (!result) fail("run: " + result.error().message());
    if (const auto* q = result->as<ExecutionResult::Query>()) {
      // A query in the list must return at least one row with one column, since at() throws
      // otherwise. A statement that yields no BIGINT leaves `last` as it was.
      const SqlValue& v = q->result.rows.at(0).at(0);
      if (const auto* n = v.get_if<SqlValueKind::BigInt>()) last = *n;
    }
  }
  // The overlay reaches the shared catalog only after the store has committed, so a failed commit
  // cannot leave the catalog describing tables that were not stored.
  if (!txn.commit()) fail("commit");
  auto guard = state_->catalog.write();
  if (!guard) fail("catalog lock");
  apply_catalog_overlay(**guard, std::move(overlay));
  return last;
}

size_t BenchSqlStore::query(const std::string& sql) { return query(sql, SortOptions{}); }

size_t BenchSqlStore::query(const std::string& sql, const SortOptions& sort) {
  LogicalPlan plan = state_->plan(sql);
  // This second guard is held until the row count is taken, because the query context refers to
  // the catalog throughout execution.
  auto guard = state_->catalog.read();
  const QueryContext ctx{state_->context, **guard, sort};
  auto result = execute_select(std::move(plan), ctx);
  // An execution error is thrown rather than ending the process, so a caller can report it and go
  // on with its next query. Parse and plan errors still go through fail.
  if (!result) throw std::runtime_error(result.error().message());
  const auto* q = result->as<ExecutionResult::Query>();
  if (!q) fail("not a query: " + sql);
  return q->result.rows.size();
}

ResultSet BenchSqlStore::query_result(const std::string& sql) {
  LogicalPlan plan = state_->plan(sql);
  state_->open_txn();
  auto guard = state_->catalog.read();
  const QueryContext ctx{state_->context, **guard};
  auto result = execute_select(std::move(plan), ctx);
  if (!result) fail(sql.substr(0, 120) + ": " + result.error().message());
  auto* q = result->as<ExecutionResult::Query>();
  if (!q) fail("not a query: " + sql.substr(0, 120));
  // The rows are moved out of the execution result, which is discarded here, so a large result is
  // not copied.
  return std::move(q->result);
}

size_t BenchSqlStore::query_in_new_transaction(const std::string& sql, bool owned) {
  const auto run = [&](KvTransaction& txn) {
    // A new context is needed because the stored one is bound to the object's own transaction. The
    // overlay and HNSW map are shared, so tables recorded there are found. Planning takes place
    // inside this function and counts towards the time of each call.
    TransactionContext context{txn, state_->overlay, state_->hnsw, true};
    LogicalPlan plan = state_->plan(sql);
    auto guard = state_->catalog.read();
    const QueryContext ctx{context, **guard};
    auto result = execute_select(std::move(plan), ctx);
    if (!result) fail(sql + ": " + result.error().message());
    return result->as<ExecutionResult::Query>()->result.rows.size();
  };
  if (owned) {
    auto txn = state_->store.begin_owned_transaction(TxnMode::ReadWrite);
    if (!txn) fail(txn.error().message());
    // The borrowed handle lets the owned transaction fit the same context type. Ownership stays
    // with `txn`, which must outlive the handle and is the one rolled back.
    KvTransaction borrowed = KvTransaction::borrow_owned(**txn);
    const size_t n = run(borrowed);
    if (!(*txn)->rollback()) fail("rollback");
    return n;
  }
  KvTransaction txn = state_->store.begin(TxnMode::ReadWrite);
  const size_t n = run(txn);
  if (!txn.commit()) fail("commit");
  return n;
}

struct BenchPreparedDatabase::State {
  // The statement planned against the committed catalog.
  LogicalPlan plan(const std::string& text) {
    auto statements = parse_sql(text);
    if (!statements || statements->size() != 1) fail("ours: parse " + text);
    auto guard = db->state().catalog.read();
    if (!guard) fail("ours: catalog lock");
    // An empty overlay limits the planner to what the database's catalog already holds.
    const CatalogOverlay empty;
    const Planner planner{PlannerCatalog(**guard, empty)};
    auto planned = plan_statement(planner, (*statements)[0]);
    if (!planned) fail("ours: plan " + planned.error().message());
    return std::move(*planned);
  }

  // Runs `count` statements in transactions of `per_transaction`; `make(i)` gives the i-th plan.
  template <class Make>
  void run_in_transactions(long count, long per_transaction, const Make& make) {
    // With a count of 10 and 4 per transaction, the bases are 0, 4 and 8, and the transactions run
    // 4, 4 and 2 statements. A count of 0 opens none. `per_transaction` must be positive, or the
    // base never reaches the count.
    for (long base = 0; base < count; base += per_transaction) {
      auto owned = db->state().store.begin_owned_transaction(TxnMode::ReadWrite);
      if (!owned) fail("ours: begin");
      KvTransaction txn = KvTransaction::borrow_owned(**owned);
      // Overlay and map last for one transaction, and the overlay is not applied to the catalog
      // after the commit, so this path suits statements that leave the schema alone.
      CatalogOverlay overlay;
      HnswStateMap hnsw;
      TransactionContext context{txn, overlay, hnsw, true};
      for (long i = base; i < count && i < base + per_transaction; ++i) {
        // The executor consumes the plan, so `make` has to supply a new one for each index.
        auto r = execute_plan_in_transaction(db->state().catalog, make(i), context);
        if (!r) fail("ours: " + r.error().message());
      }
      if (auto done = (*owned)->commit(); !done) fail("ours: commit");
    }
  }

  std::shared_ptr<embedded::EmbeddedDatabase> db;
  std::optional<LogicalPlan> insert;
};

namespace {

std::shared_ptr<embedded::EmbeddedDatabase> open_database(const std::string& dir) {
  auto db = dir.empty() ? embedded::EmbeddedDatabase::open_in_memory()
                        : embedded::EmbeddedDatabase::open(dir);
  if (!db) fail(db.error().message());
  return std::move(*db);
}

// The literal at `column` of a single-row INSERT plan's VALUES.
std::string& literal_text(LogicalPlan& plan, size_t column) {
  // The returned reference points into `plan`: assigning to it changes the statement that will
  // run, and it is valid only while that plan lives. The plan must be an INSERT with more than
  // `column` values in its first row.
  auto* insert = plan.as<LogicalPlan::Insert>();
  TypedExpr* expr = &insert->values[0][column];
  // The planner may wrap the literal in a cast to the column's type.
  while (auto* cast = expr->as<TypedExprKind::Cast>()) expr = cast->expr.get();
  auto* literal = expr->as<TypedExprKind::Literal>();
  if (!literal) fail("ours: the prepared INSERT holds no literal");
  return literal->literal.text;
}

}  // namespace

BenchPreparedDatabase::BenchPreparedDatabase(const std::string& dir)
    : state_(std::make_unique<State>(State{open_database(dir), std::nullopt})) {}

BenchPreparedDatabase::~BenchPreparedDatabase() = default;

void BenchPreparedDatabase::sql(const std::string& text) {
  if (auto r = state_->db->execute_sql(text); !r) fail("ours: " + r.error().message());
}

void BenchPreparedDatabase::prepare_insert(const std::string& text) {
  state_->insert = state_->plan(text);
}

void BenchPreparedDatabase::insert_rows(
    long count, long per_transaction,
    const std::function<void(long, std::string&, std::string&)>& bind) {
  if (!state_->insert) fail("ours: no INSERT prepared");
  const LogicalPlan& insert = *state_->insert;
  state_->run_in_transactions(count, per_transaction, [&](long i) {
    // Each row works on its own copy, since execution consumes a plan and the template must serve
    // the next row. `bind` writes the first two literals in place, so no parsing or planning is
    // repeated.
    LogicalPlan p = insert;
    bind(i, literal_text(p, 0), literal_text(p, 1));
    return p;
  });
}

void BenchPreparedDatabase::one_statement(const std::string& text) {
  const LogicalPlan p = state_->plan(text);
  // A count of 1 gives a single transaction holding a single run. Parsing and planning finish
  // before it begins.
  state_->run_in_transactions(1, 1, [&](long) { return LogicalPlan(p); });
}

size_t sqlite_query(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  check(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), db, "prepare");
  size_t rows = 0;
  // Being volatile, the sink forces each value read to be used, so the compiler cannot drop the
  // column reads.
  volatile int64_t sink = 0;
  const int columns = sqlite3_column_count(stmt);
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    // Rows arrive here with SQLITE_ROW, which `check` has to let through; other codes are errors.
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
          // Text adds its byte length and first byte: "ab" adds 2 + 97. An empty string adds 0, as
          // SQLite ends the text with a zero byte. NULLs and blobs take the default branch.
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
    // The parser owns its buffer, so the bytes are copied before it is freed, and decoding reads
    // the copy. That copy is moved into `replies` only once decoding is done.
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
  // The pointers refer into `st`, which must stay alive and unmodified while they are used. Select
  // items that are not plain expressions are skipped, and the WHERE condition comes last: SELECT
  // a, b FROM t WHERE c gives a, b, c.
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
  // Only the name and the columns' names and types are filled in; the other fields keep their
  // defaults, and nothing is registered in a catalog.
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
