// String functions.
#include "sql/executor/evaluator/function_families.h"

namespace morvel::sql {

void register_string_functions(FunctionRegistryBuilder& /*r*/) {}

}  // namespace morvel::sql
