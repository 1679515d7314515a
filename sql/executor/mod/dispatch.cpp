/*
 * Routes a planned statement to the handler of its kind and wraps that call in the steps that make
 * it atomic. Control enters at execute_plan_in_transaction, which sends EXPLAIN to
 * dispatch_explain and other kinds through dispatch_statement into dispatch_guarded; the entry
 * points for kept INSERT, UPDATE and DELETE plans join there with a callback of their own. The
 * order inside dispatch_guarded matters: read-only refusal, clock pin, catalog lock, savepoint,
 * overlay copy, handler, HNSW settlement, then keep or undo. Handlers share the caller's
 * TransactionContext through StatementRun and leave undoing to the dispatcher.
 */
#include "sql/executor/mod/dispatch.h"

#include <exception>
#include <new>
#include <optional>

#include "sql/executor/bulk/copy_statement.h"
#include "sql/executor/ddl/create_index.h"
#include "sql/executor/ddl/create_table.h"
#include "sql/executor/ddl/drop_index.h"
#include "sql/executor/ddl/drop_table.h"
#include "sql/executor/ddl/schema_evolution.h"
#include "sql/executor/ddl/sequences.h"
#include "sql/executor/ddl/truncate_table.h"
#include "sql/executor/dml/delete.h"
#include "sql/executor/dml/insert.h"
#include "sql/executor/dml/merge.h"
#include "sql/executor/dml/update.h"
#include "sql/executor/evaluator/context.h"
#include "sql/executor/mod/sequence_call.h"
#include "sql/executor/select/execute_select.h"
#include "sql/planner/inspect/explain.h"

namespace morvel::sql {
namespace {

using Kind = LogicalPlan::Kind;
using Handled = Result<ExecutionResult, ExecutorError>;

// Stands in for a row whose handler is null. In the standard table only EXPLAIN's is, and EXPLAIN
// never reaches dispatch_statement, so this answers for tables supplied by a caller.
Handled dispatch_not_built(StatementRun&, LogicalPlan& plan) {
  return unexpected(ExecutorError::UnsupportedOperation{std::string(plan_kind_name(plan))});
}

Handled dispatch_pragma(StatementRun&, LogicalPlan&) {
  return unexpected(ExecutorError::UnsupportedOperation{
      "PRAGMA is not available inside an external transaction"});
}

Handled dispatch_query(StatementRun& run, LogicalPlan& plan) {
  // A sequence call arrives as a query plan, so the dispatcher's read-only check lets it pass. The
  // writable flag is handed on with it for that reason.
  if (auto call = sequence_call_of_plan(plan)) {
    return run_sequence_call(run.context.txn, run.context.writable, *call);
  }
  // The plan is consumed here. Nothing may read it afterwards, which is why dispatch_statement
  // takes the kind and the row before the handler runs.
  return execute_select(std::move(plan), QueryContext{run.context, run.catalog});
}

// Like the other handlers, this dereferences as<>() without a null test. That holds because a row
// is looked up by the plan's own kind, so a handler placed in the wrong row would dereference
// null.
Handled dispatch_create_sequence(StatementRun& run, LogicalPlan& plan) {
  MORVEL_TRY_VOID(create_sequence(run.context.txn, run.context.writable,
                                  plan.as<LogicalPlan::CreateSequence>()->statement));
  return ExecutionResult::Success{};
}

Handled dispatch_alter_sequence(StatementRun& run, LogicalPlan& plan) {
  MORVEL_TRY_VOID(alter_sequence(run.context.txn, run.context.writable,
                                 plan.as<LogicalPlan::AlterSequence>()->statement));
  return ExecutionResult::Success{};
}

Handled dispatch_drop_sequence(StatementRun& run, LogicalPlan& plan) {
  MORVEL_TRY_VOID(drop_sequence(run.context.txn, run.context.writable,
                                plan.as<LogicalPlan::DropSequence>()->statement));
  return ExecutionResult::Success{};
}

Handled dispatch_create_table(StatementRun& run, LogicalPlan& plan) {
  auto& node = *plan.as<LogicalPlan::CreateTable>();
  // The table definition is moved out of the node, so a plan can be dispatched only once; whoever
  // wants to run it again has to pass a copy.
  MORVEL_TRY_VOID(create_table(run.catalog, run.context.txn, run.context.writable,
                               run.context.overlay, std::move(node.table), node.with_options,
                               node.if_not_exists));
  return ExecutionResult::Success{};
}

// A view's node carries a table definition too, so it takes the same path as CREATE TABLE, with an
// empty option list.
Handled dispatch_create_view(StatementRun& run, LogicalPlan& plan) {
  auto& node = *plan.as<LogicalPlan::CreateView>();
  MORVEL_TRY_VOID(create_table(run.catalog, run.context.txn, run.context.writable,
                               run.context.overlay, std::move(node.table), {}, node.if_not_exists));
  return ExecutionResult::Success{};
}

Handled dispatch_create_index(StatementRun& run, LogicalPlan& plan) {
  auto& node = *plan.as<LogicalPlan::CreateIndex>();
  MORVEL_TRY_VOID(create_index(run.catalog, run.context.txn, run.context.writable,
                               run.context.overlay, std::move(node.index), node.if_not_exists));
  return ExecutionResult::Success{};
}

Handled dispatch_alter_table(StatementRun& run, LogicalPlan& plan) {
  // The node is const because nothing is moved out of it; the action is passed by dereference and
  // stays owned by the plan.
  const auto& node = *plan.as<LogicalPlan::AlterTable>();
  MORVEL_TRY_VOID(alter_table(run.catalog, run.context.txn, run.context.overlay, node.name,
                              node.if_exists, *node.action, run.context.changes));
  return ExecutionResult::Success{};
}

Handled dispatch_drop_index(StatementRun& run, LogicalPlan& plan) {
  const auto& node = *plan.as<LogicalPlan::DropIndex>();
  MORVEL_TRY_VOID(drop_index(run.catalog, run.context.txn, run.context.writable,
                             run.context.overlay, node.name, node.if_exists, run.context.changes));
  return ExecutionResult::Success{};
}

Handled dispatch_truncate(StatementRun& run, LogicalPlan& plan) {
  MORVEL_TRY_VOID(truncate_table(run.context.txn, run.context.writable, run.catalog,
                                 run.context.overlay, plan.as<LogicalPlan::Truncate>()->name,
                                 run.context.changes));
  return ExecutionResult::Success{};
}

Handled dispatch_insert(StatementRun& run, LogicalPlan& plan) {
  DmlContext dml{run.context.txn, run.context.hnsw_states, run.context.writable,
                 run.context.changes};
  // Built from both the committed catalog and the transaction's overlay, so the statement is
  // resolved against the two together and not against committed tables alone.
  const PlannerCatalog catalog(run.catalog, run.context.overlay);
  return execute_insert(dml, catalog, *plan.as<LogicalPlan::Insert>());
}

// The query runs to its end before the first row is inserted, so it never sees them.
Handled dispatch_insert_select(StatementRun& run, LogicalPlan& plan) {
  auto& node = *plan.as<LogicalPlan::InsertSelect>();
  const QueryContext query{run.context, run.catalog};
  // The source runs through execute_select directly and not through execute_plan_in_transaction:
  // the catalog lock is already held here and cannot be taken a second time. A failing source
  // returns before any row is inserted.
  ExecutionResult source = MORVEL_TRY(execute_select(std::move(node.source.get_mut()), query));
  DmlContext dml{run.context.txn, run.context.hnsw_states, run.context.writable,
                 run.context.changes};
  const PlannerCatalog catalog(run.catalog, run.context.overlay);
  return insert_query_result(dml, catalog, node, std::move(source));
}

Handled dispatch_merge(StatementRun& run, LogicalPlan& plan) {
  DmlContext dml{run.context.txn, run.context.hnsw_states, run.context.writable,
                 run.context.changes};
  const PlannerCatalog catalog(run.catalog, run.context.overlay);
  return execute_merge(dml, catalog, *plan.as<LogicalPlan::Merge>());
}

Handled dispatch_drop_table(StatementRun& run, LogicalPlan& plan) {
  const auto& node = *plan.as<LogicalPlan::DropTable>();
  MORVEL_TRY_VOID(drop_table(run.catalog, run.context.txn, run.context.writable,
                             run.context.overlay, node.name, node.if_exists, run.context.changes));
  return ExecutionResult::Success{};
}

Handled dispatch_drop_view(StatementRun& run, LogicalPlan& plan) {
  const auto& node = *plan.as<LogicalPlan::DropView>();
  MORVEL_TRY_VOID(
      drop_view(run.catalog, run.context.txn, run.context.overlay, node.name, node.if_exists));
  return ExecutionResult::Success{};
}

Handled dispatch_delete(StatementRun& run, LogicalPlan& plan) {
  DmlContext dml{run.context.txn, run.context.hnsw_states, run.context.writable,
                 run.context.changes};
  const PlannerCatalog catalog(run.catalog, run.context.overlay);
  return execute_delete(dml, catalog, *plan.as<LogicalPlan::Delete>());
}

Handled dispatch_update(StatementRun& run, LogicalPlan& plan) {
  DmlContext dml{run.context.txn, run.context.hnsw_states, run.context.writable,
                 run.context.changes};
  const PlannerCatalog catalog(run.catalog, run.context.overlay);
  return execute_update(dml, catalog, *plan.as<LogicalPlan::Update>());
}

// Covers three shapes: FROM a file into a table, TO a file from a table, and TO a file from a
// query. They share one row marked as a write, so a read-only transaction refuses each of them.
Handled dispatch_copy(StatementRun& run, LogicalPlan& plan) {
  auto& node = *plan.as<LogicalPlan::Copy>();
  // Format and header are settled before the direction is looked at, so a bad option fails before
  // a row is read or written.
  const CopyFormat format = MORVEL_TRY(resolve_copy_format(node.options, node.path));
  const bool header = has_header_option(node.options);
  // Static, so that the reference below stays valid and the default is built once; it applies when
  // the context brings no policy of its own.
  static const CopyPathPolicy kDefaultPolicy;
  const CopyPathPolicy& policy =
      run.context.copy_policy ? *run.context.copy_policy : kDefaultPolicy;
  const PlannerCatalog catalog(run.catalog, run.context.overlay);
  if (node.direction == ast::CopyDirection::From) {
    DmlContext dml{run.context.txn, run.context.hnsw_states, run.context.writable,
                   run.context.changes};
    return execute_copy_from(dml, catalog, node.table, node.path, format, header, policy);
  }
  // Without a query the source is the named table, which execute_copy_to reads from the
  // transaction itself.
  if (!node.query) {
    return execute_copy_to(run.context.txn, catalog, node.table, node.path, format, header, policy);
  }
  ExecutionResult ran = MORVEL_TRY(
      execute_select(std::move(node.query.get_mut()), QueryContext{run.context, run.catalog}));
  // This points into `ran`, which therefore has to stay alive until the rows have been written
  // out.
  const auto* rows = ran.as<ExecutionResult::Query>();
  if (!rows) {
    return unexpected(
        ExecutorError::InvalidOperation{"COPY TO", "query source did not return rows"});
  }
  return execute_copy_query_to(rows->result, node.path, format, header, policy);
}

// The true flag does two things in dispatch_guarded: the statement passes the read-only check, and
// no savepoint is taken for it.
constexpr DispatchRow kQueryRow{"SELECT", true, &dispatch_query};

// One row per plan kind, in the kinds' order.
constexpr std::array<DispatchRow, LogicalPlan::kKindCount> kStandardRows = {{
    /* Explain */ {"EXPLAIN", false, nullptr},  // answered before dispatch
    /* Pragma */ {"PRAGMA", false, &dispatch_pragma},
    /* Scan */ kQueryRow,
    /* Values */ kQueryRow,
    /* Filter */ kQueryRow,
    /* Project */ kQueryRow,
    /* Join */ kQueryRow,
    /* LateralJoin */ kQueryRow,
    /* TableFunction */ kQueryRow,
    /* Aggregate */ kQueryRow,
    /* Window */ kQueryRow,
    /* SetOperation */ kQueryRow,
    /* RecursiveCte */ kQueryRow,
    /* RecursiveReference */ kQueryRow,
    /* Sort */ kQueryRow,
    /* DistinctOn */ kQueryRow,
    /* Limit */ kQueryRow,
    /* Insert */ {"INSERT", false, &dispatch_insert},
    /* InsertSelect */ {"INSERT", false, &dispatch_insert_select},
    /* Update */ {"UPDATE", false, &dispatch_update},
    /* Delete */ {"DELETE", false, &dispatch_delete},
    /* Merge */ {"MERGE", false, &dispatch_merge},
    /* Copy */ {"COPY", false, &dispatch_copy},
    /* CreateSequence */ {"CREATE SEQUENCE", false, &dispatch_create_sequence},
    /* AlterSequence */ {"ALTER SEQUENCE", false, &dispatch_alter_sequence},
    /* DropSequence */ {"DROP SEQUENCE", false, &dispatch_drop_sequence},
    /* CreateTable */ {"CREATE TABLE", false, &dispatch_create_table},
    /* DropTable */ {"DROP TABLE", false, &dispatch_drop_table},
    /* CreateView */ {"CREATE VIEW", false, &dispatch_create_view},
    /* DropView */ {"DROP VIEW", false, &dispatch_drop_view},
    /* AlterTable */ {"ALTER TABLE", false, &dispatch_alter_table},
    /* Truncate */ {"TRUNCATE", false, &dispatch_truncate},
    /* CreateIndex */ {"CREATE INDEX", false, &dispatch_create_index},
    /* DropIndex */ {"DROP INDEX", false, &dispatch_drop_index},
}};

// Kinds that may change the transaction's catalog overlay, which is saved before they run.
bool dispatch_changes_overlay(Kind kind) {
  // A new kind whose handler edits the overlay must be listed here; otherwise a failed statement
  // of that kind would leave its overlay edits behind. CREATE TABLE gets a copy, for example,
  // while INSERT and the sequence statements, whose handlers do not edit it, avoid the cost.
  switch (kind) {
    case Kind::CreateTable:
    case Kind::DropTable:
    case Kind::CreateView:
    case Kind::DropView:
    case Kind::AlterTable:
    case Kind::Truncate:
    case Kind::CreateIndex:
    case Kind::DropIndex:
      return true;
    default:
      return false;
  }
}

// The statement's savepoint in an owned transaction: taken before the handler, released after
// it succeeded, rolled back to when it failed or unwound. Plain transactions (an autocommit
// batch's) have none; their caller discards the whole transaction on the first failure.
class StatementSavepoint {
 public:
  // Yields an empty savepoint when none is wanted or the transaction is not an owned one. The id 0
  // in that case is a filler: keep and undo return before they would use it.
  static Result<StatementSavepoint, ExecutorError> take(KvTransaction& txn, bool wanted) {
    OwnedTransaction* owned = wanted ? txn.as_owned() : nullptr;
    if (!owned) return StatementSavepoint(nullptr, 0);
    auto id = owned->savepoint();
    if (!id) return unexpected(ExecutorError(StorageError(std::move(id).error())));
    return StatementSavepoint(owned, *id);
  }
  // The source is left with a null pointer, so its destructor does not roll back the savepoint
  // that the new object now holds.
  StatementSavepoint(StatementSavepoint&& o) noexcept
      : owned_(std::exchange(o.owned_, nullptr)), id_(o.id_) {}
  StatementSavepoint& operator=(StatementSavepoint&&) = delete;
  ~StatementSavepoint() {
    // Reached with owned_ still set when neither keep nor undo ran, as on an early return or
    // during unwinding. A destructor cannot report the error, so it is dropped.
    if (owned_) (void)undo();
  }

  Result<void, ExecutorError> keep() {
    if (!owned_) return {};
    // The pointer is cleared in the same expression that releases, so the destructor does nothing
    // afterwards, whatever the release returns.
    auto done = std::exchange(owned_, nullptr)->release_savepoint(id_);
    if (!done) return unexpected(ExecutorError(StorageError(std::move(done).error())));
    return {};
  }
  // Rolls back first and then releases the same id, so the savepoint does not linger in the
  // transaction. A second call finds owned_ null and succeeds without doing anything.
  Result<void, ExecutorError> undo() {
    if (!owned_) return {};
    OwnedTransaction* owned = std::exchange(owned_, nullptr);
    auto back = owned->rollback_to_savepoint(id_);
    if (!back) return unexpected(ExecutorError(StorageError(std::move(back).error())));
    auto released = owned->release_savepoint(id_);
    if (!released) return unexpected(ExecutorError(StorageError(std::move(released).error())));
    return {};
  }

 private:
  StatementSavepoint(OwnedTransaction* owned, SavepointId id) : owned_(owned), id_(id) {}
  // Borrowed from the transaction, not owned. Null means there is nothing left to settle, and id_
  // has a meaning only while this is set.
  OwnedTransaction* owned_;
  SavepointId id_;
};

// Runs the row's handler. An exception never leaves here while the catalog's guard is held: a
// guard released during unwinding poisons the lock, and with it every later statement on the
// database. Running out of memory is the statement's resource error; any other exception is kept
// in `thrown` for the caller to rethrow once the statement is undone and the lock released.
template <class Handle>
Handled run_handler(Handle&& handle, StatementRun& run, std::exception_ptr& thrown) {
  try {
    return handle(run);
  } catch (const std::bad_alloc&) {
    // `thrown` stays empty on this path, so callers return the error as an ordinary failed result
    // and do not rethrow.
    return unexpected(
        ExecutorError::ResourceExhausted{"out of memory while running the statement"});
  } catch (...) {
    thrown = std::current_exception();
    // This error only steers dispatch_guarded onto its failure path. The callers see `thrown` set
    // and rethrow it, so the text does not reach them as a result.
    return unexpected(ExecutorError::InvalidOperation{"statement", "internal failure"});
  }
}

// Steps 2 to 8 for every kind but EXPLAIN.
// `handle(StatementRun&)` runs the statement of plan kind `kind`.
template <class Handle>
Handled dispatch_guarded(SharedSqlCatalog& shared, Kind kind, TransactionContext& context,
                         const DispatchTable& table, std::exception_ptr& thrown, Handle&& handle) {
  // Only the row's name and query flag are used here; the work itself comes in as `handle`, so the
  // kept-plan entry points can skip the row's handler.
  const DispatchRow& row = table.row(kind);
  // Comes before the lock and the savepoint, so a refusal has nothing to undo. In a read-only
  // transaction an INSERT ends here with ReadOnlyTransaction naming "INSERT", while a SELECT goes
  // on.
  if (!context.writable && !row.query) {
    return unexpected(ExecutorError::ReadOnlyTransaction{std::string(row.statement)});
  }
  // Needs a name even though nothing reads it: the pin lasts as long as this object, and a
  // temporary would end before the handler started.
  StatementClockPin clock;
  auto locked = shared.write();
  if (!locked) return unexpected(ExecutorError::InvalidOperation{"lock", locked.error().message});
  // Declared before the savepoint and so destroyed after it. If the savepoint's destructor has to
  // roll back, it still does so under the catalog lock.
  auto guard = std::move(*locked);

  auto savepoint =
      MORVEL_TRY(StatementSavepoint::take(context.txn, context.writable && !row.query));
  // The copy has to be made before the handler runs, since the handler edits context.overlay in
  // place.
  std::optional<CatalogOverlay> saved_overlay;
  if (dispatch_changes_overlay(kind)) saved_overlay = context.overlay;

  StatementRun run{*guard, context, table};
  Handled result = run_handler(handle, run, thrown);

  // HNSW settlement: a success writes the changed graphs into the transaction.
  if (result) {
    // A failed flush turns the success into an error, so the statement takes the undo path below
    // as if its handler had failed.
    if (auto flushed = context.hnsw_states.flush(context.txn, /*dirty_only=*/true); !flushed) {
      result = unexpected(ExecutorError(StorageError(std::move(flushed).error())));
    }
  }
  // A statement that wrote an index's entries without its state (DROP, TRUNCATE, CREATE INDEX)
  // leaves that state behind the transaction: it is dropped, and read again on next use.
  if (result) {
    if (auto checked = context.hnsw_states.drop_undone(context.txn); !checked) {
      result = unexpected(ExecutorError(StorageError(std::move(checked).error())));
    }
  }
  // The states stay in the map for the context's later statements: flushed, each graph is
  // what the transaction holds; rolled back after a failure, what it held before the statement.
  if (result) {
    MORVEL_TRY_VOID(savepoint.keep());
    return result;
  }
  // A failure puts the graphs, the overlay and the transaction's writes back.
  context.hnsw_states.rollback(/*dirty_only=*/true);
  // Engaged only for the kinds named by dispatch_changes_overlay.
  if (saved_overlay) context.overlay = std::move(*saved_overlay);
  // Called explicitly, and not left to the destructor, so that a failed rollback is reported. Its
  // error then takes the place of the statement's own.
  MORVEL_TRY_VOID(savepoint.undo());
  return result;
}

Handled dispatch_statement(SharedSqlCatalog& shared, LogicalPlan& plan, TransactionContext& context,
                           const DispatchTable& table) {
  std::exception_ptr thrown;
  const DispatchRow& row = table.row(plan.kind());
  Handled result =
      dispatch_guarded(shared, plan.kind(), context, table, thrown, [&](StatementRun& run) {
        // The lambda captures the plan by reference, so the handler moves fields out of the
        // caller's plan.
        return row.handler ? row.handler(run, plan) : dispatch_not_built(run, plan);
      });
  // By now dispatch_guarded has returned and its guard is gone, so the exception unwinds without
  // passing through a held catalog lock.
  if (thrown) std::rethrow_exception(thrown);
  return result;
}

// Works on copies of the inner plan: one is executed when ANALYZE is asked for, another is
// rewritten and printed. ANALYZE really runs the statement, so EXPLAIN ANALYZE of an INSERT adds
// its rows to the transaction and is refused in a read-only one.
Handled dispatch_explain(SharedSqlCatalog& shared, LogicalPlan& plan, TransactionContext& context,
                         const DispatchTable& table) {
  auto& explain = *plan.as<LogicalPlan::Explain>();
  if (!explain.input)
    return unexpected(ExecutorError::UnsupportedOperation{"EXPLAIN without a plan"});
  const LogicalPlan& inner = explain.input.get();
  const bool json = explain.format == ast::ExplainFormat::Json;
  // Both stay empty without ANALYZE, which tells explain_plan that nothing was measured.
  std::optional<uint64_t> elapsed;
  std::optional<uint64_t> rows;
  if (explain.analyze) {
    // The measured span takes in copying the plan, waiting for the catalog lock, the handler and
    // the settlement, not the handler alone.
    const auto start = std::chrono::steady_clock::now();
    // Runs before this frame takes the catalog lock, which is not recursive.
    Handled run = execute_plan_in_transaction(shared, LogicalPlan(inner), context, table);
    // A statement that fails under ANALYZE makes its error the result of the EXPLAIN; no plan is
    // printed.
    if (!run) return unexpected(std::move(run).error());
    elapsed = elapsed_nanos(start, std::chrono::steady_clock::now());
    rows = run->row_count();
  }
  // The plan as it runs: the join rewrites applied over the catalog the statement sees.
  LogicalPlan shown(inner);
  {
    // The block limits the read lock to the rewrites, which look up table widths and row counts;
    // the text is produced after it is released.
    auto locked = shared.read();
    if (!locked) return unexpected(ExecutorError::InvalidOperation{"lock", locked.error().message});
    const QueryContext query{context, **locked};
    rewrite_joins(shown, table_width_in(query), table_rows_in(query));
    show_join_order(shown);
  }
  ExplainOutput out = explain_plan(shown, explain.analyze, json, elapsed, rows);
  return ExecutionResult::single_value(std::string(out.column_name), ResolvedType::text(),
                                       SqlValue::text(std::move(out.text)));
}

}  // namespace

const DispatchTable& DispatchTable::standard() {
  // Built on first use and kept for the life of the program, so the returned reference can be
  // held. Callers wanting other handlers change a copy.
  static const DispatchTable table{kStandardRows};
  return table;
}

std::string_view statement_kind_name(LogicalPlan::Kind kind) {
  // Indexes by the numeric value of the kind, so the rows above must keep the enum's order; a
  // swapped pair would name the wrong statement.
  return kStandardRows[static_cast<size_t>(kind)].statement;
}

uint64_t elapsed_nanos(std::chrono::steady_clock::time_point start,
                       std::chrono::steady_clock::time_point end) {
  // Returning here keeps a negative difference from reaching the unsigned cast below. From 5 ns to
  // 12 ns gives 7; from 12 ns to 5 ns gives 0.
  if (end <= start) return 0;
  const auto d = end - start;
  const __int128 ns = static_cast<__int128>(
      std::chrono::duration_cast<std::chrono::duration<int64_t, std::nano>>(d).count());
  return ns > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(ns);
}

Result<ExecutionResult, ExecutorError> execute_plan_in_transaction(SharedSqlCatalog& catalog,
                                                                   LogicalPlan plan,
                                                                   TransactionContext& context) {
  return execute_plan_in_transaction(catalog, std::move(plan), context, DispatchTable::standard());
}

Result<ExecutionResult, ExecutorError> execute_plan_in_transaction(SharedSqlCatalog& catalog,
                                                                   LogicalPlan plan,
                                                                   TransactionContext& context,
                                                                   const DispatchTable& table) {
  // EXPLAIN must branch off before dispatch_guarded: it takes the catalog lock itself, and with
  // ANALYZE it comes back through this function for the inner plan.
  if (plan.kind() == Kind::Explain) return dispatch_explain(catalog, plan, context, table);
  return dispatch_statement(catalog, plan, context, table);
}

namespace {

// A kept INSERT's rows under the dispatcher's lock, savepoint and settlement.
template <class Row>
Result<ExecutionResult, ExecutorError> insert_kept_rows(SharedSqlCatalog& catalog,
                                                        const LogicalPlan::Insert& plan,
                                                        std::span<const Row> rows,
                                                        TransactionContext& context) {
  // Goes straight to dispatch_guarded with Kind::Insert, so the standard row supplies the name and
  // the write flag while the lambda replaces dispatch_insert.
  std::exception_ptr thrown;
  Handled result = dispatch_guarded(catalog, Kind::Insert, context, DispatchTable::standard(),
                                    thrown, [&](StatementRun& run) {
                                      DmlContext dml{run.context.txn, run.context.hnsw_states,
                                                     run.context.writable, run.context.changes};
                                      const PlannerCatalog view(run.catalog, run.context.overlay);
                                      // Chosen at compile time from the row type: rows of SqlValue
                                      // are inserted as they are, rows of TypedExpr go to the
                                      // variant that takes expressions.
                                      if constexpr (std::is_same_v<Row, std::vector<SqlValue>>) {
                                        return execute_insert_values(dml, view, plan, rows);
                                      } else {
                                        return execute_insert_rows(dml, view, plan, rows);
                                      }
                                    });
  if (thrown) std::rethrow_exception(thrown);
  return result;
}

}  // namespace

Result<ExecutionResult, ExecutorError> execute_insert_rows_in_transaction(
    SharedSqlCatalog& catalog, const LogicalPlan::Insert& plan,
    std::span<const std::vector<TypedExpr>> rows, TransactionContext& context) {
  // Row is deduced from the span as a vector of TypedExpr, which selects execute_insert_rows.
  return insert_kept_rows(catalog, plan, rows, context);
}

// The plan must be an UPDATE or a DELETE. Whatever is not an UPDATE is treated as a DELETE and
// dereferenced without a test. The plan is only read, so the caller can run it again.
Result<ExecutionResult, ExecutorError> execute_kept_dml_in_transaction(
    SharedSqlCatalog& catalog, const LogicalPlan& plan, TransactionContext& context) {
  std::exception_ptr thrown;
  Handled result =
      dispatch_guarded(catalog, plan.kind(), context, DispatchTable::standard(), thrown,
                       [&](StatementRun& run) -> Handled {
                         DmlContext dml{run.context.txn, run.context.hnsw_states,
                                        run.context.writable, run.context.changes};
                         const PlannerCatalog view(run.catalog, run.context.overlay);
                         if (const auto* update = plan.as<LogicalPlan::Update>()) {
                           return execute_update(dml, view, *update);
                         }
                         return execute_delete(dml, view, *plan.as<LogicalPlan::Delete>());
                       });
  if (thrown) std::rethrow_exception(thrown);
  return result;
}

Result<ExecutionResult, ExecutorError> execute_insert_values_in_transaction(
    SharedSqlCatalog& catalog, const LogicalPlan::Insert& plan,
    std::span<const std::vector<SqlValue>> rows, TransactionContext& context) {
  // Same path with Row deduced as a vector of SqlValue, which selects execute_insert_values.
  return insert_kept_rows(catalog, plan, rows, context);
}

}  // namespace morvel::sql
