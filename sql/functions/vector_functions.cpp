// Vector functions: vector_similarity, vector_distance, vector_dims and vector_norm
// (vector_scores.cpp).
#include "sql/functions/function_families.h"
#include "sql/functions/vector_scores.h"

namespace morvel::sql {
namespace vector_registration {

template <Result<SqlValue, ExecutorError> (*F)(std::span<const SqlValue>)>
ScalarResult eager(std::span<SqlValue> args, const RowContext&) {
  return F(args);
}

}  // namespace vector_registration

void register_vector_functions(FunctionRegistryBuilder& r) {
  using namespace vector_registration;
  r.eager("vector_similarity", &eager<fn_vector_similarity>);
  // Not the similarity under another name: a distance, smaller is nearer, for every metric.
  r.eager("vector_distance", &eager<fn_vector_distance>);
  r.eager("vector_dims", &eager<fn_vector_dims>);
  r.eager("vector_norm", &eager<fn_vector_norm>);
}

}  // namespace morvel::sql
