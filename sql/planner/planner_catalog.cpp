#include "sql/planner/planner_catalog.h"

namespace morvel::sql {

const TableMetadata* PlannerCatalog::find_table(std::string_view name) const {
  if (overlay_) return CatalogOverlay::lookup_table(*committed_, name, *overlay_);
  return committed_->find_table(name);
}

const IndexMetadata* PlannerCatalog::find_index(std::string_view name) const {
  if (overlay_) return CatalogOverlay::lookup_index(*committed_, name, *overlay_);
  return committed_->find_index(name);
}

std::vector<const IndexMetadata*> PlannerCatalog::indexes_for_table(std::string_view table) const {
  if (overlay_) return CatalogOverlay::indexes_for_table(*committed_, *overlay_, table);
  return committed_->indexes_for_table(table);
}

std::vector<TableMetadata> PlannerCatalog::list_tables() const {
  if (overlay_) return CatalogOverlay::list_tables(*committed_, *overlay_);
  return committed_->clone_tables();
}

}  // namespace morvel::sql
