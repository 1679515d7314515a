// CHECK and foreign-key checks of a new or changed row against its table's declared
// constraints, before the row is written. UNIQUE and PRIMARY KEY are enforced by the row and
// index storage when the row is stored; NOT NULL by the storage's row check.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "core/kv/kv_store.h"
#include "sql/ast/ddl.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"
#include "sql/planner/planner_catalog.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// One table's CHECK and FOREIGN KEY constraints prepared for the rows of one statement: the
// constraint list is decoded and the CHECK conditions typed once, and each referenced table
// (with a unique index over the referenced columns, when it has one) is looked up at its
// first use. Borrows `catalog`, which must stay unchanged while the checker is used (the
// dispatcher holds the catalog lock for the statement). Not thread-safe.
class RowConstraintChecker {
 public:
  // Fails only when the stored constraint list cannot be read (Storage, CorruptedData).
  static Result<RowConstraintChecker, ExecutorError> prepare(const PlannerCatalog& catalog,
                                                             const TableMetadata& table);
  RowConstraintChecker(RowConstraintChecker&&) noexcept;
  RowConstraintChecker& operator=(RowConstraintChecker&&) noexcept;
  ~RowConstraintChecker();

  // Every CHECK in declaration order; only FALSE fails (ConstraintViolation::Check with the
  // constraint's name, or "CHECK"); NULL and non-Boolean results pass. A condition that does
  // not type fails with ExecutorError::Planner; evaluation errors are returned unchanged.
  Result<void, ExecutorError> check_conditions(std::span<const SqlValue> row) const;

  // check_conditions, then every FOREIGN KEY in declaration order: a key holding a NULL
  // passes; otherwise a referenced row with equal values (sql_value_eq) must exist among
  // `pending` (rows of the same statement not yet stored; only for a self reference) or the
  // referenced table's stored rows, else ConstraintViolation::ForeignKey with the constraint's
  // name or "table(col, ...)". TableNotFound for a referenced table that is not visible. Reads
  // through `txn`, writes nothing.
  Result<void, ExecutorError> validate(KvTransaction& txn, std::span<const SqlValue> row,
                                       std::span<const std::vector<SqlValue>> pending) const;

  bool has_foreign_keys() const;
  // No CHECK and no FOREIGN KEY: validate passes every row without reading it.
  bool checks_nothing() const;

  // Borrows `catalog` in place of the one prepared with; it must show the same tables and
  // indexes (a checker kept between statements under one catalog version).
  void rebind(const PlannerCatalog& catalog);

  // While on, a foreign key found among the stored rows is remembered (by its values' bytes)
  // and not looked up again. Only for runs that insert and never change or delete a stored
  // row, where a parent once found stays; forget_found_keys() empties the memory.
  void remember_found_keys(bool on);
  void forget_found_keys();

 private:
  struct State;
  explicit RowConstraintChecker(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One-shot forms of the checker, for callers with a single row.
Result<void, ExecutorError> evaluate_check_constraints(const PlannerCatalog& catalog,
                                                       const TableMetadata& table,
                                                       std::span<const SqlValue> row);
Result<void, ExecutorError> validate_row_constraints(
    KvTransaction& txn, const PlannerCatalog& catalog, const TableMetadata& table,
    std::span<const SqlValue> row, std::span<const std::vector<SqlValue>> pending);

}  // namespace morvel::sql
