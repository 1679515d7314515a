// The argument check rules and result-type rules of the scalar function catalogue. Checks run
// on a call's typed arguments after its argument count was accepted, and refuse with the type
// checker's error; result-type rules compute a call's type from its arguments' types (or, for
// two rules, from the typed arguments themselves). All are pure and thread-safe.
#pragma once

#include <vector>

#include "common/result.h"
#include "sql/errors/planner_error.h"
#include "sql/typed/typed_expr.h"
#include "sql/values/resolved_type.h"

namespace morvel::sql::scalar_rules {

using Args = std::vector<TypedExpr>;
using Types = std::vector<ResolvedType>;
using Check = Result<void, PlannerError>;
using TypeResult = Result<ResolvedType, PlannerError>;

// INTEGER, BIGINT, FLOAT or DOUBLE (DECIMAL is not numeric for these rules).
bool is_numeric(const ResolvedType& t);
// The common type of two numeric types (INTEGER+BIGINT: BIGINT, BIGINT+FLOAT: DOUBLE, ...).
ResolvedType widen_numeric(const ResolvedType& a, const ResolvedType& b);
// The running common element type of `types`: Null skipped, equal types kept, numerics widened;
// "nested values require a common element type" otherwise. Null for none.
TypeResult common_element_type(const Types& types);

Check check_none(const Args& args);
Check check_text_args(const Args& args);
Check check_numeric_args(const Args& args);
Check check_text_or_blob(const Args& args);
Check check_bigint_args(const Args& args);
Check check_integer_args(const Args& args);
Check check_timestamp_args(const Args& args);
Check check_temporal_or_text(const Args& args);
Check check_vector_arg(const Args& args);
Check check_datetime(const Args& args);
Check check_field_and_timestamp(const Args& args);
Check check_timestamp_and_format(const Args& args);
Check check_encode(const Args& args);
Check check_substr(const Args& args);
Check check_text_and_count(const Args& args);
Check check_pad(const Args& args);
Check check_split_part(const Args& args);
Check check_to_timestamp(const Args& args);
Check check_json_path_args(const Args& args);
Check check_json_extract(const Args& args);
Check check_date_add(const Args& args);
Check check_age(const Args& args);
Check check_struct_pack(const Args& args);
Check check_json_object(const Args& args);
Check check_jsonb_update(const Args& args);
Check check_json_update(const Args& args);
Check check_array_arg(const Args& args);
Check check_array_to_string(const Args& args);
Check check_array_and_element(const Args& args);
Check check_element_and_array(const Args& args);
Check check_two_arrays(const Args& args);
Check check_array_replace(const Args& args);
Check check_map_arrays(const Args& args);
Check check_array_slice(const Args& args);
Check check_subscript(const Args& args);
Check check_vector_pair(const Args& args);
Check check_same_type(const Args& args);
Check check_iif(const Args& args);
Check check_at_least_one(const Args& args);

TypeResult array_of_common_type(const Types& t);
TypeResult array_append_type(const Types& t);
TypeResult array_prepend_type(const Types& t);
TypeResult array_cat_type(const Types& t);
TypeResult same_array_type(const Types& t);
TypeResult array_of_integer(const Types& t);
TypeResult array_of_text(const Types& t);
TypeResult map_of_arrays(const Types& t);
TypeResult first_argument_type(const Types& t);
TypeResult widest_numeric_type(const Types& t);
// The first argument type that is not NULL; NULL when all are.
TypeResult first_non_null_type(const Types& t);
// coalesce and ifnull: the widening of the non-NULL types when all are numeric (coalesce(i, 2.5)
// is DOUBLE, a type every value it can yield fits), else the first non-NULL type.
TypeResult coalesce_type(const Types& t);
// coalesce_type over arguments 2 and 3.
TypeResult iif_type(const Types& t);
TypeResult struct_pack_type(const Args& args);
TypeResult subscript_type(const Args& args);

}  // namespace morvel::sql::scalar_rules
