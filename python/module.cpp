// _morvel: the extension module's definition and its one execution step, which registers the
// module's names in a fixed order. Nothing else runs at import: no database, thread or file is
// created and no other Python package is imported.
#include <Python.h>

#include "python/binding/errors.h"
#include "python/binding/module_attrs.h"
#include "python/binding/py_ref.h"

namespace morvel::py {
namespace {

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "_morvel can only be executed on a module object");
    return -1;
  }
  PyObject* error_type = morvel_error_type();
  if (error_type == nullptr || !add_to_module(module, "MorvelError", error_type)) return -1;
  // A new list for every execution: a module created again gets its own.
  PyRef codes = PyRef::steal(new_error_code_list());
  if (!codes || !add_to_module(module, "MORVEL_ERROR_CODES", codes.get())) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_morvel",     // m_name
    "",            // m_doc
    0,             // m_size: all state is process-wide or in the objects the module makes
    nullptr,       // m_methods: the functions are made and added by the execution step
    module_slots,  // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free
};

}  // namespace
}  // namespace morvel::py

// The module's only exported symbol (python/_morvel.map hides everything else).
PyMODINIT_FUNC PyInit__morvel(void) { return PyModuleDef_Init(&morvel::py::module_def); }
