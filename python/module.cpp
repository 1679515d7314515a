// _morvel: the extension module's definition and its one execution step, which registers the
// module's names in a fixed order from one table. Nothing else runs at import: no database,
// thread or file is created and no other Python package is imported.
#include <Python.h>

#include <span>

#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/module_attrs.h"
#include "python/binding/py_ref.h"
#include "python/catalog/catalog_class.h"
#include "python/catalog/credentials.h"
#include "python/embedded/async_stream/native_async_stream.h"
#include "python/embedded/database.h"
#include "python/embedded/local_scan.h"
#include "python/embedded/sql/param_binder.h"
#include "python/embedded/stream/sql_result_stream.h"
#include "python/embedded/transaction.h"
#include "python/types/catalog_records.h"
#include "python/types/dataframe_stream.h"
#include "python/types/enums.h"
#include "python/types/frame_objects.h"
#include "python/types/results/shared_execution.h"
#include "python/types/value_classes.h"

namespace morvel::py {
namespace {

// Where a row of the registration table goes.
enum class Target { Root, Database, Transaction, Types, Catalog };

// One name added by the execution step: a class (its type accessor) or a module function (its
// definition). A row whose accessor is null belongs to a class or function not built yet; the
// row keeps its place in the order and is skipped until the accessor is filled in.
struct Row {
  Target target;
  const char* name;
  PyObject* (*class_type)();
  PyMethodDef* (*function)();
};

PyObject* thread_mode_type() { return enum_python_type(EnumKind::ThreadMode); }
PyObject* txn_mode_type() { return enum_python_type(EnumKind::TxnMode); }
PyObject* metric_type() { return enum_python_type(EnumKind::Metric); }
PyObject* storage_mode_type() { return enum_python_type(EnumKind::StorageMode); }

constexpr Row cls(Target t, const char* name, PyObject* (*type)() = nullptr) {
  return {t, name, type, nullptr};
}
constexpr Row fn(Target t, const char* name, PyMethodDef* (*def)() = nullptr) {
  return {t, name, nullptr, def};
}

using T = Target;
// The registration order. The DataFrame classes and functions and the catalog client register
// through their rows here; the Database, statement, stream and transaction classes likewise.
constexpr Row kRows[] = {
    cls(T::Root, "Catalog", catalog::CatalogClass::python_type),
    cls(T::Root, "CatalogInfo", CatalogRecord::python_type),
    cls(T::Root, "NamespaceInfo", NamespaceRecord::python_type),
    cls(T::Root, "TableInfo", TableRecord::python_type),
    cls(T::Root, "ColumnInfo", ColumnRecord::python_type),
    fn(T::Root, "_bind_sql_params", bind_sql_params_def),
    cls(T::Database, "ThreadMode", thread_mode_type),
    cls(T::Database, "Database", DatabaseObject::python_type),
    cls(T::Database, "PreparedStatement", PreparedStatementObject::python_type),
    cls(T::Database, "SqlResultStream", SqlResultStreamObject::python_type),
    cls(T::Database, "LocalScan", LocalScanObject::python_type),
    cls(T::Root, "_NativeAsyncPayload", NativeAsyncPayloadObject::python_type),
    cls(T::Root, "_NativeAsyncSqlResultStream", NativeAsyncStreamObject::python_type),
    cls(T::Transaction, "Transaction", TransactionObject::python_type),
    cls(T::Types, "TxnMode", txn_mode_type),
    cls(T::Types, "Metric", metric_type),
    cls(T::Types, "StorageMode", storage_mode_type),
    cls(T::Types, "HnswConfig", HnswConfigValue::python_type),
    cls(T::Types, "EmbeddedConfig", EmbeddedConfigValue::python_type),
    cls(T::Types, "DatabaseOptions", DatabaseOptionsValue::python_type),
    cls(T::Types, "DataFrame", DataFrameObject::python_type),
    cls(T::Types, "Series", SeriesObject::python_type),
    cls(T::Types, "Expr", ExprObject::python_type),
    cls(T::Types, "LazyFrame", LazyFrameObject::python_type),
    cls(T::Types, "DataFrameStream", DataFrameStreamObject::python_type),
    cls(T::Types, "StringNamespace", StringNamespaceObject::python_type),
    cls(T::Types, "DatetimeNamespace", DatetimeNamespaceObject::python_type),
    cls(T::Types, "ListNamespace", ListNamespaceObject::python_type),
    cls(T::Types, "SearchResult", SearchResultValue::python_type),
    cls(T::Types, "HnswStats", HnswStatsValue::python_type),
    cls(T::Types, "SearchStats", SearchStatsValue::python_type),
    cls(T::Types, "MemoryStats", MemoryStatsValue::python_type),
    cls(T::Types, "SharedExecutionStep", SharedStepValue::python_type),
    cls(T::Types, "CommitMetadata", CommitMetadataValue::python_type),
    cls(T::Types, "ExecutionStepError", StepErrorValue::python_type),
    cls(T::Types, "SharedExecutionStepResult", SharedStepResultValue::python_type),
    cls(T::Types, "SharedExecutionReport", SharedReportValue::python_type),
    cls(T::Types, "CatalogInfo", CatalogRecord::python_type),
    cls(T::Types, "NamespaceInfo", NamespaceRecord::python_type),
    cls(T::Types, "TableInfo", TableRecord::python_type),
    cls(T::Types, "ColumnInfo", ColumnRecord::python_type),
    fn(T::Types, "col", col_def),
    fn(T::Types, "lit", lit_def),
    fn(T::Types, "concat", concat_def),
    fn(T::Types, "concat_str", concat_str_def),
    cls(T::Catalog, "Catalog", catalog::CatalogClass::python_type),
    cls(T::Catalog, "CatalogInfo", CatalogRecord::python_type),
    cls(T::Catalog, "NamespaceInfo", NamespaceRecord::python_type),
    cls(T::Catalog, "TableInfo", TableRecord::python_type),
    cls(T::Catalog, "ColumnInfo", ColumnRecord::python_type),
    fn(T::Catalog, "_resolve_credentials", catalog::resolve_credentials_def),
};

// A built-in function bound to `module`, its __module__ the module's name.
bool add_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  PyRef function = PyRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
  return function && add_to_module(module, def->ml_name, function.get());
}

bool add_row(PyObject* module, const Row& row) {
  if (row.function != nullptr) return add_function(module, row.function());
  if (row.class_type == nullptr) return true;
  PyObject* type = row.class_type();
  return type != nullptr && add_to_module(module, row.name, type);
}

// Fills a new submodule `name` with the rows of `target`, then adds it to `root` under `name`.
// Submodules are plain modules, not entered in sys.modules: `import _morvel.types` fails.
bool add_submodule(PyObject* root, const char* name, Target target) {
  PyRef sub = PyRef::steal(PyModule_New(name));
  if (!sub) return false;
  for (const Row& row : kRows) {
    if (row.target == target && !add_row(sub.get(), row)) return false;
  }
  return add_to_module(root, name, sub.get());
}

PyObject* exec_module_op(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "_morvel can only be executed on a module object");
    return nullptr;
  }
  // Made now, under the import, rather than at the first failure of some later call.
  if (internal_failure_type() == nullptr) return nullptr;
  PyObject* error_type = morvel_error_type();
  if (error_type == nullptr || !add_to_module(module, "MorvelError", error_type)) return nullptr;
  // A new list for every execution: a module created again gets its own.
  PyRef codes = PyRef::steal(new_error_code_list());
  if (!codes || !add_to_module(module, "MORVEL_ERROR_CODES", codes.get())) return nullptr;
  // Submodule rows are contiguous: each submodule is made and added where its rows begin.
  static constexpr const char* kSubmoduleNames[] = {"", "database", "transaction", "types",
                                                    "catalog"};
  for (size_t i = 0; i < std::size(kRows);) {
    const Target target = kRows[i].target;
    if (target == Target::Root) {
      if (!add_row(module, kRows[i])) return nullptr;
      ++i;
      continue;
    }
    if (!add_submodule(module, kSubmoduleNames[static_cast<int>(target)], target)) return nullptr;
    while (i < std::size(kRows) && kRows[i].target == target) ++i;
  }
  Py_RETURN_NONE;
}

int exec_module(PyObject* module) {
  return run_entry<int>(-1, [&] {
    PyRef done = PyRef::steal(exec_module_op(module));
    return done ? 0 : -1;
  });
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
