// Regular-expression functions.
#include "sql/executor/evaluator/function_families.h"

namespace morvel::sql {

void register_regex_functions(FunctionRegistryBuilder& /*r*/) {}

}  // namespace morvel::sql
