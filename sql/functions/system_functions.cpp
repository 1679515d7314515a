// System functions: memory_stats, io_stats, clear_cache, nextval and currval. The statement
// dispatchers answer them at statement level; a call that reaches evaluation is NULL.
#include "sql/functions/function_families.h"

namespace morvel::sql {
namespace system_functions {
namespace {

ScalarResult statement_level_only(std::span<SqlValue>, const RowContext&) {
  return SqlValue::null();
}

}  // namespace
}  // namespace system_functions

void register_system_functions(FunctionRegistryBuilder& r) {
  for (const char* name : {"memory_stats", "io_stats", "clear_cache", "nextval", "currval"}) {
    r.eager(name, &system_functions::statement_level_only);
  }
}

}  // namespace morvel::sql
