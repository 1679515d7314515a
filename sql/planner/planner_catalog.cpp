/*
 * Answers each catalog question from one of two sources: with an overlay set, CatalogOverlay
 * merges it with the committed catalog; without one, the committed catalog answers alone. The
 * choice is made afresh in every lookup, so a new lookup needs the same test or it would miss the
 * transaction's own changes.
 */
#include "sql/planner/planner_catalog.h"

#include <algorithm>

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

std::vector<const TableMetadata*> PlannerCatalog::tables_referencing(std::string_view table) const {
  if (overlay_) return CatalogOverlay::tables_referencing(*committed_, *overlay_, table);
  return committed_->tables_referencing(table);
}

std::vector<const TableMetadata*> PlannerCatalog::visible_tables() const {
  if (overlay_) return CatalogOverlay::visible_tables(*committed_, *overlay_);
  std::vector<const TableMetadata*> out;
  out.reserve(committed_->tables().size());
  // These point at the catalog's own entries, so nothing is copied, unlike in list_tables.
  for (const auto& [name, table] : committed_->tables()) out.push_back(&table);
  // In list_tables' order.
  std::sort(out.begin(), out.end(), [](const TableMetadata* a, const TableMetadata* b) {
    // Sorting by id makes the result independent of the order in which tables() iterates.
    return a->table_id < b->table_id;
  });
  return out;
}

std::vector<TableMetadata> PlannerCatalog::list_tables() const {
  if (overlay_) return CatalogOverlay::list_tables(*committed_, *overlay_);
  return committed_->clone_tables();
}

}  // namespace morvel::sql
