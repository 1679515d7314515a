#include "python/binding/numpy_import.h"

#include "python/binding/errors.h"

namespace morvel::py {

bool import_numpy() {
  // Once imported NumPy stays: later calls skip the import machinery (a search paid for it
  // twice per call).
  static bool imported = false;
  if (imported) return true;
  PyObject* numpy = PyImport_ImportModule("numpy");
  if (numpy != nullptr) {
    Py_DECREF(numpy);
    imported = true;
    return true;
  }
  PyErr_Clear();
  internal_error("NumPy が見つかりません。`pip install numpy` を実行してください");
  return false;
}

}  // namespace morvel::py
