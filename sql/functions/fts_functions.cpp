// Text-search functions: to_tsvector, the tsquery builders, ts_rank and ts_headline
// (text_search_functions.cpp over sql/fts).
#include "sql/functions/function_families.h"
#include "sql/functions/text_search_functions.h"

namespace morvel::sql {
namespace fts_registration {

// Adapts a text-search evaluator, fixed at compile time as F, to the EagerScalarFn signature. The
// row context is dropped and the argument span becomes read-only, so F copies what it keeps. Each
// F gives its own instantiation, whose address serves as a plain function pointer.
template <Result<SqlValue, ExecutorError> (*F)(std::span<const SqlValue>)>
ScalarResult eager(std::span<SqlValue> args, const RowContext&) {
  return F(args);
}

}  // namespace fts_registration

void register_fts_functions(FunctionRegistryBuilder& r) {
  using namespace fts_registration;
  r.eager("to_tsvector", &eager<fn_to_tsvector>);
  r.eager("to_tsquery", &eager<fn_to_tsquery>);
  r.eager("plainto_tsquery", &eager<fn_plainto_tsquery>);
  r.eager("websearch_to_tsquery", &eager<fn_websearch_to_tsquery>);
  r.eager("ts_rank", &eager<fn_ts_rank>);
  r.eager("ts_headline", &eager<fn_ts_headline>);
}

}  // namespace morvel::sql
