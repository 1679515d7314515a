/*
 * Carries a change or removal of a parent row into the rows that reference it, by recursion. Each
 * entry point fetches the parent's references from a cache shared through the DmlContext, builds
 * the referenced key from the row, finds the child rows, then refuses, rewrites or deletes them.
 * Each child row is first treated as a parent in its own right, one level deeper, and the child
 * rows of a reference are written together afterwards. Setting a key to NULL on delete is an
 * update of the child, so the delete path crosses into the update path there.
 */
#include "sql/executor/dml/foreign_key_actions.h"

#include <algorithm>

#include "sql/catalog/stored_trees.h"
#include "sql/executor/dml/row_changes.h"
#include "sql/executor/dml/table_scope.h"
#include "sql/executor/dml/update.h"
#include "sql/values/sql_value_eq.h"

namespace morvel::sql {
namespace {

// One NULL column is enough: such a key references nothing and is referenced by nothing, so
// callers skip it before any lookup.
bool key_has_null(std::span<const SqlValue> key) {
  return std::any_of(key.begin(), key.end(), [](const SqlValue& v) { return v.is_null(); });
}

ExecutorError cascade_too_deep() {
  return ExecutorError::InvalidOperation{
      "FOREIGN KEY CASCADE", "cascade depth exceeds " + std::to_string(kMaxCascadeDepth)};
}

// Lends the statement's reference cache to the call, or one of its own when it has none.
class ReferencesInUse {
 public:
  // The outermost call creates the cache and publishes it in the context; recursive calls find it
  // set and share it, so each parent's references are gathered once.
  ReferencesInUse(DmlContext& dml, const PlannerCatalog& catalog) : dml_(dml) {
    if (!dml_.references) {
      own_.emplace(catalog);
      dml_.references = &*own_;
    }
  }
  ~ReferencesInUse() {
    // Only the instance that created the cache clears the pointer. Otherwise the context would
    // keep pointing at a destroyed object after the outermost call returns.
    if (own_) dml_.references = nullptr;
  }
  // A copy would hold a second cache while the context still pointed into the first.
  ReferencesInUse(const ReferencesInUse&) = delete;
  ReferencesInUse& operator=(const ReferencesInUse&) = delete;
  ForeignKeyReferences& get() { return *dml_.references; }

 private:
  DmlContext& dml_;
  std::optional<ForeignKeyReferences> own_;
};

Result<const RowConstraintChecker*, ExecutorError> child_checker(
    const PlannerCatalog& catalog, ForeignKeyReferences::Reference& ref) {
  // The checker is prepared on the first row that needs it and kept in the reference. A failed
  // preparation stores nothing, and the error goes to the caller.
  if (!ref.checker) {
    RowConstraintChecker checker = MORVEL_TRY(RowConstraintChecker::prepare(catalog, ref.child));
    ref.checker.emplace(std::move(checker));
  }
  return &*ref.checker;
}

// The referencing rows of one reference for `key` (no NULLs), in row-id order.
Result<std::vector<Row>, ExecutorError> referencing_rows(KvTransaction& txn,
                                                         const ForeignKeyReferences::Reference& ref,
                                                         std::span<const SqlValue> key) {
  // The lookup exists only when the column positions resolved, so this test must precede the
  // dereference below.
  if (!ref.child_positions) return unexpected(ref.child_positions.error());
  return ref.lookup->find_all(txn, key);
}

}  // namespace

Result<std::vector<ForeignKeyReferences::Reference>*, ExecutorError>
ForeignKeyReferences::referencing(const TableMetadata& parent) {
  auto known = by_parent_.find(parent.name);
  if (known != by_parent_.end()) return &known->second;
  std::vector<Reference> found;
  for (const TableMetadata* entry : catalog_.tables_referencing(parent.name)) {
    const TableMetadata& child = *entry;
    if (!child.constraints_json) continue;
    auto constraints = ast::table_constraints(child);
    if (!constraints) {
      return unexpected(ExecutorError(StorageError(StorageError::CorruptedData{
          "constraints of table " + child.name + ": " + constraints.error().message})));
    }
    for (ast::TableConstraint& entry : *constraints) {
      auto* fk = std::get_if<ast::TableConstraint::ForeignKey>(&entry.value);
      // The child may also have foreign keys to other tables; those are left out.
      if (!fk || fk->referenced_table != parent.name) continue;
      Reference ref;
      ref.child = child;
      ref.description = fk->name ? *fk->name : format_name_list(child.name, fk->columns);
      ref.child_positions = resolve_column_indexes(child, fk->columns);
      // A failure to resolve the columns is kept in the reference, not returned here. It surfaces
      // in referencing_rows, so only a change that really needs this foreign key fails on it.
      if (ref.child_positions) ref.lookup.emplace(catalog_, child, *ref.child_positions);
      // Moved last, because the description and the positions above still read the constraint's
      // columns.
      ref.constraint = std::move(*fk);
      found.push_back(std::move(ref));
    }
  }
  // Callers hold this pointer while recursion adds other parents. Inserting into a std::map does
  // not move existing entries, and a known parent's list is returned without being rebuilt, so it
  // stays valid.
  return &by_parent_.emplace(parent.name, std::move(found)).first->second;
}

ExecutorError foreign_key_violation(const std::optional<std::string>& name,
                                    const std::string& table,
                                    const std::vector<std::string>& columns) {
  return ConstraintViolation(
      ConstraintViolation::ForeignKey{name ? *name : format_name_list(table, columns)});
}

Result<void, ExecutorError> apply_foreign_key_actions(
    DmlContext& dml, const PlannerCatalog& catalog, const TableMetadata& parent,
    std::span<const SqlValue> old_values, std::span<const SqlValue> new_values, uint32_t depth) {
  // Depth 64 still runs and 65 is refused, which bounds the recursion when updates chain in a
  // cycle.
  if (depth > kMaxCascadeDepth) return unexpected(cascade_too_deep());
  ReferencesInUse references(dml, catalog);
  std::vector<ForeignKeyReferences::Reference>* refs =
      MORVEL_TRY(references.get().referencing(parent));
  for (ForeignKeyReferences::Reference& ref : *refs) {
    const ast::TableConstraint::ForeignKey& fk = ref.constraint;
    const std::vector<SqlValue> old_key =
        MORVEL_TRY(constraint_key_values(parent, fk.referenced_columns, old_values));
    const std::vector<SqlValue> new_key =
        MORVEL_TRY(constraint_key_values(parent, fk.referenced_columns, new_values));
    // An unchanged key leaves its references intact, so no child lookup is made. Changing a parent
    // from (5, 'a') to (5, 'b') compares key {5} with {5} and moves on.
    if (old_key.size() == new_key.size() &&
        std::equal(old_key.begin(), old_key.end(), new_key.begin(), sql_value_eq)) {
      continue;
    }
    if (key_has_null(old_key)) continue;
    std::vector<Row> rows = MORVEL_TRY(referencing_rows(dml.txn, ref, old_key));
    if (rows.empty()) continue;
    // Reached only when child rows exist, so a restricted key can still change while nothing
    // references it.
    if (fk.on_update == ast::ReferentialAction::NoAction ||
        fk.on_update == ast::ReferentialAction::Restrict) {
      return unexpected(foreign_key_violation(fk.name, ref.child.name, fk.columns));
    }
    const bool set_null = fk.on_update == ast::ReferentialAction::SetNull;
    const std::vector<uint64_t>& positions = *ref.child_positions;
    const RowConstraintChecker* checker = MORVEL_TRY(child_checker(catalog, ref));
    // The k-th foreign-key column takes the k-th value of the new key, whatever the column order
    // in the child. With positions {2, 0} and new key {7, 9}, values[2] becomes 7 and values[0]
    // becomes 9; under SET NULL both become NULL.
    const auto rewrite = [&](std::vector<SqlValue>& values) {
      for (size_t k = 0; k < positions.size() && positions[k] < values.size(); ++k) {
        values[positions[k]] = set_null || k >= new_key.size() ? SqlValue() : new_key[k];
      }
    };
    std::vector<RowUpdate> updates;
    for (Row& row : rows) {
      // A row the statement writes itself takes the change into its pending values.
      if (dml.pending_writes) {
        auto pending = dml.pending_writes->find({ref.child.table_id, row.row_id});
        if (pending != dml.pending_writes->end()) {
          std::vector<SqlValue>& values = *pending->second;
          // The rewrite happens in place, so the old values are copied first for the recursive
          // call to compare against.
          const std::vector<SqlValue> before = values;
          rewrite(values);
          MORVEL_TRY_VOID(checker->check_conditions(values));
          MORVEL_TRY_VOID(
              apply_foreign_key_actions(dml, catalog, ref.child, before, values, depth + 1));
          // Not added to updates: the statement writes the pending values itself.
          continue;
        }
      }
      std::vector<SqlValue> next = row.values;
      rewrite(next);
      MORVEL_TRY_VOID(checker->check_conditions(next));
      // The recursion reads row.values, so it has to finish before they are moved into the update
      // below.
      MORVEL_TRY_VOID(
          apply_foreign_key_actions(dml, catalog, ref.child, row.values, next, depth + 1));
      updates.push_back(RowUpdate{std::move(row.values), row.row_id, std::move(next)});
    }
    MORVEL_TRY_VOID(update_row_and_indexes(dml, catalog, ref.child, updates));
  }
  return {};
}

Result<void, ExecutorError> apply_foreign_key_delete_actions(
    DmlContext& dml, const PlannerCatalog& catalog, const TableMetadata& parent,
    std::span<const SqlValue> row, uint32_t depth, DeletingRows& deleting) {
  if (depth > kMaxCascadeDepth) return unexpected(cascade_too_deep());
  ReferencesInUse references(dml, catalog);
  std::vector<ForeignKeyReferences::Reference>* refs =
      MORVEL_TRY(references.get().referencing(parent));
  for (ForeignKeyReferences::Reference& ref : *refs) {
    const ast::TableConstraint::ForeignKey& fk = ref.constraint;
    const std::vector<SqlValue> key =
        MORVEL_TRY(constraint_key_values(parent, fk.referenced_columns, row));
    if (key_has_null(key)) continue;
    std::vector<Row> rows = MORVEL_TRY(referencing_rows(dml.txn, ref, key));
    if (rows.empty()) continue;
    switch (fk.on_delete) {
      case ast::ReferentialAction::NoAction:
      case ast::ReferentialAction::Restrict:
        return unexpected(foreign_key_violation(fk.name, ref.child.name, fk.columns));
      case ast::ReferentialAction::SetNull: {
        // Rows this statement deletes anyway are left as they are.
        std::erase_if(rows, [&](const Row& r) {
          return deleting.contains({ref.child.table_id, r.row_id});
        });
        const RowConstraintChecker* checker = MORVEL_TRY(child_checker(catalog, ref));
        std::vector<RowUpdate> updates;
        for (Row& r : rows) {
          std::vector<SqlValue> next = r.values;
          for (uint64_t p : *ref.child_positions) {
            if (p < next.size()) next[p] = SqlValue();
          }
          MORVEL_TRY_VOID(checker->check_conditions(next));
          // The nulled columns may themselves be a key that other tables reference. If a child row
          // goes from (10, 5) to (10, NULL), a foreign key on its second column sees 5 change to
          // NULL and applies its ON UPDATE action.
          MORVEL_TRY_VOID(
              apply_foreign_key_actions(dml, catalog, ref.child, r.values, next, depth + 1));
          updates.push_back(RowUpdate{std::move(r.values), r.row_id, std::move(next)});
        }
        MORVEL_TRY_VOID(update_row_and_indexes(dml, catalog, ref.child, updates));
        break;
      }
      case ast::ReferentialAction::Cascade: {
        // Rows this statement already deletes are passed over, so cycles end.
        std::erase_if(rows, [&](const Row& r) {
          // The insert both tests and marks. If rows 8 and 9 are found and 8 is already in the
          // set, 8 is dropped while 9 is recorded and kept. All siblings are marked before the
          // first recursion, so deeper levels already see them.
          return !deleting.insert({ref.child.table_id, r.row_id}).second;
        });
        for (const Row& r : rows) {
          MORVEL_TRY_VOID(apply_foreign_key_delete_actions(dml, catalog, ref.child, r.values,
                                                           depth + 1, deleting));
        }
        // The rows go only after their own descendants have been handled, so a refusal further
        // down returns before this level is removed.
        MORVEL_TRY_VOID(delete_row_and_indexes(dml, catalog, ref.child, rows));
        break;
      }
    }
  }
  return {};
}

}  // namespace morvel::sql
