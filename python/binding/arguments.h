// Argument parsing for every Python entry of the module: positional-or-keyword parameters,
// keyword-only parameters and the optional *args / **kwargs collectors, checked in one fixed
// order with the interpreter's own wording, before any argument is converted. Conversion itself
// belongs to each entry; a conversion failure is marked with note_argument_failure.
#pragma once

#include <Python.h>

#include <span>
#include <string_view>

#include "python/binding/py_ref.h"

namespace morvel::py {

struct Param {
  const char* name;
  bool required;
};

// A callable's parameters. `callable` is the name used in messages, with its parentheses:
// "HnswConfig()", "Database.open()", "col()". Required positional parameters come first.
struct CallSpec {
  std::string_view callable;
  std::span<const Param> positional;
  std::span<const Param> keyword_only;
  bool collects_args = false;    // a *name parameter after the positional ones
  bool collects_kwargs = false;  // a **name parameter
};

// What parse_arguments found. `values` holds one borrowed reference per parameter, positional
// ones first, then keyword-only ones, in declaration order; null where the argument was omitted.
// `extra_args` (a tuple) and `extra_kwargs` (a dict) are set only for a spec that collects them.
struct ParsedArgs {
  explicit ParsedArgs(std::span<PyObject*> slots) : values(slots) {}

  std::span<PyObject*> values;
  PyRef extra_args;
  PyRef extra_kwargs;
};

// Matches `args` (a tuple, never null) and `kwargs` (a dict or null) against `spec`, filling
// `out.values`, which must hold exactly as many slots as `spec` has parameters. Checks, in this
// order: too many positional arguments, an unknown keyword, a keyword for a parameter already
// given positionally, missing required positional parameters, then missing keyword-only ones.
// Returns false with a TypeError set on the first failure; the references in `out` borrow from
// `args` and `kwargs` and live as long as those. Needs the interpreter lock.
bool parse_arguments(const CallSpec& spec, PyObject* args, PyObject* kwargs, ParsedArgs& out);

// Adds the note "while processing 'NAME'" to the pending exception, keeping its type and text,
// for a conversion of argument NAME that failed. Does nothing when no exception is pending;
// drops the note silently when the exception cannot take one.
void note_argument_failure(const char* name);

}  // namespace morvel::py
