// Conditional and type-introspection functions.
#include "sql/executor/evaluator/function_families.h"

namespace morvel::sql {

void register_conditional_functions(FunctionRegistryBuilder& /*r*/) {}

}  // namespace morvel::sql
