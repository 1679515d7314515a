// Argument parsing for every Python entry of the module: positional-or-keyword parameters,
// keyword-only parameters and the optional *args / **kwargs collectors, checked in one fixed
// order with the interpreter's own wording, before any argument is converted. Conversion itself
// belongs to each entry; a conversion failure is marked with note_argument_failure.
#pragma once

#include <Python.h>

#include <cstdint>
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

// What parse_arguments found. `values` holds one reference per parameter, positional ones
// first, then keyword-only ones, in declaration order; null where the argument was omitted.
// `extra_args` (a tuple) and `extra_kwargs` (a dict) are set only for a spec that collects them.
// A keyword-given value is held by this record until it goes (a C caller's own kwargs dict may
// lose its entries while Python code runs during the call); a positional one borrows from the
// args tuple, which its caller holds for the call. Specs have at most 64 parameters.
struct ParsedArgs {
  explicit ParsedArgs(std::span<PyObject*> slots) : values(slots) {}
  ParsedArgs(const ParsedArgs&) = delete;
  ParsedArgs& operator=(const ParsedArgs&) = delete;
  ~ParsedArgs() { release_held(); }

  // Drops the references taken for keyword-given slots (their slots keep the pointers).
  void release_held();

  std::span<PyObject*> values;
  PyRef extra_args;
  PyRef extra_kwargs;
  uint64_t held = 0;  // bit i: values[i] is a reference this record owns
};

// Matches `args` (a tuple, never null) and `kwargs` (a dict or null) against `spec`, filling
// `out.values`, which must hold exactly as many slots as `spec` has parameters. Checks, in this
// order: too many positional arguments, an unknown keyword, a keyword for a parameter already
// given positionally, missing required positional parameters, then missing keyword-only ones.
// Returns false with a TypeError set on the first failure; the references in `out` live as long
// as `out` and `args` both do. Needs the interpreter lock.
bool parse_arguments(const CallSpec& spec, PyObject* args, PyObject* kwargs, ParsedArgs& out);

// Adds the note "while processing 'NAME'" to the pending exception, keeping its type and text,
// for a conversion of argument NAME that failed. Does nothing when no exception is pending;
// drops the note silently when the exception cannot take one.
void note_argument_failure(const char* name);

}  // namespace morvel::py
