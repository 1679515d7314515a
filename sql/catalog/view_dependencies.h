// The check DROP TABLE, DROP VIEW and ALTER TABLE run before changing a relation: no view may
// still read it. A view lists the relations it reads, as a JSON array of names, under the
// property "morvel.view.dependencies".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/catalog/catalog_overlay.h"
#include "sql/catalog/sql_catalog.h"

namespace morvel::sql {

// A DDL refusal of the catalog: the executor's invalid-operation error
// ("invalid operation: {operation} - {message}").
struct CatalogOperationError {
  std::string operation;
  std::string message;
  std::string text() const { return "invalid operation: " + operation + " - " + message; }
};

// "DependencyCheck" refusal naming `relation` and its dependent views in byte order, e.g.
// "relation 't' is referenced by view(s): va, vb". Another view whose list is not a JSON array
// of strings refuses it too ("view 'v' has an unreadable dependency list: ..."), the first such
// view in byte order; a view without a list is passed over.
Result<void, CatalogOperationError> check_view_dependencies(
    const std::vector<TableMetadata>& tables, std::string_view relation);
// Inside a transaction: the tables the transaction sees.
inline Result<void, CatalogOperationError> check_view_dependencies(const SqlCatalog& committed,
                                                                   const CatalogOverlay& overlay,
                                                                   std::string_view relation) {
  return check_view_dependencies(CatalogOverlay::list_tables(committed, overlay), relation);
}
// In autocommit: the committed tables.
inline Result<void, CatalogOperationError> check_view_dependencies(const SqlCatalog& committed,
                                                                   std::string_view relation) {
  return check_view_dependencies(committed.clone_tables(), relation);
}

}  // namespace morvel::sql
