// Date and time functions, with date-time formatting and parsing.
#include "sql/executor/evaluator/function_families.h"

namespace morvel::sql {

void register_datetime_functions(FunctionRegistryBuilder& /*r*/) {}

}  // namespace morvel::sql
