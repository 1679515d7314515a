// Adding names to a module the way every registration of the module does: the name is appended
// to the module's __all__ (created empty when missing) and then set as an attribute.
#pragma once

#include <Python.h>

namespace morvel::py {

// Appends `name` to `module.__all__` and sets `module.name = value` (a borrowed reference; the
// module takes its own). Returns false with an exception set on failure. Needs the interpreter
// lock.
bool add_to_module(PyObject* module, const char* name, PyObject* value);

}  // namespace morvel::py
