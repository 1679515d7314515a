// The database control record (embedded/database_control.h) as the Python layer names it, and
// its refusals raised as MorvelError.
#pragma once

#include <Python.h>

#include "embedded/database_control.h"

namespace morvel::py {

using embedded::ControlError;
using embedded::DatabaseControl;
using embedded::DatabaseLifecycle;

// Sets the MorvelError of `e` (its code and message); returns null. Interpreter lock held.
PyObject* control_error_to_py(const ControlError& e);

}  // namespace morvel::py
