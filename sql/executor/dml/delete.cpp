#include "sql/executor/dml/delete.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/calendar.h"
#include "core/kv/memory_kv.h"
#include "core/kv/memory_transaction.h"
#include "sql/catalog/stored_trees.h"
#include "sql/executor/ddl/prefix_delete.h"
#include "sql/executor/dml/joined_source.h"
#include "sql/executor/dml/row_batches.h"
#include "sql/executor/dml/row_changes.h"
#include "sql/executor/dml/table_scope.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/query/projection_columns.h"
#include "sql/executor/query/subquery_tests.h"
#include "sql/storage/table_storage.h"
#include "sql/values/relational_keys.h"
#include "sql/values/sql_value_eq.h"

namespace morvel::sql {
namespace {

constexpr size_t kDeleteBatchRows = 512;
// What a batch's rows may hold before it ends or, where its boundaries show, is charged.
constexpr uint64_t kDeleteBatchBytes = uint64_t{1} << 20;

// DELETE without WHERE, USING or RETURNING of a table whose indexes are all B-trees and that no
// foreign key references (the caller's check), in the plain in-memory transaction: its rows and
// index entries go as deleted ranges, as TRUNCATE's do (the range-change record lists the same
// changes: every row with its value, every entry), after one walk that records no read counts
// the rows (the commit checks every key of a deleted range that the snapshot held). None when
// it does not apply.
std::optional<Result<uint64_t, ExecutorError>> delete_every_row(DmlContext& dml,
                                                                const PlannerCatalog& catalog,
                                                                const TableMetadata& table,
                                                                const LogicalPlan::Delete& plan) {
  using Outcome = Result<uint64_t, ExecutorError>;
  MemoryTransaction* memory = dml.txn.as_memory();
  if (memory == nullptr || plan.filter || plan.join_source || plan.returning) return std::nullopt;
  auto [btree, fts, hnsw] = table_indexes_by_method(catalog, table);
  if (!fts.empty() || !hnsw.empty()) return std::nullopt;
  const Bytes rows = row_key_prefix(table.table_id);
  uint64_t count = 0;
  auto counted = memory->walk_range_states(
      rows, prefix_successor(rows), [&](std::span<const RangeKeyState> states) -> CoreResult<void> {
        for (const RangeKeyState& s : states) count += s.now ? 1 : 0;
        return {};
      });
  if (!counted) {
    return Outcome(
        unexpected(map_not_null_violation(table, StorageError(std::move(counted).error()))));
  }
  // No row: nothing is written, as the row-by-row path writes nothing.
  if (count == 0) return Outcome(count);
  // The rows first, as the row-by-row path writes them before its held index entries.
  if (auto done = delete_keys_with_prefix(dml.txn, rows, dml.changes); !done) {
    return Outcome(unexpected(map_not_null_violation(table, std::move(done).error())));
  }
  for (const IndexMetadata& index : btree) {
    auto done = delete_keys_with_prefix(dml.txn, index_key_prefix(index.index_id), dml.changes);
    if (!done) return Outcome(unexpected(map_unique_violation(index, std::move(done).error())));
  }
  return Outcome(count);
}

// The held entries' bound: larger where an in-memory store sets no limit (see
// PendingIndexRemovals::kUnlimitedBound), charged to its account.
size_t pending_bound(KvTransaction& txn, std::shared_ptr<MemoryKv>& account) {
  account = txn.memory_account();
  if (account == nullptr || account->memory_limit()) {
    account.reset();
    return PendingIndexRemovals::kDefaultBound;
  }
  return PendingIndexRemovals::kUnlimitedBound;
}

}  // namespace

Result<ExecutionResult, ExecutorError> execute_delete(DmlContext& dml,
                                                      const PlannerCatalog& catalog,
                                                      const LogicalPlan::Delete& plan) {
  const TableMetadata* found = dml_lookup_table(catalog, plan.table);
  if (!found) return unexpected(ExecutorError::TableNotFound{plan.table});
  MORVEL_TRY_VOID(refuse_columnar_rows(*found, "DELETE"));
  const TableMetadata& table = *found;  // the catalog view's entry outlives the statement
  std::optional<JoinedSourceMatcher> joined;
  if (plan.join_source) joined.emplace(catalog, *plan.join_source);
  std::optional<PreparedExpr> filter;
  if (plan.filter) filter.emplace(*plan.filter.get());
  const int64_t now = current_statement_time();
  ForeignKeyReferences references(catalog);
  struct Lend {
    DmlContext& dml;
    ForeignKeyReferences* saved;
    ~Lend() { dml.references = saved; }
  } lend{dml, dml.references};
  dml.references = &references;

  // The B-tree entries of the deleted rows wait to go in key order while nothing in the
  // statement reads the table's B-tree indexes: no FROM table, no subquery in the WHERE, and no
  // foreign key referencing the table, whose actions could look rows of it up. The rows to
  // delete are chosen by a scan or from ids collected before the first batch.
  // No foreign key references the table: no action to take per deleted row (a failed lookup
  // of the references is met again, and reported, by those actions).
  const auto children = references.referencing(table);
  const bool referenced = !children || !(*children)->empty();
  std::optional<PendingIndexRemovals> pending;
  if (!joined && !(plan.filter && contains_subquery(*plan.filter.get()))) {
    if (!referenced) {
      if (auto all = delete_every_row(dml, catalog, table, plan)) {
        const uint64_t count = MORVEL_TRY(std::move(*all));
        return ExecutionResult::RowsAffected{count};
      }
      std::shared_ptr<MemoryKv> account;
      const size_t bound = pending_bound(dml.txn, account);
      pending.emplace(bound, std::move(account));
    }
  }
  PendingIndexRemovals* waiting = pending ? &*pending : nullptr;
  // Later batches see an earlier one's deletions only through the foreign-key actions, a
  // subquery or the USING table; the first error also depends on where a batch ends when the
  // actions run per batch. Elsewhere a batch of wide rows may end early.
  const bool boundaries_show =
      referenced || joined || (plan.filter && contains_subquery(*plan.filter.get()));

  DeletingRows deleting;
  std::vector<Row> returned;
  uint64_t count = 0;
  RowBatchReader reader(dml.txn, table, kDeleteBatchRows);
  MORVEL_TRY_VOID(reader.narrow_by_index(catalog, plan.filter.get(), plan.join_source.has_value()));
  if (dml.changes) reader.keep_row_bytes();
  reader.bound_write_batches(kDeleteBatchBytes, boundaries_show);
  while (true) {
    std::vector<StoredRow> stored = MORVEL_TRY(reader.next());
    if (stored.empty()) break;
    const KeptRowBytes bytes = reader.take_row_bytes();
    std::vector<Row> batch;
    batch.reserve(stored.size());
    for (StoredRow& r : stored) batch.push_back(Row{std::move(r.second), r.first});
    std::vector<Row> doomed;
    std::vector<ByteView> doomed_bytes;  // aligned with doomed, when the reader kept bytes
    for (size_t i = 0; i < batch.size(); ++i) {
      Row& row = batch[i];
      std::optional<std::vector<SqlValue>> combined;
      if (joined) {
        combined = MORVEL_TRY(joined->match(dml.txn, row.values, now));
        if (!combined) continue;
      }
      if (filter) {
        const RowContext context{
            combined ? std::span<const SqlValue>(*combined) : std::span<const SqlValue>(row.values),
            now};
        const bool keep = MORVEL_TRY(filter->evaluate_predicate(context));
        if (!keep) continue;
      }
      doomed.push_back(std::move(row));
      if (!bytes.empty()) doomed_bytes.push_back(bytes.row(i));
    }
    if (doomed.empty()) continue;
    if (referenced) {
      for (const Row& row : doomed) deleting.insert({table.table_id, row.row_id});
      for (const Row& row : doomed) {
        MORVEL_TRY_VOID(
            apply_foreign_key_delete_actions(dml, catalog, table, row.values, 0, deleting));
      }
    }
    MORVEL_TRY_VOID(delete_row_and_indexes(dml, catalog, table, doomed, doomed_bytes, waiting));
    if (waiting && waiting->full()) MORVEL_TRY_VOID(waiting->flush(dml));
    count += doomed.size();
    if (plan.returning) {
      for (Row& row : doomed) returned.push_back(std::move(row));
    }
  }
  if (waiting) MORVEL_TRY_VOID(waiting->flush(dml));
  if (!plan.returning) return ExecutionResult::RowsAffected{count};
  ResultSet result =
      MORVEL_TRY(project_result_rows(std::move(returned), *plan.returning, table.columns));
  return ExecutionResult::Query{std::move(result)};
}

}  // namespace morvel::sql
