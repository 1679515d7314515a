// raise_catalog_kind: the catalog kinds of an engine or registry error raised with the binding
// layer's texts, so both layers show one message per kind. Interpreter lock held; returns false
// (nothing raised) for any other kind.
#pragma once

#include <Python.h>

#include "python/error/binding_error.h"
#include "python/error/raise_binding_error.h"

namespace morvel::py {

template <class Kinds, class Error>
bool raise_catalog_kind(const Error& e) {
  using B = BindingError::Kind;
  auto raise = [](B kind, std::string detail) {
    binding_error_to_py(BindingError(kind, std::move(detail)));
    return true;
  };
  if (const auto* v = e.template get_if<typename Kinds::CatalogNotFound>()) {
    return raise(B::CatalogNotFound, v->catalog);
  }
  if (const auto* v = e.template get_if<typename Kinds::NamespaceNotFound>()) {
    return raise(B::NamespaceNotFound, v->catalog + "." + v->ns);
  }
  if (const auto* v = e.template get_if<typename Kinds::TableNotFound>()) {
    return raise(B::TableNotFound, v->table);
  }
  if (const auto* v = e.template get_if<typename Kinds::CatalogAlreadyExists>()) {
    return raise(B::CatalogAlreadyExists, v->catalog);
  }
  if (const auto* v = e.template get_if<typename Kinds::NamespaceAlreadyExists>()) {
    return raise(B::NamespaceAlreadyExists, v->catalog + "." + v->ns);
  }
  if (const auto* v = e.template get_if<typename Kinds::TableAlreadyExists>()) {
    return raise(B::TableAlreadyExists, v->table);
  }
  if (const auto* v = e.template get_if<typename Kinds::UnsupportedDataSourceFormat>()) {
    return raise(B::UnsupportedFormat, v->format);
  }
  return false;
}

}  // namespace morvel::py
