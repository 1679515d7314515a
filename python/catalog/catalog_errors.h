// How the catalog client raises its failures: registry errors as the coded catalog exceptions
// (ValueError, RuntimeError or MorvelError with the binding layer's texts), and failed name or
// location checks as plain ValueErrors without a code. Each sets the pending exception and
// returns null (or false), so an entry can return it directly. Interpreter lock held.
#pragma once

#include <Python.h>

#include <string_view>

#include "catalog_client/registry_error.h"
#include "catalog_client/validation.h"

namespace morvel::py::catalog {

// The client's engine half: registry, checks, write serialisation.
using namespace ::morvel::catalog_client;

// The catalog rows: CatalogNotFound PY001, NamespaceNotFound PY002 ("{catalog}.{ns}"),
// TableNotFound PY003, CatalogAlreadyExists PY005, NamespaceAlreadyExists PY006,
// TableAlreadyExists PY007, UnsupportedDataSourceFormat PY011; anything else (the poisoned
// lock) MorvelError PY999 with the registry's display text.
PyObject* catalog_error_to_py(const CatalogRegistryError& e);

// For the calls that create: a missing catalog or namespace is a missing parent (PY004, with
// the catalog or "{catalog}.{ns}"); every other error as catalog_error_to_py.
PyObject* map_create_table_error(const CatalogRegistryError& e);

// ValueError with the check's message, no `code`.
PyObject* validation_error_to_py(const ValidationError& e);

// validate_identifier / validate_storage_location raising their ValueError; false on failure.
bool check_identifier(std::string_view identifier);
bool check_storage_location(std::string_view location);

}  // namespace morvel::py::catalog
