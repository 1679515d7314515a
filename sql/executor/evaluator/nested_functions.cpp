// Array, map and struct functions.
#include "sql/executor/evaluator/function_families.h"

namespace morvel::sql {

void register_nested_functions(FunctionRegistryBuilder& /*r*/) {}

}  // namespace morvel::sql
