// Math functions.
#include "sql/executor/evaluator/function_families.h"

namespace morvel::sql {

void register_math_functions(FunctionRegistryBuilder& /*r*/) {}

}  // namespace morvel::sql
