// Hash and encoding functions.
#include "sql/executor/evaluator/function_families.h"

namespace morvel::sql {

void register_hash_functions(FunctionRegistryBuilder& /*r*/) {}

}  // namespace morvel::sql
