// CatalogRegistryError: the failures of the catalog client's in-memory registry. Its kinds are
// the embedded API's catalog kinds, so both errors carry the same payloads and texts and the
// Python layer raises them alike.
#pragma once

#include <string>
#include <variant>

#include "common/error_variant.h"
#include "common/result.h"
#include "embedded/embedded_error.h"

namespace morvel::catalog_client {

struct CatalogRegistryErrorKinds {
  using E = embedded::EmbeddedErrorKinds;
  using CatalogNotFound = E::CatalogNotFound;
  using CatalogAlreadyExists = E::CatalogAlreadyExists;
  using NamespaceNotFound = E::NamespaceNotFound;
  using NamespaceAlreadyExists = E::NamespaceAlreadyExists;
  using TableNotFound = E::TableNotFound;            // the qualified name
  using TableAlreadyExists = E::TableAlreadyExists;  // the qualified name
  using UnsupportedDataSourceFormat = E::UnsupportedDataSourceFormat;
  using CatalogLockPoisoned = E::CatalogLockPoisoned;

  using Variant = std::variant<CatalogNotFound, CatalogAlreadyExists, NamespaceNotFound,
                               NamespaceAlreadyExists, TableNotFound, TableAlreadyExists,
                               UnsupportedDataSourceFormat, CatalogLockPoisoned>;
};

}  // namespace morvel::catalog_client
// Copy, move and destruction are compiled once, in registry_error.cpp (see common/error_variant.h).
extern template class morvel::ErrorVariant<morvel::catalog_client::CatalogRegistryErrorKinds>;
namespace morvel::catalog_client {

class CatalogRegistryError : public ErrorVariant<CatalogRegistryErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;
  // The display text, placeholders filled in order. Never fails.
  std::string message() const;
};

template <class T>
using CatalogResult = Result<T, CatalogRegistryError>;

}  // namespace morvel::catalog_client
