#include "sql/executor/dml/insert.h"

#include <memory>
#include <utility>

#include "common/calendar.h"
#include "common/thread_heap.h"
#include "sql/catalog/stored_trees.h"
#include "sql/executor/ddl/sequences.h"
#include "sql/executor/dml/constraints.h"
#include "sql/executor/dml/kept_targets.h"
#include "sql/executor/dml/on_conflict.h"
#include "sql/executor/dml/row_operations.h"
#include "sql/executor/dml/table_scope.h"
#include "sql/executor/evaluator/evaluator.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/fts_bridge/fts_bridge.h"
#include "sql/executor/query/projection_columns.h"
#include "sql/planner/type_checker/type_checker.h"
#include "sql/storage/index_storage.h"
#include "sql/storage/table_storage.h"

namespace morvel::sql {
namespace {

using SourceRows = std::vector<std::vector<SqlValue>>;

Result<ast::Expr, ExecutorError> stored_column_default(const ColumnMetadata& column) {
  auto tree = ast::column_default(column);
  if (!tree) {
    return unexpected(ExecutorError(StorageError(StorageError::CorruptedData{
        "default of column " + column.name + ": " + tree.error().message})));
  }
  if (!*tree) return unexpected(ExecutorError::InvalidOperation{"INSERT", "column has no default"});
  return std::move(**tree);
}

Result<TypedExpr, ExecutorError> type_column_default(const PlannerCatalog& catalog,
                                                     const TableMetadata& table,
                                                     const ast::Expr& default_expr) {
  const ScopeRelation scope = build_table_scope(table, 0);
  const TypeChecker checker(&catalog);
  auto typed = checker.check_expr(default_expr, Scope(&scope, 1), checker.subquery_planner());
  if (!typed) return unexpected(ExecutorError(std::move(typed).error()));
  return std::move(*typed);
}

// The DEFAULTs of one statement, typed and prepared at their first use and evaluated for
// every row that needs them.
class StatementDefaults {
 public:
  StatementDefaults(const PlannerCatalog& catalog, const TableMetadata& table)
      : catalog_(catalog), table_(table) {}

  Result<SqlValue, ExecutorError> value(size_t column, const RowContext& context) {
    // Sized at the first DEFAULT: most statements list every column and need none.
    if (slots_.empty()) slots_.resize(table_.columns.size());
    Slot& slot = slots_[column];
    if (!slot.prepared) {
      const ast::Expr tree = MORVEL_TRY(stored_column_default(table_.columns[column]));
      TypedExpr typed = MORVEL_TRY(type_column_default(catalog_, table_, tree));
      slot.typed = std::make_unique<TypedExpr>(std::move(typed));
      slot.prepared = std::make_unique<PreparedExpr>(*slot.typed);
    }
    SqlValue v = MORVEL_TRY(slot.prepared->evaluate(context));
    return coerce_value_to_column_type(std::move(v), table_.columns[column].data_type);
  }

 private:
  struct Slot {
    std::unique_ptr<TypedExpr> typed;
    std::unique_ptr<PreparedExpr> prepared;
  };
  const PlannerCatalog& catalog_;
  const TableMetadata& table_;
  std::vector<Slot> slots_;
};

// Target column positions of the listed names (the first column of each exact name).
Result<std::vector<size_t>, ExecutorError> target_positions(
    const TableMetadata& table, const std::vector<std::string>& columns) {
  std::vector<size_t> positions;
  positions.reserve(columns.size());
  for (const std::string& name : columns) {
    const std::optional<size_t> at = find_column(table, nullptr, name);
    if (!at) return unexpected(ExecutorError::ColumnNotFound{name});
    positions.push_back(*at);
  }
  return positions;
}

ExecutorError count_mismatch(size_t targets, size_t values) {
  return ExecutorError::InvalidOperation{
      "INSERT",
      "column/value count mismatch: " + std::to_string(targets) + " vs " + std::to_string(values)};
}

// Unlisted columns with a DEFAULT take it; the others stay NULL.
Result<void, ExecutorError> fill_defaults(StatementDefaults& defaults, const TableMetadata& table,
                                          const std::vector<bool>& listed,
                                          std::vector<SqlValue>& row, const RowContext& context) {
  for (size_t c = 0; c < table.columns.size(); ++c) {
    if (listed[c] || !table.columns[c].default_json) continue;
    row[c] = MORVEL_TRY(defaults.value(c, context));
  }
  return {};
}

Result<InsertTarget, ExecutorError> insert_target(const PlannerCatalog& catalog,
                                                  const std::string& name,
                                                  const std::vector<std::string>& columns) {
  const TableMetadata* found = dml_lookup_table(catalog, name);
  if (!found) return unexpected(ExecutorError::TableNotFound{name});
  MORVEL_TRY_VOID(refuse_columnar_rows(*found, "INSERT"));
  InsertTarget target{found, {}, {}};
  MORVEL_TRY_VOID(check_insert_columns(found->columns, columns));
  target.positions = MORVEL_TRY(target_positions(*found, columns));
  target.listed.assign(found->columns.size(), false);
  for (size_t p : target.positions) target.listed[p] = true;
  return target;
}

Result<ResultSet, ExecutorError> returning_rows(std::vector<Row> rows, const Projection& returning,
                                                const TableMetadata& table) {
  return project_result_rows(std::move(rows), returning, table.columns);
}

}  // namespace

Result<SqlValue, ExecutorError> evaluate_column_default(const PlannerCatalog& catalog,
                                                        const TableMetadata& table,
                                                        const ast::Expr& default_expr,
                                                        const ColumnMetadata& column,
                                                        const RowContext& context) {
  const TypedExpr typed = MORVEL_TRY(type_column_default(catalog, table, default_expr));
  SqlValue value = MORVEL_TRY(evaluate_expr(typed, context));
  return coerce_value_to_column_type(std::move(value), column.data_type);
}

namespace {

// insert_row_batch with the table's checker and indexes prepared. The rows that pass phase 1
// are gathered at the front of `rows` in their order; what is left in `rows` afterwards is
// unspecified.
Result<ExecutionResult, ExecutorError> insert_prepared_rows(
    DmlContext& dml, const PlannerCatalog& catalog, const TableMetadata& table,
    std::span<std::vector<SqlValue>> rows, const std::optional<OnConflictPlan>& conflict,
    const std::optional<Projection>& returning, RowConstraintChecker& checker,
    const TableIndexes& indexes) {
  // Phase 1: generated values, ON CONFLICT and checks; nothing but sequence states and the
  // rows DO UPDATE rewrites is written.
  // Without ON CONFLICT nothing stored changes before phase 2, so a parent found stays found.
  checker.remember_found_keys(!conflict);
  std::optional<ConflictStep> on_conflict;
  if (conflict) on_conflict.emplace(catalog, table, *conflict);
  std::vector<Row> updated;
  size_t passed = 0;
  for (std::vector<SqlValue>& row : rows) {
    for (size_t c = 0; c < table.columns.size() && c < row.size(); ++c) {
      const ColumnMetadata& column = table.columns[c];
      if (!column.generated_sequence || !row[c].is_null()) continue;
      const int64_t next =
          MORVEL_TRY(next_sequence_value(dml.txn, dml.writable, *column.generated_sequence));
      row[c] = MORVEL_TRY(coerce_value_to_column_type(SqlValue::big_int(next), column.data_type));
    }
    if (on_conflict) {
      const ConflictStep::Outcome outcome =
          MORVEL_TRY(on_conflict->apply(dml, checker, row, updated));
      if (outcome != ConflictStep::Outcome::Insert) continue;
    }
    // The rows before `row` that passed are the statement's earlier rows.
    MORVEL_TRY_VOID(checker.validate(dml.txn, row, rows.first(passed)));
    // Swapped rather than moved: a row left behind keeps its room for the caller.
    if (&row != &rows[passed]) std::swap(row, rows[passed]);
    ++passed;
  }
  const std::span<std::vector<SqlValue>> pending = rows.first(passed);

  // Phase 2: every row, then each index over all rows. Row i takes row_id_at(first_id, i).
  const auto& [btree, fts, hnsw] = indexes;
  TableStorage storage(dml.txn, table);
  storage.track_changes(dml.changes);
  auto first_id = TableStorage::reserve_row_ids(dml.txn, table.table_id, pending.size());
  if (!first_id) return unexpected(map_not_null_violation(table, std::move(first_id).error()));
  for (size_t i = 0; i < pending.size(); ++i) {
    const uint64_t id = TableStorage::row_id_at(*first_id, i);
    if (auto put = storage.insert(id, pending[i]); !put) {
      return unexpected(map_not_null_violation(table, std::move(put).error()));
    }
  }
  for (const IndexMetadata& index : btree) {
    IndexStorage entries(dml.txn, index, table.table_id);
    entries.track_changes(dml.changes);
    for (size_t i = 0; i < pending.size(); ++i) {
      // A unique index holds no entry for a key with a NULL.
      if (index.unique && index_key_has_null(index, pending[i])) continue;
      if (auto put = entries.insert(pending[i], TableStorage::row_id_at(*first_id, i)); !put) {
        return unexpected(map_unique_violation(index, std::move(put).error()));
      }
    }
  }
  for (const IndexMetadata& index : fts) {
    for (size_t i = 0; i < pending.size(); ++i) {
      MORVEL_TRY_VOID(fts_postings_on_insert(dml.txn, index, table.table_id,
                                             TableStorage::row_id_at(*first_id, i), pending[i]));
    }
  }
  if (hnsw.empty() && !returning) return ExecutionResult::RowsAffected{pending.size()};
  std::vector<RowBatchEntry> inserted;
  inserted.reserve(pending.size());
  for (size_t i = 0; i < pending.size(); ++i) {
    inserted.push_back(RowBatchEntry{TableStorage::row_id_at(*first_id, i), std::move(pending[i])});
  }
  IndexUpkeepContext upkeep = dml.upkeep();
  MORVEL_TRY_VOID(maintain_hnsw_indexes_on_insert(upkeep, table, hnsw, inserted));

  if (!returning) return ExecutionResult::RowsAffected{inserted.size()};
  // Rewritten rows first, in statement order, then the inserted ones.
  std::vector<Row> out = std::move(updated);
  out.reserve(out.size() + inserted.size());
  for (RowBatchEntry& entry : inserted) out.push_back(Row{std::move(entry.values), entry.row_id});
  ResultSet result = MORVEL_TRY(returning_rows(std::move(out), *returning, table));
  return ExecutionResult::Query{std::move(result)};
}

// insert_prepared_rows with the table's checker and indexes prepared for this statement alone.
Result<ExecutionResult, ExecutorError> insert_unprepared_rows(
    DmlContext& dml, const PlannerCatalog& catalog, const TableMetadata& table,
    std::span<std::vector<SqlValue>> rows, const std::optional<OnConflictPlan>& conflict,
    const std::optional<Projection>& returning) {
  RowConstraintChecker checker = MORVEL_TRY(RowConstraintChecker::prepare(catalog, table));
  const TableIndexes indexes = table_indexes_by_method(catalog, table);
  return insert_prepared_rows(dml, catalog, table, rows, conflict, returning, checker, indexes);
}

using KeptTarget = KeptInsertTarget;
using KeptTargetSlot = decltype(ThreadKeptState::inserts)::Slot;

// The kept target of the statement, prepared now on a miss; null when the statement cannot
// keep one (a transaction's catalog changes, keeping turned off, every slot in use) or when a
// lookup fails (the caller repeats it for the error).
KeptTargetSlot* kept_target(const PlannerCatalog& catalog, const std::string& name,
                            const std::vector<std::string>& columns) {
  const std::optional<uint64_t> version = kept_catalog_version(catalog);
  if (!version) return nullptr;
  bool fresh = false;
  KeptTargetSlot* slot = thread_kept_state().inserts.find(
      *version,
      [&](const KeptTarget& kept) { return kept.table == name && kept.columns == columns; }, fresh);
  if (!slot || !fresh) return slot;
  KeptTarget& kept = slot->record;
  kept.checker.reset();
  auto target = insert_target(catalog, name, columns);
  if (!target) return nullptr;
  auto checker = RowConstraintChecker::prepare(catalog, *target->table);
  if (!checker) return nullptr;
  kept.table = name;
  kept.columns = columns;
  kept.indexes = table_indexes_by_method(catalog, *target->table);
  kept.target = std::move(*target);
  kept.checker.emplace(std::move(*checker));
  slot->version = *version;
  return slot;
}

}  // namespace

Result<ExecutionResult, ExecutorError> insert_row_batch(
    DmlContext& dml, const PlannerCatalog& catalog, const TableMetadata& table, SourceRows rows,
    const std::optional<OnConflictPlan>& conflict, const std::optional<Projection>& returning) {
  return insert_unprepared_rows(dml, catalog, table, rows, conflict, returning);
}

namespace {

// The rows of a VALUES statement, kept on the thread from one statement to the next so that
// each row's vector keeps its room: a short INSERT repeated in a loop allocates no row. Values
// are emptied when the statement ends (a long text is not held on to), and a statement of more
// than kMaxRows rows or kMaxValues values, or one run while another holds the rows, takes rows of
// its own: what stays held is bounded whatever the statements were.
struct KeptValueRows {
  static constexpr size_t kMaxRows = 1024;
  static constexpr size_t kMaxValues = 4096;
  SourceRows rows;
  bool in_use = false;
};

class ValueRowsUse {
 public:
  ValueRowsUse(size_t count, size_t columns) {
    KeptValueRows& kept = thread_heap_object<KeptValueRows>();
    if (kept.in_use || count > KeptValueRows::kMaxRows ||
        count * columns > KeptValueRows::kMaxValues) {
      own_.resize(count);
      rows_ = own_;
      return;
    }
    kept_ = &kept;
    kept.in_use = true;
    if (kept.rows.size() < count) kept.rows.resize(count);
    rows_ = std::span<std::vector<SqlValue>>(kept.rows).first(count);
  }
  ~ValueRowsUse() {
    if (kept_ == nullptr) return;
    for (std::vector<SqlValue>& row : rows_) row.clear();
    kept_->in_use = false;
  }
  ValueRowsUse(const ValueRowsUse&) = delete;
  ValueRowsUse& operator=(const ValueRowsUse&) = delete;

  std::span<std::vector<SqlValue>> rows() const { return rows_; }

 private:
  KeptValueRows* kept_ = nullptr;
  SourceRows own_;
  std::span<std::vector<SqlValue>> rows_;
};

// VALUES rows, each given by `row_at(i)` for i below `count`: a row of expressions, or of the
// values they evaluate to.
template <class RowAt>
Result<ExecutionResult, ExecutorError> insert_value_rows(DmlContext& dml,
                                                         const PlannerCatalog& catalog,
                                                         const LogicalPlan::Insert& plan,
                                                         size_t count, RowAt&& row_at) {
  KeptTargetSlot* slot = kept_target(catalog, plan.table, plan.columns);
  const KeptSlotUse in_use(slot);
  KeptTarget* kept = slot ? &slot->record : nullptr;
  std::optional<InsertTarget> own;
  if (!kept) {
    InsertTarget looked_up = MORVEL_TRY(insert_target(catalog, plan.table, plan.columns));
    own.emplace(std::move(looked_up));
  }
  const InsertTarget& target = kept ? kept->target : *own;
  const TableMetadata& table = *target.table;
  const RowContext context{{}, current_statement_time()};
  StatementDefaults defaults(catalog, table);
  // Whether an unlisted column takes a DEFAULT: else no row needs fill_defaults' walk.
  bool defaulted = false;
  for (size_t c = 0; c < table.columns.size(); ++c) {
    defaulted = defaulted || (!target.listed[c] && table.columns[c].default_json);
  }
  const ValueRowsUse use(count, table.columns.size());
  const std::span<std::vector<SqlValue>> rows = use.rows();
  for (size_t r = 0; r < count; ++r) {
    const auto exprs = row_at(r);
    if (exprs.size() != plan.columns.size()) {
      return unexpected(count_mismatch(plan.columns.size(), exprs.size()));
    }
    std::vector<SqlValue>& row = rows[r];
    row.clear();
    row.resize(table.columns.size());
    for (size_t i = 0; i < exprs.size(); ++i) {
      const size_t c = target.positions[i];
      SqlValue value;
      if constexpr (std::is_same_v<decltype(exprs), const std::span<const SqlValue>>) {
        // A bound value the column stores as it is goes straight into the row.
        if (stored_unchanged(exprs[i], table.columns[c].data_type)) {
          row[c] = exprs[i];
          continue;
        }
        value = exprs[i];
      } else {
        value = MORVEL_TRY(evaluate_expr(exprs[i], context));
      }
      row[c] =
          MORVEL_TRY(coerce_value_to_column_type(std::move(value), table.columns[c].data_type));
    }
    if (defaulted) MORVEL_TRY_VOID(fill_defaults(defaults, table, target.listed, row, context));
  }
  if (!kept) {
    return insert_unprepared_rows(dml, catalog, table, rows, plan.conflict, plan.returning);
  }
  RowConstraintChecker& checker = *kept->checker;
  checker.rebind(catalog);
  // Parents found by an earlier statement may be gone since.
  checker.forget_found_keys();
  return insert_prepared_rows(dml, catalog, table, std::move(rows), plan.conflict, plan.returning,
                              checker, kept->indexes);
}

}  // namespace

Result<ExecutionResult, ExecutorError> execute_insert(DmlContext& dml,
                                                      const PlannerCatalog& catalog,
                                                      const LogicalPlan::Insert& plan) {
  return insert_value_rows(dml, catalog, plan, plan.values.size(),
                           [&](size_t r) { return std::span<const TypedExpr>(plan.values[r]); });
}

Result<ExecutionResult, ExecutorError> execute_insert_rows(
    DmlContext& dml, const PlannerCatalog& catalog, const LogicalPlan::Insert& plan,
    std::span<const std::vector<TypedExpr>> rows) {
  return insert_value_rows(dml, catalog, plan, rows.size(),
                           [&](size_t r) { return std::span<const TypedExpr>(rows[r]); });
}

Result<ExecutionResult, ExecutorError> execute_insert_values(
    DmlContext& dml, const PlannerCatalog& catalog, const LogicalPlan::Insert& plan,
    std::span<const std::vector<SqlValue>> rows) {
  return insert_value_rows(dml, catalog, plan, rows.size(),
                           [&](size_t r) { return std::span<const SqlValue>(rows[r]); });
}

Result<ExecutionResult, ExecutorError> insert_rows(DmlContext& dml, const PlannerCatalog& catalog,
                                                   const std::string& table_name,
                                                   const std::vector<std::string>& columns,
                                                   SourceRows source,
                                                   const std::optional<OnConflictPlan>& conflict,
                                                   const std::optional<Projection>& returning) {
  const InsertTarget target = MORVEL_TRY(insert_target(catalog, table_name, columns));
  const TableMetadata& table = *target.table;
  const RowContext context{{}, current_statement_time()};
  StatementDefaults defaults(catalog, table);
  SourceRows rows;
  rows.reserve(source.size());
  for (std::vector<SqlValue>& values : source) {
    if (values.size() != columns.size()) {
      return unexpected(count_mismatch(columns.size(), values.size()));
    }
    std::vector<SqlValue> row(table.columns.size());
    for (size_t i = 0; i < values.size(); ++i) {
      const size_t c = target.positions[i];
      row[c] =
          MORVEL_TRY(coerce_value_to_column_type(std::move(values[i]), table.columns[c].data_type));
    }
    MORVEL_TRY_VOID(fill_defaults(defaults, table, target.listed, row, context));
    rows.push_back(std::move(row));
  }
  return insert_row_batch(dml, catalog, table, std::move(rows), conflict, returning);
}

Result<ExecutionResult, ExecutorError> insert_query_result(DmlContext& dml,
                                                           const PlannerCatalog& catalog,
                                                           const LogicalPlan::InsertSelect& plan,
                                                           ExecutionResult source) {
  auto* query = source.as<ExecutionResult::Query>();
  if (!query) {
    return unexpected(ExecutorError::InvalidOperation{"INSERT ... SELECT",
                                                      "SELECT source did not return query rows"});
  }
  return insert_rows(dml, catalog, plan.table, plan.columns, std::move(query->result.rows),
                     plan.conflict, plan.returning);
}

}  // namespace morvel::sql
