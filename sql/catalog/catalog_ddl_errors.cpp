/*
 * Turns catalog failures into executor errors: store failures become storage errors, the others
 * invalid operations with a name and a text.
 */
#include "sql/catalog/catalog_ddl_errors.h"

namespace morvel::sql {

ExecutorError catalog_persistence_error(CatalogStoreError e) {
  if (const auto* kv = e.get_if<CatalogStoreError::Kv>()) return StorageError(kv->error);
  if (const auto* s = e.get_if<CatalogStoreError::Serialize>()) {
    return ExecutorError::InvalidOperation{"CatalogPersistence", s->error.message};
  }
  // InvalidKey is taken as the only case left and dereferenced untested, so a further alternative
  // needs its own test above.
  return ExecutorError::InvalidOperation{"CatalogPersistence",
                                         e.get_if<CatalogStoreError::InvalidKey>()->key};
}

ExecutorError catalog_operation_error(CatalogOperationError e) {
  return ExecutorError::InvalidOperation{std::move(e.operation), std::move(e.message)};
}

}  // namespace morvel::sql
