// Vector functions: vector_similarity, vector_distance, vector_dims, vector_norm.
#include "sql/executor/evaluator/function_families.h"

namespace morvel::sql {

void register_vector_functions(FunctionRegistryBuilder& /*r*/) {}

}  // namespace morvel::sql
