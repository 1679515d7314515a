// The value kinds a table's stored rows hold per column, as RowDecodePlan takes them: writes fit
// values to the column type first, so every non-NULL value of an INTEGER, BIGINT, DOUBLE or TEXT
// column has that kind. The scans over stored rows build their decode plans from it.
#pragma once

#include <span>
#include <vector>

#include "sql/catalog/catalog_metadata.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// The kind of the values of a column of type `t`; Null for a type the decode plans leave to the
// general reader.
inline SqlValueKind row_decode_kind(const ResolvedType& t) {
  switch (t.kind()) {
    case ResolvedType::Kind::Integer:
      return SqlValueKind::Integer;
    case ResolvedType::Kind::BigInt:
      return SqlValueKind::BigInt;
    case ResolvedType::Kind::Double:
      return SqlValueKind::Double;
    case ResolvedType::Kind::Text:
      return SqlValueKind::Text;
    default:
      return SqlValueKind::Null;
  }
}

// row_decode_kind of each column, in order.
inline std::vector<SqlValueKind> row_decode_kinds(std::span<const ColumnMetadata> columns) {
  std::vector<SqlValueKind> kinds;
  kinds.reserve(columns.size());
  for (const ColumnMetadata& c : columns) kinds.push_back(row_decode_kind(c.data_type));
  return kinds;
}

}  // namespace morvel::sql
