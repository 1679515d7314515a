// Column types and names of relations the planner builds as literal rows: the common type of a
// VALUES column over its rows, the generated names column1, column2 ..., the declared columns of
// metadata answers, and the rows information_schema.columns lists for each catalog column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "sql/ast/expr.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/planner_error.h"
#include "sql/typed/typed_expr.h"
#include "sql/values/resolved_type.h"

namespace morvel::sql {

// The type a column has once `next` joins the values typed `current` so far: NULL takes the
// other side; equal types stay; Integer with BigInt is BigInt; any other two of Integer, BigInt,
// Float and Double are Double; two Decimals widen to the scale of the larger scale and enough
// integer digits for both (precision at most 38). Any other pair is T001 at (line, column) with
// expected the name of `current` and found that of `next`.
Result<ResolvedType, PlannerError> unify_types(const ResolvedType& current,
                                               const ResolvedType& next, uint64_t line,
                                               uint64_t column);

// "column1", "column2" ... over the types in order, every flag off.
std::vector<ColumnMetadata> values_column_metadata(const std::vector<ResolvedType>& types);

// One column per (name, type), in order, every flag off.
std::vector<ColumnMetadata> metadata_columns(
    const std::vector<std::pair<std::string_view, ResolvedType>>& columns);

// The SQL spelling of a literal expression (numbers as written, strings and intervals quoted with
// inner quotes doubled, TRUE / FALSE, NULL); none for any other expression.
std::optional<std::string> render_sql_literal(const ast::Expr& e);

// The eight literal values information_schema.columns shows for `column`, the table's column at
// `position` (counting from 0): catalog, namespace, table and column names, the position from 1
// (BIGINT), the default as SQL text when it is a literal (else NULL), "NO" / "YES" for
// nullability, and the type's display text.
std::vector<TypedExpr> information_schema_column_row(const TableMetadata& table,
                                                     const ColumnMetadata& column,
                                                     uint64_t position);

}  // namespace morvel::sql
