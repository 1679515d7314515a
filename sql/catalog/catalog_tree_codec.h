// The seam between the catalog and the syntax tree's JSON form. The catalog keeps a column's
// DEFAULT expression and a table's constraint list as the JSON texts of their trees
// (`ColumnMetadata::default_json`, `TableMetadata::constraints_json`) and stores them in the
// table record's properties. Whoever turns trees into those texts also says, through these
// checks, which stored texts it can read back; a table whose texts fail them fails the load,
// so no enforcement silently disappears. Without other checks the texts must be JSON (and
// the constraints a JSON array).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/catalog/catalog_persistence_error.h"
#include "sql/catalog/catalog_records.h"

namespace morvel::sql {

struct CatalogTextChecks {
  // Each gives why the text cannot be read back, or nothing when it can.
  std::function<std::optional<std::string>(std::string_view)> constraints;
  std::function<std::optional<std::string>(std::string_view)> default_expr;

  static const CatalogTextChecks& json_syntax();
};

// The table's record: every field copied, column types as stored types, and in the copied
// properties the constraint list (when the table has one) and the DEFAULT texts (when a
// column has one). The table itself is not changed.
PersistedTableMeta constraints_to_json(const TableMetadata& table);

// The table back from its record: the two stored texts are taken out of `properties` into
// their fields after `checks` accepted them; a text they refuse, or a DEFAULT of a column the
// table does not have, is a Serialize failure naming the table.
Result<TableMetadata, CatalogStoreError> constraints_from_json(
    PersistedTableMeta record, const CatalogTextChecks& checks = CatalogTextChecks::json_syntax());

}  // namespace morvel::sql
