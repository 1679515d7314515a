// CatalogPersistenceError: the failures of storing, decoding and loading catalog records.
#pragma once

#include <string>
#include <variant>

#include "common/binary_records.h"
#include "common/error_variant.h"
#include "core/core_error.h"

namespace morvel::sql {

// Kinds of CatalogPersistenceError, in variant order (index() is the position).
struct CatalogPersistenceErrorKinds {
  struct Kv {
    CoreError error;
  };
  struct Serialize {
    BinaryError error;
  };
  struct InvalidKey {
    std::string key;
  };

  using Variant = std::variant<Kv, Serialize, InvalidKey>;
};

}  // namespace morvel::sql
// Copy, move and destruction are compiled once, in catalog_persistence_error.cpp (see
// common/error_variant.h).
extern template class morvel::ErrorVariant<morvel::sql::CatalogPersistenceErrorKinds>;
namespace morvel::sql {

class CatalogPersistenceError : public ErrorVariant<CatalogPersistenceErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;
  CatalogPersistenceError(CoreError e);
  CatalogPersistenceError(BinaryError e);

  // "kv error: …", "serialize error: …" or "invalid catalog key: …".
  std::string message() const;
};

// The catalog's own name for the same error.
using CatalogStoreError = CatalogPersistenceError;

}  // namespace morvel::sql
