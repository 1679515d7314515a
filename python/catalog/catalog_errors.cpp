// Registry errors and failed checks into Python exceptions.
#include "python/catalog/catalog_errors.h"

#include <string>

#include "python/binding/errors.h"
#include "python/error/binding_error.h"
#include "python/error/catalog_kind_errors.h"
#include "python/error/raise_binding_error.h"

namespace morvel::py::catalog {

PyObject* catalog_error_to_py(const CatalogRegistryError& e) {
  // Errors with a coded exception are raised here. One that raise_catalog_kind does not match goes
  // to internal_error with its own message, so both paths leave an exception set.
  if (raise_catalog_kind<CatalogRegistryErrorKinds>(e)) return nullptr;
  return internal_error(e.message());
}

PyObject* map_create_table_error(const CatalogRegistryError& e) {
  using K = CatalogRegistryErrorKinds;
  using B = BindingError::Kind;
  // The two parent kinds must be picked out before the final call, which would raise them as an
  // ordinary missing catalog or namespace. With catalog "main" and ns "raw" the second one carries
  // "main.raw".
  if (const auto* v = e.get_if<K::CatalogNotFound>()) {
    return binding_error_to_py(BindingError(B::ParentNotFound, v->catalog));
  }
  if (const auto* v = e.get_if<K::NamespaceNotFound>()) {
    return binding_error_to_py(BindingError(B::ParentNotFound, v->catalog + "." + v->ns));
  }
  return catalog_error_to_py(e);
}

PyObject* validation_error_to_py(const ValidationError& e) {
  // The identifier is shown as given, so the text may hold any character, NUL included.
  PyObject* text = PyUnicode_DecodeUTF8(e.message.data(), Py_ssize_t(e.message.size()), "replace");
  if (text == nullptr) return nullptr;
  PyErr_SetObject(PyExc_ValueError, text);
  // PyErr_SetObject keeps its own reference to the text, so the one made by the decode is dropped
  // here.
  Py_DECREF(text);
  return nullptr;
}

bool check_identifier(std::string_view identifier) {
  auto checked = validate_identifier(identifier);
  // The null that comes back is ignored: the call is made for the exception it sets.
  if (!checked) validation_error_to_py(checked.error());
  return checked.has_value();
}

bool check_storage_location(std::string_view location) {
  auto checked = validate_storage_location(location);
  if (!checked) validation_error_to_py(checked.error());
  return checked.has_value();
}

}  // namespace morvel::py::catalog
