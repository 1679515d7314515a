// The values and statement results the embedded API hands back: SQL values (sql/values) and a
// statement's execution result with its result set (sql/executor/mod). Callers above the engine
// (the Python layer) convert them from here.
#pragma once

#include "sql/executor/mod/execution_result.h"
#include "sql/values/sql_value.h"
