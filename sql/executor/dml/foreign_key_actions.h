// The ON UPDATE and ON DELETE actions of the foreign keys that reference a changing row:
// refuse the change (NO ACTION, RESTRICT), carry it into the referencing rows (CASCADE) or set
// their foreign-key columns to NULL (SET NULL), level by level down chains of foreign keys.
// The referencing rows are found through an index over the foreign-key columns when the child
// table has one. Runs inside the statement's transaction and never undoes its writes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sql/ast/ddl.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/dml/constraints.h"
#include "sql/executor/dml/dml_context.h"
#include "sql/executor/dml/key_lookup.h"
#include "sql/planner/planner_catalog.h"

namespace morvel::sql {

inline constexpr uint32_t kMaxCascadeDepth = 64;

// The rows one statement is deleting, by (table id, row id): a cascade passes them over, so a
// row referencing itself, or rows referencing each other, end the recursion.
using DeletingRows = std::set<std::pair<uint32_t, uint64_t>>;

// The foreign keys that reference each parent table, gathered once per statement from the
// visible tables the catalog lists as referencing it (`catalog` must stay unchanged while this
// is used). Not thread-safe.
class ForeignKeyReferences {
 public:
  struct Reference {
    TableMetadata child;
    ast::TableConstraint::ForeignKey constraint;
    std::string description;  // the constraint's name, or "child(col, ...)"
    Result<std::vector<uint64_t>, ExecutorError> child_positions = std::vector<uint64_t>{};
    std::optional<KeyLookup> lookup;              // over child_positions, when they resolve
    std::optional<RowConstraintChecker> checker;  // the child's CHECKs, at first use
  };
  explicit ForeignKeyReferences(const PlannerCatalog& catalog) : catalog_(catalog) {}

  // Every foreign key of a visible table (the parent itself included) whose referenced table
  // is `parent`, table by table in table-id order, each table's in declaration order. Storage
  // (CorruptedData) when a table's stored constraint list cannot be read.
  Result<std::vector<Reference>*, ExecutorError> referencing(const TableMetadata& parent);

 private:
  const PlannerCatalog& catalog_;
  std::map<std::string, std::vector<Reference>> by_parent_;
};

// The refusal of a change that would leave referencing rows behind.
ExecutorError foreign_key_violation(const std::optional<std::string>& name,
                                    const std::string& table,
                                    const std::vector<std::string>& columns);

// Before a row of `parent` changes from `old_values` to `new_values`: for each foreign key whose
// referenced key changed (and held no NULL), the referencing rows are refused under NO ACTION
// and RESTRICT, and rewritten under CASCADE (the new key) and SET NULL, after their own
// referencing rows at depth + 1. A referencing row in dml.pending_writes is changed in its
// pending values instead of being written. Depth above 64: InvalidOperation("FOREIGN KEY
// CASCADE", "cascade depth exceeds 64"). CHECK failures of rewritten rows and write errors
// (NOT NULL for SET NULL on a NOT NULL column) are returned unchanged.
Result<void, ExecutorError> apply_foreign_key_actions(
    DmlContext& dml, const PlannerCatalog& catalog, const TableMetadata& parent,
    std::span<const SqlValue> old_values, std::span<const SqlValue> new_values, uint32_t depth);

// Before a row of `parent` is deleted: the referencing rows are refused under NO ACTION and
// RESTRICT, deleted under CASCADE (their own children first) and set to NULL in their
// foreign-key columns under SET NULL (through apply_foreign_key_actions at depth + 1). Rows in
// `deleting` are passed over; cascaded rows are added to it. The depth limit is as above. Does
// not delete the parent row itself.
Result<void, ExecutorError> apply_foreign_key_delete_actions(
    DmlContext& dml, const PlannerCatalog& catalog, const TableMetadata& parent,
    std::span<const SqlValue> row, uint32_t depth, DeletingRows& deleting);

}  // namespace morvel::sql
