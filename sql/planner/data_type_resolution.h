// The resolved type of a written SQL type: synonyms collapse (INT and INTEGER, BOOL and
// BOOLEAN, the serial types), nested types resolve in place. Never fails.
#pragma once

#include "sql/ast/data_type.h"
#include "sql/values/resolved_type.h"

namespace morvel::sql {

// Integer/Int/SmallSerial/Serial -> Integer, BigInt/BigSerial -> BigInt, Bool -> Boolean, a
// vector without a metric -> Cosine; everything else maps to the variant of the same name.
ResolvedType resolve_data_type(const ast::DataType& written);

}  // namespace morvel::sql
