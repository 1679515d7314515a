// The memory limit of one statement's materialising operators (join inputs and outputs, set
// operations, recursive CTE results, group tables, subquery and statement result sets). The
// limit bounds what the process's resident memory has grown by since the statement began,
// measured from the kernel's account, so every allocation the operators make counts, whatever
// its owner, and memory the allocator reuses does not; past it the statement fails with the
// resource error "query memory limit exceeded: {} bytes (limit {})" while the process is at most
// the limit plus what one check interval (a few hundred rows, or one step of a recursive CTE)
// adds. The process's memory is shared: another thread's growth during the statement counts too.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "sql/errors/executor_error.h"

namespace morvel::sql {

// One statement's account; used by the thread that runs the statement.
class QueryMemory {
 public:
  // Measures the process now, as the statement's base; no limit: every check passes.
  explicit QueryMemory(std::optional<uint64_t> limit);

  // Compares the growth since the base against the limit on every `kCheckInterval`-th
  // call (the calls in between cost one decrement); ResourceExhausted past the limit, and
  // again on every later check.
  Result<void, ExecutorError> check();
  // Compares now, whatever the interval.
  Result<void, ExecutorError> check_now();

  static constexpr uint32_t kCheckInterval = 256;

 private:
  std::optional<uint64_t> limit_;
  uint64_t base_ = 0;
  uint32_t countdown_ = kCheckInterval;
};

// Makes `memory` the account of the statement on this thread until the scope ends; a scope
// inside another keeps the outer account (a statement's nested queries share its limit).
class QueryMemoryScope {
 public:
  explicit QueryMemoryScope(QueryMemory& memory);
  ~QueryMemoryScope();
  QueryMemoryScope(const QueryMemoryScope&) = delete;
  QueryMemoryScope& operator=(const QueryMemoryScope&) = delete;

 private:
  bool installed_ = false;
};

// check() of this thread's account; succeeds when there is none. Operators call it once per
// row they keep.
Result<void, ExecutorError> check_query_memory();
// check_now() of this thread's account, for a step that keeps many rows or a large value at once.
Result<void, ExecutorError> check_query_memory_now();

}  // namespace morvel::sql
