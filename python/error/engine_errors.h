// Conversions of the engine's error values into coded Python exceptions: the embedded API's
// EmbeddedError, the storage core's CoreError and the SQL engine's SqlError. Each sets the
// pending exception and returns null, so an entry can `return engine_error_to_py(e);`.
// Interpreter lock held.
#pragma once

#include <Python.h>

#include "embedded/embedded_error.h"

namespace morvel::py {

// MorvelError with the core error's display text; code "MORVEL-PY101" KeyNotFound, "…102"
// TxnClosed, "…103" TxnReadOnly, "…104" TxnConflict, "MORVEL-PY999" any other kind.
PyObject* core_error_to_py(const CoreError& e);

// MorvelError with the SQL error's own code and its display text ("error[CODE]: …").
PyObject* sql_error_to_py(const sql::SqlError& e);

// Core: as core_error_to_py (the core text without the "core error: " prefix). Sql: as
// sql_error_to_py. The catalog kinds raise the binding layer's rows (ValueError MORVEL-PY001 /
// 002 / 003, RuntimeError MORVEL-PY005 / 006, MorvelError MORVEL-PY007 / 011) with the binding
// layer's Japanese texts. Every other kind: MorvelError MORVEL-PY999 with its display text.
PyObject* engine_error_to_py(const embedded::EmbeddedError& e);

}  // namespace morvel::py
