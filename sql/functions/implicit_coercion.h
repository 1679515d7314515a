// Which types convert to which without a written cast: the widening the evaluator performs on
// its own, used where the type checker picks one type for two values (LAG and LEAD defaults).
#pragma once

#include "sql/values/resolved_type.h"

namespace morvel::sql {

// True when a value of `from` converts implicitly to `to` (equal types, Null to anything, the
// numeric widenings, Text to the date-time types, Json and Decimal, nested types field-wise).
bool can_implicitly_coerce(const ResolvedType& from, const ResolvedType& to);

}  // namespace morvel::sql
