// How the DataFrame classes make their type objects and instances (shared by their .cpp files):
// one heap type per class, created on first use from its docstring, constructor (or the refusal
// of construction), methods and read-only attributes.
#pragma once

#include <Python.h>

#include <mutex>
#include <string>

#include "python/binding/classes.h"
#include "python/binding/entry.h"

namespace morvel::py {

// The state of `self`, an instance of T (the interpreter checked the type for its methods).
template <class T>
T& state_of(PyObject* self) {
  return instance_of<T>(self)->state;
}

// The state of `obj` when it is an instance of T, else null (no exception unless the type
// object could not be made).
template <class T>
T* state_if(PyObject* obj) {
  PyObject* type = T::python_type();
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type))) return nullptr;
  return &instance_of<T>(obj)->state;
}

// Method table rows.
template <PyObject* (*Op)(PyObject*, PyObject*, PyObject*)>
constexpr PyMethodDef method_row(const char* name, const char* doc, int extra_flags = 0) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_entry<Op>)),
          METH_VARARGS | METH_KEYWORDS | extra_flags, doc};
}

template <PyObject* (*Op)(PyObject*)>
constexpr PyMethodDef noargs_row(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&noargs_entry<Op>)),
          METH_NOARGS, doc};
}

inline constexpr PyMethodDef kMethodsEnd = {nullptr, nullptr, 0, nullptr};

// NotImplementedError "Morvel does not yet implement Polars option {option}" (no code) when
// `refused`; returns `refused`.
inline bool refuse_option(bool refused, const char* option) {
  if (refused) {
    PyErr_Format(PyExc_NotImplementedError, "Morvel does not yet implement Polars option %s",
                 option);
  }
  return refused;
}

}  // namespace morvel::py
