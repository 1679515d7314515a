// The answer to a query that is one nextval or currval call: drawn or read straight from the
// sequence's state, without building query operators. Both dispatchers use it.
#pragma once

#include "common/result.h"
#include "core/kv/kv_store.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/mod/execution_result.h"
#include "sql/planner/inspect/statement_shortcuts.h"

namespace morvel::sql {

// One BIGINT column, named by the call's alias or else by the function name as written, and one
// row: nextval's drawn value (the name compared ASCII case-insensitively) or currval's last one.
// The sequence errors as next_sequence_value and current_sequence_value give them.
Result<ExecutionResult, ExecutorError> run_sequence_call(KvTransaction& txn, bool writable,
                                                         const SequenceCall& call);

}  // namespace morvel::sql
