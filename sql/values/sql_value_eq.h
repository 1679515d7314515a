// Value equality as the DML executor and the conditional functions use it: same variant and
// equal contents, never converting between variants.
#pragma once

#include "sql/values/sql_value.h"

namespace morvel::sql {

// True only when both values have the same variant and equal contents: NULL equals NULL;
// floats by floating-point equality (NaN equals nothing, -0.0 equals 0.0); TEXT, BLOB and JSON
// byte for byte; VECTOR element by element; DECIMAL by coefficient and scale together (1.0 and
// 1.00 differ); ARRAY, MAP and STRUCT in order, STRUCT field names byte for byte. Never fails.
bool sql_value_eq(const SqlValue& a, const SqlValue& b);

}  // namespace morvel::sql
