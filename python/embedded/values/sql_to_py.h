// SQL values and statement results into Python objects: the one direction of conversion every
// result takes (parameters go the other way as SQL text, embedded/sql/param_binder.h). Failures
// are the exceptions of the Python code called (datetime, decimal, json constructors, an
// unhashable map key) passed on without `code`. Interpreter lock held.
#pragma once

#include <Python.h>

#include "embedded/sql_result.h"

namespace morvel::py {

// A new Python object for `value`: None, int, float, str, bytes, bool, int microseconds for a
// TIMESTAMP, list for VECTOR and ARRAY, datetime.date / datetime.time, an interval dict,
// decimal.Decimal, the json.loads of a JSON value, dicts for MAP and STRUCT. Null with the
// exception set on failure. Nesting is bounded by the value itself (built by the engine).
PyObject* sql_to_py_value(const sql::SqlValue& value);

// None for success, an int for a row count, and a list of one dict per row (column name to
// value, in column order) for a query. Null with the exception set; nothing partial is kept.
PyObject* statement_result_to_py(const sql::ExecutionResult& result);

}  // namespace morvel::py
