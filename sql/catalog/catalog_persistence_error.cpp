/*
 * Builds and prints catalog storage failures: each constructor picks the variant alternative by
 * type, and message() reads it back by position.
 */
#include "sql/catalog/catalog_persistence_error.h"

namespace morvel::sql {

CatalogPersistenceError::CatalogPersistenceError(CoreError e)
    : ErrorVariant(std::in_place_type<Kv>, std::move(e)) {}
CatalogPersistenceError::CatalogPersistenceError(BinaryError e)
    : ErrorVariant(std::in_place_type<Serialize>, std::move(e)) {}

std::string CatalogPersistenceError::message() const {
  switch (v_.index()) {
    case 0:
      return "kv error: " + std::get<Kv>(v_).error.message();
    case 1:
      return "serialize error: " + std::get<Serialize>(v_).error.message;
    default:
      return "invalid catalog key: " + std::get<InvalidKey>(v_).key;
  }
}

}  // namespace morvel::sql

// Sits at global scope because morvel::sql does not enclose ErrorVariant's own namespace.
template class morvel::ErrorVariant<morvel::sql::CatalogPersistenceErrorKinds>;
