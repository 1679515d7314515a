// PlannerCatalog: the catalog view that planning reads. Outside a transaction it is the committed
// SqlCatalog; inside one, the transaction's CatalogOverlay laid over it, so that a table created
// earlier in the transaction is found and one dropped earlier is not. Planning code reads every
// catalog question through this view and never writes.
#pragma once

#include <string_view>
#include <vector>

#include "sql/catalog/catalog_metadata.h"
#include "sql/catalog/catalog_overlay.h"
#include "sql/catalog/sql_catalog.h"

namespace morvel::sql {

// Borrows the catalog (and the overlay); both must outlive the view and stay unchanged while it
// is used (the caller holds the catalog lock). Cheap to copy. Lookups are thread-safe for
// concurrent readers.
class PlannerCatalog {
 public:
  explicit PlannerCatalog(const SqlCatalog& committed) : committed_(&committed) {}
  PlannerCatalog(const SqlCatalog& committed, const CatalogOverlay& overlay)
      : committed_(&committed), overlay_(&overlay) {}

  // The table or view of exactly that name (bytewise) visible here, in whatever catalog and
  // namespace it lives; null when none. lookup_table (table_lookup.h) adds the "default" rule.
  const TableMetadata* find_table(std::string_view name) const;
  // The visible index of exactly that name, or null.
  const IndexMetadata* find_index(std::string_view name) const;
  // The visible indexes of the visible table of that name (committed ones first).
  std::vector<const IndexMetadata*> indexes_for_table(std::string_view table) const;
  // The visible tables whose foreign keys may reference `table` (SqlCatalog::tables_referencing),
  // by table id.
  std::vector<const TableMetadata*> tables_referencing(std::string_view table) const;
  // Copies of every visible table and view, in no particular order.
  std::vector<TableMetadata> list_tables() const;
  // The same as the catalog's (or overlay's) entries, which live as long as the view.
  std::vector<const TableMetadata*> visible_tables() const;

  const SqlCatalog& committed() const { return *committed_; }
  const CatalogOverlay* overlay() const { return overlay_; }

 private:
  const SqlCatalog* committed_;
  const CatalogOverlay* overlay_ = nullptr;
};

}  // namespace morvel::sql
