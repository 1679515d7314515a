// The catalog's failures as the executor reports them in a DDL statement.
#pragma once

#include "sql/catalog/catalog_persistence_error.h"
#include "sql/catalog/view_dependencies.h"
#include "sql/errors/executor_error.h"

namespace morvel::sql {

// Kv: the store failure; Serialize: invalid operation "CatalogPersistence" with the codec's
// text; InvalidKey: invalid operation "CatalogPersistence" with the key text.
ExecutorError catalog_persistence_error(CatalogStoreError e);
ExecutorError catalog_operation_error(CatalogOperationError e);

}  // namespace morvel::sql
