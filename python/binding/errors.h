// The module's exception class MorvelError, the list of stable error codes, and the
// constructors of coded exceptions: every exception the module builds from an error value
// carries a string attribute `code`. The conversions of engine errors build on these.
#pragma once

#include <Python.h>

#include <array>
#include <string_view>

namespace morvel::py {

// The 54 stable codes, in the order MORVEL_ERROR_CODES lists them.
extern const std::array<std::string_view, 54> kErrorCodes;

// The class MorvelError (qualified name "_morvel.PyMorvelError", base Exception), created on the
// first call and kept for the life of the process; a borrowed reference, or null with an
// exception set when the interpreter refused to create it. Needs the interpreter lock; a
// thread that finds another creating the class waits with the lock released.
PyObject* morvel_error_type();

// A new list of the codes of kErrorCodes, or null with an exception set.
PyObject* new_error_code_list();

// Makes an instance of `exception_class` with `message` as its only argument, sets its `code`
// attribute and makes it the pending exception. Always returns null, so an entry can write
// `return raise_with_code(...)`. Takes the interpreter lock for the call when the caller does
// not hold it.
PyObject* raise_with_code(PyObject* exception_class, std::string_view message,
                          std::string_view code);

// MorvelError with the given code and message.
PyObject* error_with_code(std::string_view code, std::string_view message);

// MorvelError with code "MORVEL-PY999": the error of every unmapped and internal condition.
PyObject* internal_error(std::string_view message);

}  // namespace morvel::py
