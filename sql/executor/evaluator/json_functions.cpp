// JSON access, construction and modification functions.
#include "sql/executor/evaluator/function_families.h"

namespace morvel::sql {

void register_json_functions(FunctionRegistryBuilder& /*r*/) {}

}  // namespace morvel::sql
