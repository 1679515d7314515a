// JSON access, construction and modification functions (json_access.cpp, json_modify.cpp).
#include "sql/functions/json_functions.h"

#include "sql/functions/function_families.h"

namespace morvel::sql {
namespace json_registration {

// Taking F as a template argument gives each function its own wrapper with a plain address to
// register, with no stored state. The row context is dropped because the functions work from their
// arguments alone. No argument count is checked on the way, and fn_json, for one, reads args[0]
// untested, so the count must be settled before the call.
template <JsonFunctionResult (*F)(std::span<const SqlValue>)>
ScalarResult eager(std::span<SqlValue> args, const RowContext&) {
  return F(args);
}

}  // namespace json_registration

// Names are registered in lower case, while errors carry the upper-case name that each function
// passes along itself.
void register_json_functions(FunctionRegistryBuilder& r) {
  using namespace json_registration;
  r.eager("json", &eager<fn_json>);
  r.eager("json_valid", &eager<fn_json_valid>);
  r.eager("json_type", &eager<fn_json_type>);
  r.eager("json_extract", &eager<fn_json_extract>);
  r.eager("json_array_length", &eager<fn_json_array_length>);
  r.eager("jsonb_extract", &eager<fn_jsonb_extract>);
  r.eager("jsonb_extract_text", &eager<fn_jsonb_extract_text>);
  r.eager("jsonb_extract_path", &eager<fn_jsonb_extract_path>);
  r.eager("jsonb_extract_path_text", &eager<fn_jsonb_extract_path_text>);
  r.eager("json_object", &eager<fn_json_object>);
  r.eager("json_array", &eager<fn_json_array>);
  r.eager("jsonb_build_object", &eager<fn_jsonb_build_object>);
  r.eager("jsonb_build_array", &eager<fn_jsonb_build_array>);
  r.eager("json_insert", &eager<fn_json_insert>);
  r.eager("json_replace", &eager<fn_json_replace>);
  r.eager("json_set", &eager<fn_json_set>);
  r.eager("json_remove", &eager<fn_json_remove>);
  r.eager("jsonb_set", &eager<fn_jsonb_set>);
  r.eager("jsonb_insert", &eager<fn_jsonb_insert>);
}

}  // namespace morvel::sql
