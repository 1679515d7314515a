// Text-search functions: to_tsvector, the tsquery builders, ts_rank and ts_headline.
#include "sql/executor/evaluator/function_families.h"

namespace morvel::sql {

void register_fts_functions(FunctionRegistryBuilder& /*r*/) {}

}  // namespace morvel::sql
