// The SQL form of a resolved type (INTEGER, DECIMAL(10,2), MAP<TEXT,ARRAY<INTEGER>>,
// VECTOR(3, Cosine)): how argument checks, casts and literal errors name declared types.
#pragma once

#include <string>

#include "sql/values/resolved_type.h"

namespace morvel::sql {

// Never fails; nested types are written by the same rules.
std::string sql_type_name(const ResolvedType& t);
void append_sql_type_name(const ResolvedType& t, std::string& out);

}  // namespace morvel::sql
