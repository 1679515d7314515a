/*
 * Lets operators charge the rows they keep to the running statement's account without being passed
 * it, through a thread-local pointer. The outermost QueryMemoryScope sets that pointer and clears
 * it; on a thread without one, charges pass uncounted.
 */
#include "sql/executor/query/query_memory.h"

#include <fmt/format.h>

#include "sql/executor/query/row_iterator.h"
#include "sql/executor/query/value_size.h"

namespace morvel::sql {
namespace {

// Not owned: the account must outlive the scope that installed it.
thread_local QueryMemory* statement_memory = nullptr;

}  // namespace

Result<void, ExecutorError> QueryMemory::charge(uint64_t bytes) {
  if (!limit_) return {};
  // Saturates instead of wrapping, which would drop the total back under the limit: at 10 charged,
  // adding UINT64_MAX - 5 gives UINT64_MAX, not 4.
  charged_ = bytes > UINT64_MAX - charged_ ? UINT64_MAX : charged_ + bytes;
  if (charged_ <= *limit_) return {};
  return unexpected(ExecutorError::ResourceExhausted{
      fmt::format("query memory limit exceeded: {} bytes (limit {})", charged_, *limit_)});
}

QueryMemoryScope::QueryMemoryScope(QueryMemory& memory) {
  if (statement_memory == nullptr) {
    statement_memory = &memory;
    installed_ = true;
  }
}

QueryMemoryScope::~QueryMemoryScope() {
  // A nested scope never set the pointer, so its end leaves the outer account charging.
  if (installed_) statement_memory = nullptr;
}

uint64_t row_holding_bytes(std::span<const SqlValue> values) {
  uint64_t bytes = sizeof(Row) + values.size() * sizeof(SqlValue);
  for (const SqlValue& v : values) bytes += estimate_value_bytes(v);
  return bytes;
}

bool query_memory_limited() { return statement_memory != nullptr && statement_memory->limited(); }

Result<void, ExecutorError> charge_query_memory(uint64_t bytes) {
  if (statement_memory == nullptr) return {};
  return statement_memory->charge(bytes);
}

bool query_memory_fits(uint64_t bytes) {
  return statement_memory == nullptr || statement_memory->fits(bytes);
}

Result<void, ExecutorError> charge_query_memory_row(std::span<const SqlValue> values) {
  if (statement_memory == nullptr || !statement_memory->limited()) return {};
  return statement_memory->charge(row_holding_bytes(values));
}

}  // namespace morvel::sql
