// The Python class Catalog: the static methods over the process-wide catalog registry
// (listings, creation and deletion of catalogs, namespaces and tables, table lookups) and the
// table scan and write of table_io.h. Catalog has no instances and no state of its own. Every
// method converts and checks its arguments with the interpreter lock held, runs its registry
// call with the lock released, then builds its result or raises the registry's error.
#pragma once

#include <Python.h>

namespace morvel::py::catalog {

struct CatalogClass {
  static constexpr const char* class_name = "Catalog";
  // The class object, made on first use; a borrowed reference, or null with an exception set.
  static PyObject* python_type();
};

}  // namespace morvel::py::catalog
