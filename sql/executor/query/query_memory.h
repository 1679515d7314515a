// The memory account of one statement's materialising operators (join inputs and outputs, set
// operations, recursive CTE results, group tables, subquery and statement result sets). Each
// operator charges the bytes of what it keeps (the row and value holders and their payloads, as
// estimate_value_bytes counts them); once the statement's total passes the database's memory
// limit the statement fails with the resource error "query memory limit exceeded: {} bytes
// (limit {})". The account is the statement's own: other threads' statements, and memory the
// allocator keeps after earlier statements, do not count against it. Charges are not given back
// while the statement runs, so a result that passes through two materialising steps counts twice.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// One statement's account; used by the thread that runs the statement.
class QueryMemory {
 public:
  // No limit: every charge passes.
  explicit QueryMemory(std::optional<uint64_t> limit) : limit_(limit) {}

  // Adds `bytes` to the statement's total; ResourceExhausted once the total passes the limit,
  // and on every later charge.
  Result<void, ExecutorError> charge(uint64_t bytes);
  // Whether charging `bytes` now would keep the total within the limit: an operator with a way
  // that holds less asks before it takes the one that holds more.
  bool fits(uint64_t bytes) const {
    return !limit_ || (charged_ <= *limit_ && bytes <= *limit_ - charged_);
  }
  bool limited() const { return limit_.has_value(); }
  uint64_t charged() const { return charged_; }

 private:
  std::optional<uint64_t> limit_;
  uint64_t charged_ = 0;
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

// The bytes a kept row of `values` holds: its holder, one SqlValue each and their payloads.
uint64_t row_holding_bytes(std::span<const SqlValue> values);

// Whether this thread runs a statement whose account has a limit (so its charges count).
bool query_memory_limited();
// charge() of this thread's account; succeeds when there is none or it has no limit.
Result<void, ExecutorError> charge_query_memory(uint64_t bytes);
// fits() of this thread's account; true when there is none.
bool query_memory_fits(uint64_t bytes);
// Charges row_holding_bytes(values), computed only when the account has a limit. Operators call
// it once per row they keep.
Result<void, ExecutorError> charge_query_memory_row(std::span<const SqlValue> values);

}  // namespace morvel::sql
