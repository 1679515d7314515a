// Small row operations shared by the row-changing statements: fitting a value to a column's
// type, checking an INSERT's column list against the table, and the row and clause operations
// of MERGE. No state, no storage.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/evaluator/prepared_expr.h"
#include "sql/functions/row_context.h"
#include "sql/values/resolved_type.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// The value to store in a column of `column_type`: NULL unchanged (NOT NULL is the caller's
// check), a vector of the column's dimension unchanged whatever its metric, a value whose own
// type equals the column type unchanged, anything else through cast_value (whose error is
// returned unchanged).
Result<SqlValue, ExecutorError> coerce_value_to_column_type(SqlValue value,
                                                            const ResolvedType& column_type);

// Whether coerce_value_to_column_type gives `value` back unchanged because it is NULL or of a
// kind without payload to compare that equals the column type's: told without a call. False
// says nothing (the coercion decides).
inline bool stored_unchanged(const SqlValue& value, const ResolvedType& column_type) {
  using K = SqlValueKind;
  using T = ResolvedType::Kind;
  switch (value.kind()) {
    case K::Null:
      return true;
    case K::Integer:
      return column_type.kind() == T::Integer;
    case K::BigInt:
      return column_type.kind() == T::BigInt;
    case K::Double:
      return column_type.kind() == T::Double;
    case K::Text:
      return column_type.kind() == T::Text;
    case K::Boolean:
      return column_type.kind() == T::Boolean;
    default:
      return false;
  }
}

// ColumnNotFound for the first listed name that is no column (bytewise, case included);
// unless the list names as many entries as the table has columns, ColumnRequired for the first
// unlisted column that is NOT NULL or PRIMARY KEY and has neither a DEFAULT nor a sequence.
// An empty list lists nothing.
Result<void, ExecutorError> check_insert_columns(std::span<const ColumnMetadata> columns,
                                                 std::span<const std::string> listed);

// Rows a MERGE inserts under one column list (the INSERT action's), in the order produced.
struct MergeInsertGroup {
  std::vector<std::string> columns;
  std::vector<std::vector<SqlValue>> rows;
};

// Copies of `a`'s values followed by copies of `b`'s.
std::vector<SqlValue> concat_values(std::span<const SqlValue> a, std::span<const SqlValue> b);

// One value per expression over `row`, in order, or the first evaluation error.
Result<std::vector<SqlValue>, ExecutorError> evaluate_value_list(
    std::span<const PreparedExpr> exprs, const RowContext& row);

// The first group whose column list equals `columns` (same names, same order, bytewise), or
// null.
MergeInsertGroup* find_insert_group(std::vector<MergeInsertGroup>& groups,
                                    std::span<const std::string> columns);

}  // namespace morvel::sql
