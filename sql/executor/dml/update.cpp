#include "sql/executor/dml/update.h"

#include <algorithm>
#include <string>

#include "common/calendar.h"
#include "sql/catalog/stored_trees.h"
#include "sql/executor/dml/constraints.h"
#include "sql/executor/dml/foreign_key_actions.h"
#include "sql/executor/dml/joined_source.h"
#include "sql/executor/dml/row_batches.h"
#include "sql/executor/dml/row_operations.h"
#include "sql/executor/dml/table_scope.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/fts_bridge/fts_bridge.h"
#include "sql/executor/query/projection_columns.h"
#include "sql/storage/index_storage.h"
#include "sql/storage/index_upkeep.h"
#include "sql/storage/table_storage.h"
#include "sql/values/relational_keys.h"
#include "sql/values/row_codec.h"
#include "sql/values/sql_value_eq.h"

namespace morvel::sql {
namespace {

constexpr size_t kUpdateBatchRows = 512;

bool same_at(std::span<const uint64_t> positions, std::span<const SqlValue> a,
             std::span<const SqlValue> b) {
  for (uint64_t c : positions) {
    if (c >= a.size() || c >= b.size() || !sql_value_eq(a[c], b[c])) return false;
  }
  return true;
}

// The row as stored now, its bytes and their values: index upkeep moves the entries of these,
// not of a copy taken earlier in the statement, which a cascade may have rewritten since; the
// bytes are the change journal's note of the row's former value.
struct StoredNow {
  Bytes bytes;
  std::vector<SqlValue> values;
};

Result<StoredNow, ExecutorError> stored_now(DmlContext& dml, const TableMetadata& table,
                                            uint64_t row_id) {
  auto present = dml.txn.get(encode_row_key(table.table_id, row_id));
  if (!present)
    return unexpected(map_not_null_violation(table, StorageError(std::move(present).error())));
  if (!*present) {
    return unexpected(
        ExecutorError(StorageError(StorageError::RowNotFound{table.table_id, row_id})));
  }
  auto values = decode_row(**present);
  if (!values) return unexpected(ExecutorError(std::move(values).error()));
  return StoredNow{std::move(**present), std::move(*values)};
}

// Writes the row's new values; `before` is its stored bytes, read just before by stored_now.
Result<void, ExecutorError> write_row(DmlContext& dml, const TableMetadata& table,
                                      const RowUpdate& update, Bytes before) {
  if (auto valid = validate_row(table.columns, update.new_values); !valid) {
    return unexpected(map_not_null_violation(table, std::move(valid).error()));
  }
  Bytes key = encode_row_key(table.table_id, update.row_id);
  auto bytes = encode_row(update.new_values);
  if (!bytes) return unexpected(map_not_null_violation(table, std::move(bytes).error()));
  if (dml.changes) {
    if (auto noted = dml.changes->note_before(key, std::move(before)); !noted) {
      return unexpected(map_not_null_violation(table, StorageError(std::move(noted).error())));
    }
  }
  if (auto put = dml.txn.put(std::move(key), std::move(*bytes)); !put) {
    return unexpected(map_not_null_violation(table, StorageError(std::move(put).error())));
  }
  return {};
}

}  // namespace

Result<void, ExecutorError> update_row_and_indexes(DmlContext& dml, const PlannerCatalog& catalog,
                                                   const TableMetadata& table,
                                                   std::span<const RowUpdate> updates) {
  if (updates.empty()) return {};
  std::vector<std::vector<SqlValue>> stored;
  std::vector<Bytes> stored_bytes;
  stored.reserve(updates.size());
  stored_bytes.reserve(updates.size());
  for (const RowUpdate& u : updates) {
    StoredNow now = MORVEL_TRY(stored_now(dml, table, u.row_id));
    stored.push_back(std::move(now.values));
    stored_bytes.push_back(std::move(now.bytes));
  }
  auto [btree, fts, hnsw] = table_indexes_by_method(catalog, table);
  for (const IndexMetadata& index : btree) {
    IndexStorage entries(dml.txn, index, table.table_id);
    entries.track_changes(dml.changes);
    for (size_t i = 0; i < updates.size(); ++i) {
      const RowUpdate& u = updates[i];
      const std::vector<SqlValue>& old = stored[i];
      if (same_at(index.column_indices, old, u.new_values)) continue;
      const bool old_null = index.unique && index_key_has_null(index, old);
      const bool new_null = index.unique && index_key_has_null(index, u.new_values);
      if (!old_null) {
        if (auto removed = entries.remove(old, u.row_id); !removed) {
          return unexpected(map_unique_violation(index, std::move(removed).error()));
        }
      }
      if (!new_null) {
        if (auto put = entries.insert(u.new_values, u.row_id); !put) {
          return unexpected(map_unique_violation(index, std::move(put).error()));
        }
      }
    }
  }
  for (const IndexMetadata& index : fts) {
    for (size_t i = 0; i < updates.size(); ++i) {
      const RowUpdate& u = updates[i];
      MORVEL_TRY_VOID(fts_postings_on_update(dml.txn, index, table.table_id, u.row_id, stored[i],
                                             u.new_values));
    }
  }
  IndexUpkeepContext upkeep = dml.upkeep();
  for (const IndexMetadata& index : hnsw) {
    const auto column = MORVEL_TRY(hnsw_vector_column(table.columns, index));
    const std::vector<uint64_t> at = {column.second};
    for (size_t i = 0; i < updates.size(); ++i) {
      const RowUpdate& u = updates[i];
      if (same_at(at, stored[i], u.new_values)) continue;
      MORVEL_TRY_VOID(hnsw_on_row_insert(upkeep, table, index, u.row_id, u.new_values));
    }
  }
  for (size_t i = 0; i < updates.size(); ++i) {
    MORVEL_TRY_VOID(write_row(dml, table, updates[i], std::move(stored_bytes[i])));
  }
  return {};
}

namespace {

// Lends a statement's caches to the foreign-key actions for as long as it runs, and puts back
// whatever the context held before.
class StatementCaches {
 public:
  StatementCaches(DmlContext& dml, const PlannerCatalog& catalog)
      : dml_(dml),
        references_(catalog),
        saved_references_(dml.references),
        saved_pending_(dml.pending_writes) {
    dml_.references = &references_;
    dml_.pending_writes = &pending_;
  }
  ~StatementCaches() {
    dml_.references = saved_references_;
    dml_.pending_writes = saved_pending_;
  }
  StatementCaches(const StatementCaches&) = delete;
  StatementCaches& operator=(const StatementCaches&) = delete;

 private:
  DmlContext& dml_;
  ForeignKeyReferences references_;
  PendingRowWrites pending_;
  ForeignKeyReferences* saved_references_;
  PendingRowWrites* saved_pending_;
};

}  // namespace

Result<void, ExecutorError> write_row_changes(DmlContext& dml, const PlannerCatalog& catalog,
                                              const TableMetadata& table,
                                              std::vector<RowUpdate>& changes) {
  if (changes.empty()) return {};
  std::optional<StatementCaches> own;
  if (!dml.pending_writes) own.emplace(dml, catalog);
  PendingRowWrites& pending = *dml.pending_writes;
  for (RowUpdate& u : changes) pending[{table.table_id, u.row_id}] = &u.new_values;
  Result<void, ExecutorError> done;
  for (const RowUpdate& u : changes) {
    done = apply_foreign_key_actions(dml, catalog, table, u.old_values, u.new_values, 0);
    if (!done) break;
  }
  for (const RowUpdate& u : changes) pending.erase({table.table_id, u.row_id});
  MORVEL_TRY_VOID(std::move(done));
  return update_row_and_indexes(dml, catalog, table, changes);
}

Result<ExecutionResult, ExecutorError> execute_update(DmlContext& dml,
                                                      const PlannerCatalog& catalog,
                                                      const LogicalPlan::Update& plan) {
  const TableMetadata* found = dml_lookup_table(catalog, plan.table);
  if (!found) return unexpected(ExecutorError::TableNotFound{plan.table});
  MORVEL_TRY_VOID(refuse_columnar_rows(*found, "UPDATE"));
  const TableMetadata& table = *found;  // the catalog view's entry outlives the statement
  std::optional<JoinedSourceMatcher> joined;
  if (plan.join_source) joined.emplace(catalog, *plan.join_source);
  std::optional<PreparedExpr> filter;
  if (plan.filter) filter.emplace(*plan.filter.get());
  std::vector<PreparedExpr> values;
  values.reserve(plan.assignments.size());
  for (const TypedAssignment& a : plan.assignments) values.emplace_back(a.value);
  const RowConstraintChecker checker = MORVEL_TRY(RowConstraintChecker::prepare(catalog, table));
  const int64_t now = current_statement_time();
  StatementCaches caches(dml, catalog);

  std::vector<Row> returned;
  uint64_t count = 0;
  RowBatchReader reader(dml.txn, table, kUpdateBatchRows);
  MORVEL_TRY_VOID(reader.narrow_by_index(catalog, plan.filter.get(), plan.join_source.has_value()));
  while (true) {
    std::vector<StoredRow> batch = MORVEL_TRY(reader.next());
    if (batch.empty()) break;
    std::vector<RowUpdate> changes;
    for (StoredRow& row : batch) {
      std::optional<std::vector<SqlValue>> combined;
      if (joined) {
        combined = MORVEL_TRY(joined->match(dml.txn, row.second, now));
        if (!combined) continue;
      }
      const RowContext context{
          combined ? std::span<const SqlValue>(*combined) : std::span<const SqlValue>(row.second),
          now};
      if (filter) {
        const bool keep = MORVEL_TRY(filter->evaluate_predicate(context));
        if (!keep) continue;
      }
      std::vector<SqlValue> next = row.second;
      for (size_t i = 0; i < plan.assignments.size(); ++i) {
        const uint64_t c = plan.assignments[i].column_index;
        if (c >= table.columns.size()) {
          return unexpected(ExecutorError::ColumnNotFound{"index " + std::to_string(c)});
        }
        SqlValue v = MORVEL_TRY(values[i].evaluate(context));
        v = MORVEL_TRY(coerce_value_to_column_type(std::move(v), table.columns[c].data_type));
        if (v.is_null() && (table.columns[c].not_null || table.columns[c].primary_key)) {
          return unexpected(
              ConstraintViolation(ConstraintViolation::NotNull{table.columns[c].name}));
        }
        next[c] = std::move(v);
      }
      const bool unchanged = next.size() == row.second.size() &&
                             std::equal(next.begin(), next.end(), row.second.begin(), sql_value_eq);
      if (unchanged) continue;
      MORVEL_TRY_VOID(checker.validate(dml.txn, next, {}));
      changes.push_back(RowUpdate{std::move(row.second), row.first, std::move(next)});
    }
    if (changes.empty()) continue;
    MORVEL_TRY_VOID(write_row_changes(dml, catalog, table, changes));
    count += changes.size();
    if (plan.returning) {
      for (RowUpdate& u : changes) returned.push_back(Row{std::move(u.new_values), u.row_id});
    }
  }
  if (!plan.returning) return ExecutionResult::RowsAffected{count};
  ResultSet result =
      MORVEL_TRY(project_result_rows(std::move(returned), *plan.returning, table.columns));
  return ExecutionResult::Query{std::move(result)};
}

}  // namespace morvel::sql
