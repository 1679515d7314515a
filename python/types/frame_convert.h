// The boundary between Python values and the DataFrame engine's columns: a dict of columns into
// an engine frame, one Arrow array back into a Python list, engine errors into MorvelError, and
// the frames behind a list of Python DataFrame objects. Interpreter lock held throughout.
#pragma once

#include <Python.h>

#include <vector>

#include "dataframe/error.h"
#include "dataframe/frame.h"
#include "python/binding/py_ref.h"

namespace morvel::py {

// Walks a dict in its own order under the iteration guards: a dict that changes size, or yields
// more entries than it had, while it is walked aborts the call with the internal-failure
// exception (the walk cannot go on over changed entries). Items come as new references, so code
// run between steps cannot free them.
class GuardedDictWalk {
 public:
  explicit GuardedDictWalk(PyObject* dict);
  // 1 with the next item, 0 at the end, -1 with the abort raised.
  int next(PyRef& key, PyRef& value);

 private:
  PyObject* dict_;
  Py_ssize_t size_;
  Py_ssize_t pos_ = 0;
  Py_ssize_t delivered_ = 0;
};

// `data` is a dict; `overrides` null or a dict of column name to type name. The engine frame,
// or false with the Python exception set. Each column value is read into a list once, so a
// one-shot iterator gives all its items and an iteration error is raised as it is.
bool mapping_to_dataframe(PyObject* data, PyObject* overrides, dataframe::DataFrame& out);

// A new list of the array's values (None for nulls); null with MorvelError for a type that has
// no Python form here.
PyObject* arrays_to_py_lists(const dataframe::ArrayRef& array);
// The values of every chunk, in order, in one new list; null with the exception set.
PyObject* chunks_to_list(const std::vector<dataframe::ArrayRef>& chunks);

// MorvelError "MORVEL-PY999" with the error's text. Returns null.
PyObject* dataframe_error_to_py(const dataframe::DataFrameError& error);

// The frames of `items` (DataFrame objects) in order, each guarded first; false with the
// guard's error set.
bool collect_engine_frames(const std::vector<PyRef>& items, std::vector<dataframe::DataFrame>& out);

}  // namespace morvel::py
