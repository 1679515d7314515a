// PRAGMA io_stats, memory_limit and cache_size, run against the store directly (no transaction,
// no catalog), and the text of the io_stats figures that the io_stats() call shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "core/kv/kv_store.h"
#include "sql/ast/statement.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/mod/execution_result.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// Bytes per page of PRAGMA cache_size.
inline constexpr uint64_t kPragmaPageSize = 4096;

// The PRAGMA named `name` (already lower-cased by the planner). Every failure is
// UnsupportedOperation and changes nothing: "invalid memory_limit value", "memory_limit is out
// of range", "cache_size requires an integer page count", "cache_size is out of range",
// "PRAGMA <name>"; a poisoned buffer-pool lock is InvalidOperation("lock", its text).
Result<ExecutionResult, ExecutorError> execute_pragma(const KvStore& store, std::string_view name,
                                                      const std::optional<ast::PragmaValue>& value);

// The byte count a memory_limit value stands for: an integer as its decimal text; a text
// trimmed and lower-cased, with an optional unit at its end (kib, mib, gib; kb, mb, gb) after a
// number of ASCII digits with an optional '+', blanks allowed between them.
Result<uint64_t, ExecutorError> parse_memory_limit(const ast::PragmaValue& value);

// The LSM store's six I/O figures as one JSON object without spaces; NULL for the in-memory
// store.
SqlValue collect_io_stats(const KvStore& store);

// The in-memory store's byte counts as {"total_bytes":N,"kv_bytes":N,"index_bytes":0}; NULL
// for the LSM store.
SqlValue collect_memory_stats(const KvStore& store);

// Empties the LSM store's block cache and gives the bytes it held (0 for the in-memory store);
// InvalidOperation("lock", "poisoned BufferPool lock") on a poisoned pool lock.
Result<uint64_t, ExecutorError> clear_block_cache(const KvStore& store);

}  // namespace morvel::sql
