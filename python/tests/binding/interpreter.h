// An interpreter for the binding layer's tests: started once per test process, before the first
// test, with the interpreter lock held by the test thread throughout.
#pragma once

#include <Python.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "python/binding/py_ref.h"

namespace morvel::py {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    // The test binary is not in the interpreter's prefix; point it at the standard library.
    ::setenv("PYTHONHOME", MORVEL_PYTHON_HOME, 1);
    Py_Initialize();
  }
  void TearDown() override { Py_FinalizeEx(); }
};

inline ::testing::Environment* const interpreter_env =
    ::testing::AddGlobalTestEnvironment(new Interpreter);

// str(obj) as UTF-8.
inline std::string text_of(PyObject* obj) {
  PyRef s = PyRef::steal(PyObject_Str(obj));
  if (!s) return "<str failed>";
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(s.get(), &len);
  return text == nullptr ? "<utf8 failed>" : std::string(text, len);
}

// Takes the pending exception and returns its text ("" when none is pending).
inline std::string take_error_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text = value == nullptr ? "" : text_of(value);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return text;
}

}  // namespace morvel::py
