// CatalogRegistryError: the failures of the catalog client's in-memory registry. The registry
// builds apart from the engine, so it keeps its own error; the catalog variants of the embedded
// API's error carry the same payloads and texts, and the Python layer maps one onto the other.
#pragma once

#include <string>
#include <variant>

#include "common/error_variant.h"
#include "common/result.h"

namespace morvel::catalog_client {

struct CatalogRegistryErrorKinds {
  struct CatalogNotFound {
    std::string catalog;
  };
  struct CatalogAlreadyExists {
    std::string catalog;
  };
  struct NamespaceNotFound {
    std::string catalog;
    std::string ns;
  };
  struct NamespaceAlreadyExists {
    std::string catalog;
    std::string ns;
  };
  struct TableNotFound {
    std::string table;  // the qualified name
  };
  struct TableAlreadyExists {
    std::string table;  // the qualified name
  };
  struct UnsupportedDataSourceFormat {
    std::string format;
  };
  struct CatalogLockPoisoned {};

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
