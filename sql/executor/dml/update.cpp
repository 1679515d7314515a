#include "sql/executor/dml/update.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "common/bytes.h"
#include "common/calendar.h"
#include "common/endian.h"
#include "core/kv/range_keys.h"
#include "core/kv/row_key.h"
#include "core/kv/value_copy.h"
#include "sql/catalog/stored_trees.h"
#include "sql/executor/dml/constraints.h"
#include "sql/executor/dml/foreign_key_actions.h"
#include "sql/executor/dml/joined_source.h"
#include "sql/executor/dml/kept_targets.h"
#include "sql/executor/dml/row_batches.h"
#include "sql/executor/dml/row_operations.h"
#include "sql/executor/dml/table_scope.h"
#include "sql/executor/evaluator/evaluator.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/executor/fts_bridge/fts_bridge.h"
#include "sql/executor/query/projection_columns.h"
#include "sql/executor/query/query_memory.h"
#include "sql/executor/query/subquery_tests.h"
#include "sql/executor/select/index_probe.h"
#include "sql/storage/index_storage.h"
#include "sql/storage/index_upkeep.h"
#include "sql/storage/table_storage.h"
#include "sql/values/relational_keys.h"
#include "sql/values/row_codec.h"
#include "sql/values/sql_value_eq.h"

namespace morvel::sql {
namespace {

constexpr size_t kUpdateBatchRows = 512;
// What a batch's rows may hold before it ends or, where its boundaries show, is charged.
constexpr uint64_t kUpdateBatchBytes = uint64_t{1} << 20;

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

// Writes the row's new values; `before` is its stored bytes as they are now.
Result<void, ExecutorError> write_row(DmlContext& dml, const TableMetadata& table,
                                      const RowUpdate& update, ByteView before) {
  if (auto valid = validate_row(table.columns, update.new_values); !valid) {
    return unexpected(map_not_null_violation(table, std::move(valid).error()));
  }
  RowKey::Buffer key;
  RowKey::encode_into(table.table_id, update.row_id, key);
  Bytes& bytes = thread_write_buffers().row;
  if (auto encoded = encode_row_into(update.new_values, bytes); !encoded) {
    return unexpected(map_not_null_violation(table, std::move(encoded).error()));
  }
  if (dml.changes) {
    if (auto noted = dml.changes->note_before(key, before); !noted) {
      return unexpected(map_not_null_violation(table, StorageError(std::move(noted).error())));
    }
  }
  if (auto put = dml.txn.put_view(key, bytes); !put) {
    return unexpected(map_not_null_violation(table, StorageError(std::move(put).error())));
  }
  return {};
}

}  // namespace

Result<void, ExecutorError> update_row_and_indexes(DmlContext& dml, const PlannerCatalog& catalog,
                                                   const TableMetadata& table,
                                                   std::span<const RowUpdate> updates) {
  if (updates.empty()) return {};
  return update_rows_with_indexes(dml, table, updates, table_indexes_by_method(catalog, table));
}

Result<void, ExecutorError> update_rows_with_indexes(DmlContext& dml, const TableMetadata& table,
                                                     std::span<const RowUpdate> updates,
                                                     const TableIndexes& indexes,
                                                     std::span<const ByteView> carried) {
  if (updates.empty()) return {};
  const bool read = carried.size() != updates.size();
  std::vector<StoredNow> now;
  if (read) {
    now.reserve(updates.size());
    for (const RowUpdate& u : updates) {
      StoredNow row = MORVEL_TRY(stored_now(dml, table, u.row_id));
      now.push_back(std::move(row));
    }
  }
  const auto stored_at = [&](size_t i) -> const std::vector<SqlValue>& {
    return read ? now[i].values : updates[i].old_values;
  };
  const auto bytes_at = [&](size_t i) { return read ? ByteView(now[i].bytes) : carried[i]; };
  const auto& [btree, fts, hnsw] = indexes;
  for (const IndexMetadata& index : btree) {
    std::optional<IndexStorage> storage;  // made once an entry moves
    for (size_t i = 0; i < updates.size(); ++i) {
      const RowUpdate& u = updates[i];
      const std::vector<SqlValue>& old = stored_at(i);
      if (same_at(index.column_indices, old, u.new_values)) continue;
      if (!storage) {
        storage.emplace(dml.txn, index, table.table_id);
        storage->track_changes(dml.changes);
      }
      IndexStorage& entries = *storage;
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
      MORVEL_TRY_VOID(fts_postings_on_update(dml.txn, index, table.table_id, u.row_id, stored_at(i),
                                             u.new_values));
    }
  }
  IndexUpkeepContext upkeep = dml.upkeep();
  for (const IndexMetadata& index : hnsw) {
    const auto column = MORVEL_TRY(hnsw_vector_column(table.columns, index));
    const std::vector<uint64_t> at = {column.second};
    for (size_t i = 0; i < updates.size(); ++i) {
      const RowUpdate& u = updates[i];
      if (same_at(at, stored_at(i), u.new_values)) continue;
      MORVEL_TRY_VOID(hnsw_on_row_insert(upkeep, table, index, u.row_id, u.new_values));
    }
  }
  for (size_t i = 0; i < updates.size(); ++i) {
    MORVEL_TRY_VOID(write_row(dml, table, updates[i], bytes_at(i)));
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
                                              std::span<RowUpdate> changes,
                                              const TableIndexes* indexes,
                                              std::span<const ByteView> carried,
                                              std::optional<bool> referenced) {
  if (changes.empty()) return {};
  if (!referenced) referenced = !catalog.tables_referencing(table.name).empty();
  // No foreign key references the table: no action to apply, no change to register.
  if (!*referenced) {
    if (indexes) return update_rows_with_indexes(dml, table, changes, *indexes, carried);
    return update_row_and_indexes(dml, catalog, table, changes);
  }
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
  if (indexes) return update_rows_with_indexes(dml, table, changes, *indexes, carried);
  return update_row_and_indexes(dml, catalog, table, changes);
}

namespace {

using UpdateTarget = KeptUpdateTarget;
using UpdateTargetSlot = decltype(ThreadKeptState::updates)::Slot;

// The kept target of the UPDATE of `name`, prepared now on a miss; null when none can be kept or
// a lookup fails (the caller looks up for itself and meets the error).
UpdateTargetSlot* kept_update_target(ThreadKeptState& state, const PlannerCatalog& catalog,
                                     const std::string& name) {
  const std::optional<uint64_t> version = kept_catalog_version(catalog);
  if (!version) return nullptr;
  bool fresh = false;
  UpdateTargetSlot* slot = state.updates.find(
      *version, [&](const UpdateTarget& kept) { return kept.name == name; }, fresh);
  if (!slot || !fresh) return slot;
  UpdateTarget& kept = slot->record;
  kept.checker.reset();
  const TableMetadata* table = dml_lookup_table(catalog, name);
  if (!table || !refuse_columnar_rows(*table, "UPDATE")) return nullptr;
  auto checker = RowConstraintChecker::prepare(catalog, *table);
  if (!checker) return nullptr;
  kept.name = name;
  kept.table = table;
  kept.checker.emplace(std::move(*checker));
  kept.indexes = table_indexes_by_method(catalog, *table);
  kept.narrows = !foreign_key_actions_may_reach(catalog, *table);
  kept.referenced = !catalog.tables_referencing(table->name).empty();
  kept.key_index.assign(table->columns.size(), nullptr);
  for (const IndexMetadata* index : catalog.indexes_for_table(table->name)) {
    if (index->unique && (!index->method || *index->method == IndexMethod::BTree) &&
        index->column_indices.size() == 1 && index->column_indices[0] < table->columns.size() &&
        !kept.key_index[index->column_indices[0]]) {
      kept.key_index[index->column_indices[0]] = index;
    }
  }
  slot->version = *version;
  return slot;
}

bool integer_type(const ResolvedType& type) {
  return type.kind() == ResolvedType::Kind::Integer || type.kind() == ResolvedType::Kind::BigInt;
}

// A filter `column = integer` (either way round; the integer a literal or a minus over one) over
// an INTEGER or BIGINT column: the column, and the value its index entry holds (none when no
// stored value can equal the integer).
struct FilterKey {
  uint64_t column = 0;
  std::optional<SqlValue> key;
};

std::optional<FilterKey> filter_key(const TypedExpr& filter, const TableMetadata& table) {
  using T = TypedExprKind;
  const auto* eq = filter.as<T::BinaryOp>();
  if (eq == nullptr || eq->op != ast::BinaryOperator::Eq) return std::nullopt;
  const bool column_left = eq->left->as<T::ColumnRef>() != nullptr;
  const auto* column = (column_left ? eq->left : eq->right)->as<T::ColumnRef>();
  const TypedExpr* constant = column_left ? eq->right.get() : eq->left.get();
  if (column == nullptr || column->column_index >= table.columns.size()) return std::nullopt;
  const ResolvedType& type = table.columns[column->column_index].data_type;
  if (!integer_type(type)) return std::nullopt;
  bool negated = false;
  if (const auto* minus = constant->as<T::UnaryOp>()) {
    if (minus->op != ast::UnaryOperator::Minus || !integer_type(constant->resolved_type)) {
      return std::nullopt;
    }
    negated = true;
    constant = minus->operand.get();
  }
  const auto* lit = constant->as<T::Literal>();
  if (lit == nullptr || lit->literal.kind != ast::Literal::Kind::Number ||
      !integer_type(constant->resolved_type)) {
    return std::nullopt;
  }
  const std::string& digits = lit->literal.text;
  uint64_t x = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), x);
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      x > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  const int64_t v = negated ? -static_cast<int64_t>(x) : static_cast<int64_t>(x);
  FilterKey out{column->column_index, std::nullopt};
  if (type.kind() == ResolvedType::Kind::BigInt) {
    out.key = SqlValue::big_int(v);
  } else if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
    out.key = SqlValue::integer(static_cast<int32_t>(v));
  }
  return out;
}

// The ids of the entries of `key` in `index` into `ids` (ascending, distinct), read as the
// general probe reads an equality of every column of an index; false when an entry is not of
// the index's shape (the general probe then decides). A unique index holds one entry of a key
// at most, so its search stops at the first: the search for a next one is a second descent.
// The probe's keys are built in the thread's buffers.
Result<bool, ExecutorError> key_entry_ids(KvTransaction& txn, const IndexMetadata& index,
                                          const SqlValue& key, std::vector<uint64_t>& ids) {
  ids.clear();
  WriteBuffers& buffers = thread_write_buffers();
  Bytes& prefix = buffers.probe;
  prefix.clear();
  if (!append_index_key_prefix(index.index_id, key, prefix)) return false;
  Bytes& end = buffers.probe_end;
  prefix_successor_into(prefix, end);
  if (end.empty()) return false;
  const size_t entry_size = prefix.size() + 8;
  bool usable = true;
  const auto take = [&](ByteView k) {
    usable = k.size() >= entry_size;
    if (usable) ids.push_back(load_be<uint64_t>(k.data() + k.size() - 8));
    return usable && !index.unique;
  };
  if (auto read = visit_range_keys(txn, prefix, end, take); !read) {
    return unexpected(ExecutorError(StorageError(std::move(read).error())));
  }
  if (!usable) return false;
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return true;
}

// Whether the stored row matches the filter's key; none when only the filter can tell.
std::optional<bool> row_has_key(std::span<const SqlValue> row, const FilterKey& key) {
  if (!key.key || key.column >= row.size()) return std::nullopt;
  const SqlValue& v = row[key.column];
  if (v.is_null()) return false;
  if (v.kind() != key.key->kind()) return std::nullopt;
  return sql_value_eq(v, *key.key);
}

// Whether a later batch of the UPDATE can see an earlier one's writes, or which error comes first
// can depend on where a batch ends (see execute_update).
bool update_boundaries_show(const PlannerCatalog& catalog, const TableMetadata& table,
                            const LogicalPlan::Update& plan, const TableIndexes& indexes) {
  if (plan.join_source || (plan.filter && contains_subquery(*plan.filter.get()))) return true;
  if (!indexes.fts.empty() || !indexes.hnsw.empty()) return true;
  for (const TypedAssignment& a : plan.assignments) {
    if (contains_subquery(a.value)) return true;
    for (const IndexMetadata& index : indexes.btree) {
      const auto& columns = index.column_indices;
      if (index.unique &&
          std::find(columns.begin(), columns.end(), a.column_index) != columns.end()) {
        return true;
      }
    }
  }
  return !catalog.tables_referencing(table.name).empty() ||
         foreign_key_actions_may_reach(catalog, table);
}

}  // namespace

Result<ExecutionResult, ExecutorError> execute_update(DmlContext& dml,
                                                      const PlannerCatalog& catalog,
                                                      const LogicalPlan::Update& plan) {
  ThreadKeptState& kept_state = thread_kept_state();
  UpdateTargetSlot* slot =
      plan.join_source ? nullptr : kept_update_target(kept_state, catalog, plan.table);
  const KeptSlotUse in_use(slot);
  UpdateTarget* kept = slot ? &slot->record : nullptr;
  const TableMetadata* found = kept ? kept->table : dml_lookup_table(catalog, plan.table);
  if (!found) return unexpected(ExecutorError::TableNotFound{plan.table});
  MORVEL_TRY_VOID(refuse_columnar_rows(*found, "UPDATE"));
  const TableMetadata& table = *found;  // the catalog view's entry outlives the statement
  std::optional<JoinedSourceMatcher> joined;
  if (plan.join_source) joined.emplace(catalog, *plan.join_source);
  RowBatchReader reader(dml.txn, table, kUpdateBatchRows);
  // A filter on a unique integer key reads its entry straight, and at most one row, whose
  // filter and values are evaluated without preparing them.
  std::optional<FilterKey> key;
  if (kept && kept->narrows && plan.filter && index_probes_enabled()) {
    key = filter_key(*plan.filter.get(), table);
    if (key && !kept->key_index[key->column]) key.reset();
  }
  // Without RETURNING, the one row a unique key names at most is read, changed and written
  // on its own (`single`; `single_id` its id, none when no row holds the key), without the
  // batches.
  bool single = false;
  std::optional<uint64_t> single_id;
  if (key) {
    // The thread's: nothing runs between the probe and the ids' use.
    std::vector<uint64_t>& ids = kept_state.key_ids;
    bool usable = true;
    if (!key->key) {
      ids.clear();
    } else {
      usable = MORVEL_TRY(key_entry_ids(dml.txn, *kept->key_index[key->column], *key->key, ids));
    }
    if (!usable) {
      key.reset();
    } else if (ids.size() <= 1 && !plan.returning) {
      single = true;
      if (!ids.empty()) single_id = ids.front();
    } else {
      reader.read_only(ids);
    }
  }
  if (!key) {
    MORVEL_TRY_VOID(
        reader.narrow_by_index(catalog, plan.filter.get(), plan.join_source.has_value()));
  }
  // Without a chain of actions back to the table nothing rewrites a row between its read here
  // and its write, so the write takes the values and bytes read instead of reading them again.
  const bool carry = kept && kept->narrows;
  if (carry) reader.keep_row_bytes();
  // A kept UPDATE's assignment may take its bound value as it is, its literal's text unwritten.
  const auto bound_value = [&](size_t i) { return kept_assigned_value(kept_state, plan, i); };
  std::optional<PreparedExpr> filter;
  std::vector<std::optional<PreparedExpr>> values;
  if (!key) {
    if (plan.filter) filter.emplace(*plan.filter.get());
    values.resize(plan.assignments.size());
    for (size_t i = 0; i < plan.assignments.size(); ++i) {
      if (!bound_value(i)) values[i].emplace(plan.assignments[i].value);
    }
  }
  std::optional<RowConstraintChecker> own_checker;
  if (!kept) {
    RowConstraintChecker prepared = MORVEL_TRY(RowConstraintChecker::prepare(catalog, table));
    own_checker.emplace(std::move(prepared));
  } else {
    kept->checker->rebind(catalog);
  }
  const RowConstraintChecker& checker = kept ? *kept->checker : *own_checker;
  const int64_t now = current_statement_time();
  StatementCaches caches(dml, catalog);
  const auto keeps = [&](const RowContext& context,
                         std::span<const SqlValue> row) -> Result<bool, ExecutorError> {
    if (filter) return filter->evaluate_predicate(context);
    if (!plan.filter) return true;
    if (const std::optional<bool> has = row_has_key(row, *key)) return *has;
    return evaluate_predicate(*plan.filter.get(), context);
  };
  const auto value_of = [&](size_t i,
                            const RowContext& context) -> Result<SqlValue, ExecutorError> {
    if (const SqlValue* v = bound_value(i)) return *v;
    return key ? evaluate_expr(plan.assignments[i].value, context) : values[i]->evaluate(context);
  };
  // The row's new values into `next` (its storage reused): false when the filter passes over the
  // row or its values would stay the same.
  const auto change_into = [&](std::span<const SqlValue> row, const RowContext& context,
                               std::vector<SqlValue>& next) -> Result<bool, ExecutorError> {
    const bool keep = MORVEL_TRY(keeps(context, row));
    if (!keep) return false;
    next.assign(row.begin(), row.end());
    for (size_t i = 0; i < plan.assignments.size(); ++i) {
      const uint64_t c = plan.assignments[i].column_index;
      if (c >= table.columns.size()) {
        return unexpected(ExecutorError::ColumnNotFound{"index " + std::to_string(c)});
      }
      SqlValue v = MORVEL_TRY(value_of(i, context));
      v = MORVEL_TRY(coerce_value_to_column_type(std::move(v), table.columns[c].data_type));
      if (v.is_null() && (table.columns[c].not_null || table.columns[c].primary_key)) {
        return unexpected(ConstraintViolation(ConstraintViolation::NotNull{table.columns[c].name}));
      }
      next[c] = std::move(v);
    }
    const bool unchanged = next.size() == row.size() &&
                           std::equal(next.begin(), next.end(), row.begin(), sql_value_eq);
    if (unchanged) return false;
    MORVEL_TRY_VOID(checker.validate(dml.txn, next, {}));
    return true;
  };
  // The row's change; none when the filter passes over it or its values would stay the same.
  const auto change_of =
      [&](StoredRow& row,
          const RowContext& context) -> Result<std::optional<RowUpdate>, ExecutorError> {
    using Out = std::optional<RowUpdate>;
    std::vector<SqlValue> next;
    const bool changed = MORVEL_TRY(change_into(row.second, context, next));
    if (!changed) return Out();
    return Out(RowUpdate{std::move(row.second), row.first, std::move(next)});
  };

  if (single) {
    if (!single_id) return ExecutionResult::RowsAffected{0};
    // As the batch reader reads one id: the stored row copied out under the transaction's
    // locks (on the stack when short), and decoded once they are given back.
    const uint64_t row_id = *single_id;
    RowKey::Buffer row_key;
    RowKey::encode_into(table.table_id, row_id, row_key);
    ValueCopy copy;
    if (auto read = copy.read(dml.txn, row_key); !read) {
      return unexpected(ExecutorError(StorageError(std::move(read).error())));
    }
    const std::optional<ByteView>& stored = copy.value();
    if (!stored) return ExecutionResult::RowsAffected{0};
    // The row's old and new values in the thread's vectors, kept from statement to statement
    // (a statement run meanwhile from this one, as an action's, takes vectors of its own).
    KeptUpdateRow& mine = kept_state.update_row;
    std::optional<KeptUpdateRow> own;
    KeptUpdateRow& held = mine.in_use ? own.emplace() : mine;
    const KeptUpdateRow::Use use(held);
    RowUpdate& change = held.change;
    change.row_id = row_id;
    if (auto decoded = decode_row_columns_into(*stored, {}, change.old_values); !decoded) {
      return unexpected(ExecutorError(std::move(decoded).error()));
    }
    const RowContext context{change.old_values, now};
    const bool changed = MORVEL_TRY(change_into(change.old_values, context, change.new_values));
    if (!changed) return ExecutionResult::RowsAffected{0};
    const ByteView before = *stored;
    MORVEL_TRY_VOID(write_row_changes(dml, catalog, table, std::span<RowUpdate>(&change, 1),
                                      &kept->indexes, std::span<const ByteView>(&before, 1),
                                      kept->referenced));
    return ExecutionResult::RowsAffected{1};
  }

  // Later batches see an earlier one's writes through the foreign-key actions, a subquery or
  // the FROM table, and which error comes first depends on where a batch ends when its writes
  // can be refused (a unique key whose columns change, a full-text or vector index). Elsewhere a
  // batch of wide rows may end early; where they show, it keeps its rows and is charged.
  std::optional<TableIndexes> own_indexes;
  const TableIndexes& indexes =
      kept ? kept->indexes : own_indexes.emplace(table_indexes_by_method(catalog, table));
  const bool boundaries_show = update_boundaries_show(catalog, table, plan, indexes);
  reader.bound_write_batches(kUpdateBatchBytes, boundaries_show);
  std::vector<Row> returned;
  uint64_t count = 0;
  std::vector<RowUpdate> changes;
  std::vector<ByteView> carried;  // aligned with changes, when carried
  const std::optional<bool> referenced =
      kept ? std::optional<bool>(kept->referenced) : std::nullopt;
  auto write_changes = [&]() -> Result<void, ExecutorError> {
    MORVEL_TRY_VOID(write_row_changes(dml, catalog, table, changes, kept ? &kept->indexes : nullptr,
                                      carried, referenced));
    count += changes.size();
    if (plan.returning) {
      for (RowUpdate& u : changes) returned.push_back(Row{std::move(u.new_values), u.row_id});
    }
    changes.clear();
    carried.clear();
    return {};
  };
  while (true) {
    std::vector<StoredRow> batch = MORVEL_TRY(reader.next());
    if (batch.empty()) break;
    const KeptRowBytes bytes = reader.take_row_bytes();
    // Where no batch sees another, the changes are written once their new values pass the
    // bound, as if the batch ended there: wide new values are never all held at once.
    uint64_t new_bytes = 0;
    for (size_t r = 0; r < batch.size(); ++r) {
      StoredRow& row = batch[r];
      std::optional<std::vector<SqlValue>> combined;
      if (joined) {
        combined = MORVEL_TRY(joined->match(dml.txn, row.second, now));
        if (!combined) continue;
      }
      const RowContext context{
          combined ? std::span<const SqlValue>(*combined) : std::span<const SqlValue>(row.second),
          now};
      std::optional<RowUpdate> change = MORVEL_TRY(change_of(row, context));
      if (!change) continue;
      changes.push_back(std::move(*change));
      const uint64_t held = MORVEL_TRY(reader.hold_beside(changes.back().new_values));
      if (carry) carried.push_back(bytes.row(r));
      if (!boundaries_show) {
        new_bytes += held;
        if (new_bytes > kUpdateBatchBytes) {
          MORVEL_TRY_VOID(write_changes());
          new_bytes = 0;
        }
      }
    }
    if (changes.empty()) continue;
    MORVEL_TRY_VOID(write_changes());
  }
  if (!plan.returning) return ExecutionResult::RowsAffected{count};
  ResultSet result =
      MORVEL_TRY(project_result_rows(std::move(returned), *plan.returning, table.columns));
  return ExecutionResult::Query{std::move(result)};
}

}  // namespace morvel::sql
