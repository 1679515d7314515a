/*
 * Drives execute_plan_in_transaction with parsed and hand-built plans and checks what it does
 * around the handlers: refusing writes in read-only transactions, pinning the statement's time,
 * undoing a failed statement, flushing HNSW state and running statements one at a time. Each
 * fixture has its own dispatch table, in which a test swaps the handler of one plan kind and
 * leaves the others standard. Those handlers capture nothing, so they pass what they saw to the
 * test through static variables. The plan's contents matter only where the standard handler runs.
 */
#include "sql/executor/mod/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/calendar.h"
#include "common/clock.h"
#include "sql/catalog/catalog_keys.h"
#include "sql/executor/ddl/sequences.h"
#include "sql/executor/mod/sequence_call.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/planner.h"
#include "sql/tests/planner/plan_builders.h"

namespace morvel::sql {
namespace {

using namespace plan_testing;
using Kind = LogicalPlan::Kind;

// A committed catalog and one transaction with its overlay and HNSW map. `owned` runs the
// statements in an owned transaction (as an explicit transaction does), otherwise in a plain one
// (as an autocommit batch does).
struct DispatchFixture {
  // The order of the members matters, since they are initialized in it: the transaction comes from
  // the store or borrows from the owned one, and the context is built from the transaction, the
  // overlay and the map. The context works on these very members, which is why tests can look at
  // them after a statement.
  KvStore store = KvStore::in_memory();
  SharedSqlCatalog catalog = make_shared_sql_catalog();
  // Null for a plain transaction. Declared before the transaction that borrows from it, so that it
  // is destroyed after it.
  std::unique_ptr<OwnedTransaction> owned;
  KvTransaction txn;
  CatalogOverlay overlay;
  HnswStateMap hnsw;
  TransactionContext context;
  // The fixture's own copy, so replacing a handler in it does not reach other tests.
  DispatchTable table = DispatchTable::standard();

  explicit DispatchFixture(bool use_owned = true, TxnMode mode = TxnMode::ReadWrite)
      : owned(use_owned ? std::move(*store.begin_owned_transaction(mode)) : nullptr),
        txn(use_owned ? KvTransaction::borrow_owned(*owned) : store.begin(mode)),
        context{txn, overlay, hnsw, mode == TxnMode::ReadWrite} {}

  Result<ExecutionResult, ExecutorError> run(LogicalPlan plan) {
    return execute_plan_in_transaction(catalog, std::move(plan), context, table);
  }
  // "ok", the error text, or the one value of a one-row result as text.
  std::string run_text(LogicalPlan plan) {
    auto r = run(std::move(plan));
    if (!r) return r.error().message();
    if (const auto* q = r->as<ExecutionResult::Query>()) {
      // A query must give at least one row with one column; on an empty result the bounds-checked
      // access throws and the test fails. EXPLAIN output also arrives here, as one text value.
      const SqlValue& v = q->result.rows.at(0).at(0);
      if (const auto* n = v.get_if<SqlValueKind::BigInt>()) return std::to_string(*n);
      if (const auto* t = v.get_if<SqlValueKind::Text>()) return *t;
      return "value";
    }
    if (const auto* c = r->as<ExecutionResult::RowsAffected>()) return std::to_string(c->count);
    return "ok";
  }
};

// Plans against an empty catalog, which is enough for sequence statements and a SELECT without
// tables. Plans that name a table are built by hand instead.
LogicalPlan sql_plan(const std::string& sql) {
  auto parsed = parse_sql(sql);
  EXPECT_TRUE(parsed && parsed->size() == 1) << sql;
  const SqlCatalog empty;
  const Planner planner{PlannerCatalog(empty)};
  auto plan = plan_statement(planner, parsed->front());
  EXPECT_TRUE(plan) << sql << ": " << plan.error().message();
  return std::move(*plan);
}

LogicalPlan explain_of(LogicalPlan inner, bool analyze) {
  return {LogicalPlan::Explain{analyze, ast::ExplainFormat::Text, box(std::move(inner))}};
}

// One function call over the "__literal__" table, with the sequence name as a text literal. The
// function name keeps the case given, because without an alias it becomes the name of the result
// column.
LogicalPlan sequence_call_plan(std::string function, std::string sequence,
                               std::optional<std::string> alias = std::nullopt) {
  return scan_of("__literal__", {item(call(std::move(function), {text_lit(std::move(sequence))}),
                                      std::move(alias))});
}

ColumnMetadata int_column(std::string name) {
  ColumnMetadata c;
  c.name = std::move(name);
  c.data_type = ResolvedType::integer();
  return c;
}

// Has a primary key on id, so each table created from it takes an index id as well as a table id.
// With serial_id the id column also asks for a sequence named after the table, such as "b_id_seq"
// for b.
LogicalPlan create_table_plan(std::string name, bool serial_id = false) {
  TableMetadata t;
  t.name = name;
  t.columns.push_back(int_column("id"));
  t.columns.push_back(int_column("v"));
  t.primary_key = std::vector<std::string>{"id"};
  if (serial_id) t.columns[0].generated_sequence = name + "_id_seq";
  return {LogicalPlan::CreateTable{std::move(t), false, {}}};
}

// Names a table t that no test using this plan creates; with the standard handler the statement
// therefore ends in "table not found: t".
LogicalPlan insert_plan() { return {LogicalPlan::Insert{"t", {}, {}, {}, {}}}; }
LogicalPlan delete_plan() { return {LogicalPlan::Delete{"t", {}, {}, {}}}; }

// Turns a storage error into an executor error, so that handlers can return it through
// MORVEL_TRY_VOID.
Result<void, ExecutorError> kv_ok(CoreResult<void> r) {
  if (!r) return unexpected(ExecutorError(StorageError(std::move(r).error())));
  return {};
}

// Handlers the tests put into their own table.
Result<ExecutionResult, ExecutorError> delete_three_rows(StatementRun& run, LogicalPlan&) {
  // These keys hold nothing in the test that uses this. The count returned is fixed at 3 and does
  // not depend on what was there.
  for (uint8_t i = 0; i < 3; ++i) {
    MORVEL_TRY_VOID(kv_ok(run.context.txn.delete_key(Bytes{0x01, i})));
  }
  return ExecutionResult::RowsAffected{3};
}

// Changes both the transaction and the overlay before failing, so a rollback that forgot either
// one would be noticed.
Result<ExecutionResult, ExecutorError> write_then_fail(StatementRun& run, LogicalPlan&) {
  MORVEL_TRY_VOID(kv_ok(run.context.txn.put(to_bytes("half"), {1})));
  run.context.overlay.dropped_catalogs.insert("half");
  return unexpected(ExecutorError::InvalidOperation{"test", "failed after writing"});
}

TEST(Dispatch, read_only_transaction_refuses_writes_only) {
  DispatchFixture f(true, TxnMode::ReadOnly);
  // Table t does not exist, yet the refusal is the error: the check comes before the handler. In a
  // writable transaction the same plan gives "table not found: t".
  EXPECT_EQ(f.run_text(insert_plan()), "read-only transaction: cannot execute INSERT");
  EXPECT_EQ(
      f.run_text(LogicalPlan{LogicalPlan::Copy{"t", "out.csv", ast::CopyDirection::To, {}, {}}}),
      "read-only transaction: cannot execute COPY");
  EXPECT_EQ(f.run_text(LogicalPlan{LogicalPlan::Pragma{"cache_size", std::nullopt}}),
            "read-only transaction: cannot execute PRAGMA");
  EXPECT_EQ(f.run_text(create_table_plan("t")),
            "read-only transaction: cannot execute CREATE TABLE");
  EXPECT_EQ(f.run_text(sql_plan("CREATE SEQUENCE s")),
            "read-only transaction: cannot execute CREATE SEQUENCE");
  // Queries pass the check and reach the operator tree.
  EXPECT_EQ(f.run_text(scan("t")), "table not found: t");
  // A plain EXPLAIN of a write succeeds; under ANALYZE the write is refused.
  EXPECT_TRUE(f.run_text(explain_of(insert_plan(), false)).starts_with("Insert"));
  // ANALYZE runs the inner statement, so the inner statement is checked as if it stood alone.
  EXPECT_EQ(f.run_text(explain_of(insert_plan(), true)),
            "read-only transaction: cannot execute INSERT");
  // Refused statements must release the pinned time as well, or the next one on this thread would
  // see an old time.
  EXPECT_FALSE(statement_time_pinned());
}

TEST(Dispatch, statement_kind_names) {
  const std::pair<Kind, const char*> cases[] = {
      {Kind::Explain, "EXPLAIN"},
      {Kind::Pragma, "PRAGMA"},
      {Kind::Scan, "SELECT"},
      {Kind::Limit, "SELECT"},
      {Kind::RecursiveReference, "SELECT"},
      {Kind::InsertSelect, "INSERT"},
      {Kind::Merge, "MERGE"},
      {Kind::DropSequence, "DROP SEQUENCE"},
      {Kind::CreateView, "CREATE VIEW"},
      {Kind::AlterTable, "ALTER TABLE"},
      {Kind::Truncate, "TRUNCATE"},
      {Kind::DropIndex, "DROP INDEX"},
  };
  // The names group plan kinds: every operator of a query tree is a SELECT, and INSERT with a
  // SELECT source is still an INSERT.
  for (const auto& [kind, name] : cases) EXPECT_EQ(statement_kind_name(kind), name);
  size_t queries = 0;
  // Adds up the flags, counting the kinds marked as queries. A new query operator changes this
  // number, and the expectation below must follow it.
  for (const DispatchRow& row : DispatchTable::standard().rows) queries += row.query;
  EXPECT_EQ(queries, 15u);
}

TEST(Dispatch, pragma_and_unbuilt_kinds) {
  DispatchFixture f;
  const LogicalPlan pragma{LogicalPlan::Pragma{"io_stats", std::nullopt}};
  EXPECT_EQ(f.run_text(pragma),
            "unsupported operation: PRAGMA is not available inside an external transaction");
  EXPECT_TRUE(f.run_text(explain_of(pragma, false)).starts_with("Pragma"));
  EXPECT_EQ(f.run_text(explain_of(pragma, true)),
            "unsupported operation: PRAGMA is not available inside an external transaction");
  // INSERT and DELETE have handlers: the missing table is their error, not the kind.
  EXPECT_EQ(f.run_text(insert_plan()), "table not found: t");
  EXPECT_EQ(f.run_text(delete_plan()), "table not found: t");
}

TEST(Dispatch, sequences_and_their_fast_path) {
  DispatchFixture f;
  ASSERT_EQ(f.run_text(sql_plan("CREATE SEQUENCE s")), "ok");
  // The sequence exists, but currval needs an earlier nextval and does not fall back to the start
  // value.
  EXPECT_EQ(f.run_text(sequence_call_plan("currval", "s")),
            "invalid operation: currval - nextval has not been called for sequence: s");
  EXPECT_EQ(f.run_text(sequence_call_plan("nextval", "s")), "1");
  // Function names match in any case, and the three spellings draw from the same sequence: 1, 2
  // and then 3.
  EXPECT_EQ(f.run_text(sequence_call_plan("NEXTVAL", "s")), "2");
  auto third = f.run(sequence_call_plan("NextVal", "s"));
  ASSERT_TRUE(third);
  const ResultSet& set = third->as<ExecutionResult::Query>()->result;
  // The heading keeps the spelling of the call, not a normalized name.
  EXPECT_EQ(set.columns.at(0).name, "NextVal");
  EXPECT_EQ(set.columns.at(0).data_type.kind(), ResolvedType::Kind::BigInt);
  auto aliased = f.run(sequence_call_plan("currval", "s", "v"));
  EXPECT_EQ(aliased->as<ExecutionResult::Query>()->result.columns.at(0).name, "v");
  // Still 3, since the aliased currval before it only read the value.
  EXPECT_EQ(f.run_text(sequence_call_plan("currval", "s")), "3");
  EXPECT_EQ(f.run_text(sequence_call_plan("currval", "nope")),
            "invalid operation: currval - sequence not found: nope");
  EXPECT_EQ(f.run_text(sql_plan("ALTER SEQUENCE s RESTART WITH 7")), "ok");
  // RESTART WITH 7 makes 7 the next value itself, not the last one used, which would give 8.
  EXPECT_EQ(f.run_text(sequence_call_plan("nextval", "s")), "7");
  EXPECT_EQ(f.run_text(sql_plan("DROP SEQUENCE s")), "ok");
  EXPECT_EQ(f.run_text(sql_plan("DROP SEQUENCE s")),
            "invalid operation: DROP SEQUENCE - sequence not found: s");
  EXPECT_TRUE(f.hnsw.empty());
}

TEST(Dispatch, explain_analyze_counts_rows_and_keeps_effects) {
  DispatchFixture f;
  f.table.row(Kind::Delete).handler = &delete_three_rows;
  const std::string deleted = f.run_text(explain_of(delete_plan(), true));
  // The row count comes from the RowsAffected the handler returned.
  EXPECT_TRUE(deleted.ends_with("rows=3\n")) << deleted;
  EXPECT_NE(deleted.find("elapsed_ns="), std::string::npos);
  // CREATE TABLE reports no row count, which is shown as 0.
  const std::string created = f.run_text(explain_of(create_table_plan("t"), true));
  EXPECT_TRUE(created.ends_with("rows=0\n")) << created;
  // The inner run's effects stay: the table exists.
  EXPECT_NE(CatalogOverlay::lookup_table(*f.catalog.read_or_throw(), "t", f.overlay), nullptr);
  const std::string plain = f.run_text(explain_of(create_table_plan("u"), false));
  EXPECT_EQ(plain.find("rows="), std::string::npos);
  // Plain EXPLAIN did not run the statement, so no table u appears.
  EXPECT_EQ(CatalogOverlay::lookup_table(*f.catalog.read_or_throw(), "u", f.overlay), nullptr);
}

TEST(Dispatch, one_statement_sees_one_time_also_under_explain_analyze) {
  DispatchFixture f;
  // Static so that the handler can reach it without a capture, and cleared in case the test runs
  // again in the same process.
  static std::vector<int64_t> seen;
  seen.clear();
  f.table.row(Kind::Delete).handler = [](StatementRun&,
                                         LogicalPlan&) -> Result<ExecutionResult, ExecutorError> {
    // Read before the wait below, which ends once the wall clock is at least 3 microseconds past
    // it. A time taken afresh after the wait would therefore differ.
    const int64_t first = current_statement_time();
    // The wall clock moves on meanwhile; the statement's time does not.
    while (wall_now_micros() <= first + 2) {
    }
    seen.push_back(first);
    seen.push_back(current_statement_time());
    return ExecutionResult::RowsAffected{0};
  };
  ASSERT_TRUE(f.run(explain_of(delete_plan(), true)));
  ASSERT_TRUE(f.run(delete_plan()));
  // Two values per run: the first pair comes from EXPLAIN ANALYZE, the second from the plain
  // statement.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[2], seen[3]);
  // The wait in the first run also guarantees that the clock has moved on before the second
  // statement starts.
  EXPECT_LT(seen[1], seen[2]);  // a later statement has a later time
  EXPECT_FALSE(statement_time_pinned());
}

TEST(Dispatch, a_failed_statement_leaves_the_transaction_as_it_was) {
  DispatchFixture f;
  f.table.row(Kind::CreateIndex).handler = &write_then_fail;
  // Written outside any statement but in the same transaction. It must survive, which shows that
  // the rollback goes back to the start of the statement and not of the transaction.
  ASSERT_TRUE(f.txn.put(to_bytes("before"), {1}));
  const CatalogOverlay overlay_before = f.overlay;
  EXPECT_EQ(f.run_text(LogicalPlan{LogicalPlan::CreateIndex{}}),
            "invalid operation: test - failed after writing");
  // The star unwraps the read's result; false means the key is absent.
  EXPECT_FALSE(*f.txn.get(to_bytes("half")));
  EXPECT_TRUE(*f.txn.get(to_bytes("before")));
  EXPECT_EQ(f.overlay, overlay_before);
}

TEST(Dispatch, create_table_failing_at_its_sequence_commits_nothing_half_made) {
  DispatchFixture f;
  ASSERT_EQ(f.run_text(sql_plan("CREATE SEQUENCE t_id_seq")), "ok");
  EXPECT_EQ(f.run_text(create_table_plan("t", /*serial_id=*/true)),
            "invalid operation: CREATE SEQUENCE - sequence already exists: t_id_seq");
  EXPECT_EQ(CatalogOverlay::lookup_table(*f.catalog.read_or_throw(), "t", f.overlay), nullptr);
  // Commits after the failed statement on purpose: anything it had left in the transaction would
  // now reach the store.
  ASSERT_TRUE(f.owned->commit());
  // A new transaction sees committed data only, not the overlay or the earlier transaction's view.
  KvTransaction r = f.store.begin(TxnMode::ReadOnly);
  EXPECT_FALSE(*r.get(table_meta_key("default", "default", "t")));
  // Creating a sequence writes no catalog header, so one found here would come from the failed
  // CREATE TABLE.
  EXPECT_FALSE(*r.get(to_bytes(kCatalogHeaderKey)));
  // The sequence belongs to the earlier statement that succeeded, so the rollback does not touch
  // it.
  EXPECT_TRUE(*r.get(sequence_state_key("t_id_seq")));
}

TEST(Dispatch, created_tables_get_consecutive_ids_and_are_found_by_name) {
  DispatchFixture f;
  ASSERT_EQ(f.run_text(create_table_plan("a")), "ok");
  ASSERT_EQ(f.run_text(create_table_plan("b", true)), "ok");
  auto catalog = f.catalog.read_or_throw();
  const TableMetadata* a = CatalogOverlay::lookup_table(*catalog, "a", f.overlay);
  const TableMetadata* b = CatalogOverlay::lookup_table(*catalog, "b", f.overlay);
  ASSERT_TRUE(a && b);
  // Compared with each other, so the test does not depend on the first id.
  EXPECT_EQ(b->table_id, a->table_id + 1);
  // Lookup is case-sensitive: "A" does not find a.
  EXPECT_EQ(CatalogOverlay::lookup_table(*catalog, "A", f.overlay), nullptr);
  // The committed catalog knows nothing of them until the transaction commits.
  EXPECT_EQ(catalog->find_table("a"), nullptr);
  const CatalogOverlay fresh;
  EXPECT_EQ(CatalogOverlay::lookup_table(*catalog, "a", fresh), nullptr);
  // The tables exist only in the overlay, but the id counter has already moved in the shared
  // catalog: one index id for each of the two primary keys.
  EXPECT_EQ(catalog->last_index_id, 2u);
}

// An index "emb" of the statement's map, changed by the handler.
Result<ExecutionResult, ExecutorError> change_index(StatementRun& run, bool fail) {
  // The dimension must match the two-element vector inserted below.
  HnswConfig config;
  config.dimension = 2;
  config.metric = Metric::L2;
  auto index = HnswIndex::create(to_bytes("emb"), config);
  // A reference into the statement's map, so the changes below are made to the state that dispatch
  // flushes or rolls back.
  HnswIndexState& state =
      run.context.hnsw_states.adopt("emb", std::make_shared<HnswIndex>(std::move(*index)));
  const float v[] = {1.0f, 2.0f};
  // The upsert goes through the state's staging, which must be the one belonging to the same
  // index. The key is eight bytes of 1.
  MORVEL_TRY_VOID(kv_ok(state.index->upsert(Bytes(8, 1), v, {}, state.staging)));
  // Marks the state as changed. Dispatch clears the mark after either outcome, which the test
  // checks both times.
  state.dirty = true;
  if (fail) return unexpected(ExecutorError::InvalidOperation{"test", "after the change"});
  return ExecutionResult::RowsAffected{1};
}

TEST(Dispatch, hnsw_state_is_written_after_success_and_restored_after_failure) {
  static std::shared_ptr<HnswIndex> changed;
  DispatchFixture f;
  f.table.row(Kind::Update).handler = [](StatementRun& run, LogicalPlan&) {
    auto r = change_index(run, false);
    // Keeps a second owner of the index, so the test can tell whether the map still holds the same
    // object afterwards.
    changed = run.context.hnsw_states.find("emb")->index;
    return r;
  };
  f.table.row(Kind::Delete).handler = [](StatementRun& run, LogicalPlan&) {
    auto r = change_index(run, true);
    changed = run.context.hnsw_states.find("emb")->index;
    return r;
  };
  const float q[] = {1.0f, 2.0f};
  // The state stays in the map for later statements: rolled back after the failure, flushed
  // after the success.
  EXPECT_EQ(f.run_text(delete_plan()), "invalid operation: test - after the change");
  ASSERT_EQ(f.hnsw.find("emb")->index, changed);
  EXPECT_FALSE(f.hnsw.find("emb")->dirty);
  // Asks for up to 5 neighbours of the very vector inserted. No hits means the insertion was
  // undone in the index object in memory.
  EXPECT_EQ(changed->search(q, 5, std::nullopt)->hits.size(), 0u);
  // A failed statement must not leave the index's records in the transaction either.
  EXPECT_FALSE(*f.txn.get(to_bytes("hnsw:meta:emb")));

  EXPECT_EQ(f.run_text(LogicalPlan{LogicalPlan::Update{"t", {}, {}, {}, {}}}), "1");
  ASSERT_EQ(f.hnsw.find("emb")->index, changed);
  EXPECT_FALSE(f.hnsw.find("emb")->dirty);
  // The same search now finds the one vector, since the successful statement kept its change.
  EXPECT_EQ(changed->search(q, 5, std::nullopt)->hits.size(), 1u);
  // Flushed into the open transaction as part of the statement, without waiting for a commit.
  EXPECT_TRUE(*f.txn.get(to_bytes("hnsw:meta:emb")));
}

TEST(Dispatch, statements_of_two_threads_run_one_at_a_time) {
  static std::atomic<int> phase{0};  // 1: first inside, 2: second launched, 3: first done
  static std::atomic<bool> overlapped{false};
  // Statics keep their values between runs in one process, so both are set back before any thread
  // starts.
  phase = 0;
  overlapped = false;
  DispatchFixture f;
  f.table.row(Kind::Update).handler = [](StatementRun&,
                                         LogicalPlan&) -> Result<ExecutionResult, ExecutorError> {
    // Tells the test that the first statement is inside its handler; only then is the second
    // thread started.
    phase = 1;
    while (phase.load() < 2) std::this_thread::yield();
    // Give the second thread time to reach the lock; it must not get in meanwhile.
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    // Set last, while the statement is still running. A second handler that gets in earlier finds
    // phase 2 and reports the overlap.
    phase = 3;
    return ExecutionResult::RowsAffected{1};
  };
  f.table.row(Kind::Delete).handler = [](StatementRun&,
                                         LogicalPlan&) -> Result<ExecutionResult, ExecutorError> {
    // With the lock working, this handler starts after the first has finished and finds phase 3.
    // An overlap may go unnoticed if the second thread is slow, but a correct run never reports
    // one.
    if (phase.load() != 3) overlapped = true;
    return ExecutionResult::RowsAffected{2};
  };
  // A second fixture for its own transaction, overlay and context. It needs the same handlers, so
  // the table is copied after both have been set.
  DispatchFixture other;
  other.table = f.table;
  std::thread first([&] { EXPECT_EQ(f.run_text(LogicalPlan{LogicalPlan::Update{}}), "1"); });
  while (phase.load() < 1) std::this_thread::yield();
  // Phase 2 is set before the call, as the first handler waits for it; setting it afterwards would
  // leave both threads waiting for each other. The call uses the first fixture's catalog, because
  // the statements exclude one another through the catalog they share.
  std::thread second([&] {
    phase = 2;
    // Through the same committed catalog, in another transaction.
    auto r = execute_plan_in_transaction(f.catalog, delete_plan(), other.context, other.table);
    EXPECT_TRUE(r);
  });
  first.join();
  second.join();
  EXPECT_FALSE(overlapped.load());
}

// A statement that runs out of memory fails with the resource error, and one that breaks an
// invariant still throws; neither leaves the catalog lock poisoned, and the transaction's writes
// of the failed statement are undone.
TEST(Dispatch, a_statement_that_throws_leaves_the_catalog_usable) {
  DispatchFixture f;
  ASSERT_EQ(f.run_text(sql_plan("CREATE SEQUENCE s")), "ok");
  // Draws 1 and so fixes the starting point: the next value handed out should be 2.
  ASSERT_EQ(f.run_text(sql_plan("SELECT nextval('s')")), "1");
  f.table.row(Kind::Update).handler = [](StatementRun& run,
                                         LogicalPlan&) -> Result<ExecutionResult, ExecutorError> {
    (void)run_sequence_call(run.context.txn, true, SequenceCall{"nextval", "s", std::nullopt});
    // Thrown after the sequence has moved on to 2, so there is a write to undo.
    throw std::bad_alloc();
  };
  f.table.row(Kind::Delete).handler = [](StatementRun&,
                                         LogicalPlan&) -> Result<ExecutionResult, ExecutorError> {
    throw std::runtime_error("broken invariant");
  };
  // Running out of memory comes back as an ordinary error result, not as an exception.
  EXPECT_EQ(f.run_text(LogicalPlan{LogicalPlan::Update{}}),
            "resource exhausted: out of memory while running the statement");
  // Other exceptions pass through to the caller, but the cleanup checked below still has to happen
  // on the way.
  EXPECT_THROW((void)f.run(LogicalPlan{LogicalPlan::Delete{}}), std::runtime_error);
  EXPECT_FALSE(statement_time_pinned());
  EXPECT_FALSE(f.catalog.is_poisoned());
  // The value 2 drawn by the failed statement was rolled back and is given out again; without the
  // rollback this would be 3.
  EXPECT_EQ(f.run_text(sql_plan("SELECT nextval('s')")), "2");
  // One more write statement shows that the lock can still be taken and the transaction still
  // accepts changes.
  EXPECT_EQ(f.run_text(sql_plan("CREATE SEQUENCE t")), "ok");
}

}  // namespace
}  // namespace morvel::sql
