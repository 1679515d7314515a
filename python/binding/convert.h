// Conversion of one Python argument or assigned attribute value into a native field, with the
// interpreter's own errors (OverflowError, TypeError) or the binding layer's instance-check
// TypeError. Each returns false with the exception set; the caller adds the parameter note
// (note_argument_failure). All need the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/binding/py_ref.h"

namespace morvel::py {

// TypeError "'TYPE' object is not an instance of 'EXPECTED'", or for None "'None' is not an
// instance of 'EXPECTED'". Returns false.
bool raise_not_instance(PyObject* obj, const char* expected);

// An int, or an object with __index__, in 0..2**64-1.
bool to_u64(PyObject* obj, uint64_t& out);
// None (absent) or to_u64.
bool to_optional_u64(PyObject* obj, std::optional<uint64_t>& out);
// Anything float() accepts.
bool to_f64(PyObject* obj, double& out);
// True, False or a NumPy boolean scalar; anything else is refused as not a 'bool'.
bool to_bool(PyObject* obj, bool& out);
// A str (subclasses included), as UTF-8; text with unpaired surrogates gives the codec's error.
bool to_str(PyObject* obj, std::string& out);
// The same as a view of the str's own UTF-8 form: valid while `obj` lives (a str never changes).
bool to_str_view(PyObject* obj, std::string_view& out);
bool to_optional_str(PyObject* obj, std::optional<std::string>& out);
// bytes, or any sequence of ints 0..255; a str is refused rather than split into characters.
bool to_byte_string(PyObject* obj, std::string& out);
bool to_optional_byte_string(PyObject* obj, std::optional<std::string>& out);
// Any sequence (not a str) of unsigned 64-bit ints.
bool to_u64_list(PyObject* obj, std::vector<uint64_t>& out);

// The items of the sequence `obj` in order, each through `convert(item, value)` and appended to
// `out`; false with the exception set at the first failure. Callers refuse a str and what is not
// a sequence first, each with its own message.
template <class Container, class Convert>
bool sequence_items(PyObject* obj, Container& out, const Convert& convert) {
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return false;
  Container values;
  values.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
    if (!item) return false;
    typename Container::value_type value{};
    if (!convert(item.get(), value)) return false;
    values.push_back(std::move(value));
  }
  out = std::move(values);
  return true;
}

// New Python objects of native fields; null with an exception set on failure.
PyObject* py_str(std::string_view text);
PyObject* py_optional_str(const std::optional<std::string>& text);
PyObject* py_bytes(std::string_view bytes);
PyObject* py_optional_bytes(const std::optional<std::string>& bytes);
PyObject* py_optional_u64(const std::optional<uint64_t>& v);
PyObject* py_u64_list(const std::vector<uint64_t>& values);

}  // namespace morvel::py
