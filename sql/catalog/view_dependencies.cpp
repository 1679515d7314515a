#include "sql/catalog/view_dependencies.h"

#include <algorithm>

#include "sql/catalog/catalog_records.h"
#include "sql/json/json_tree.h"

namespace morvel::sql {

Result<void, CatalogOperationError> check_view_dependencies(
    const std::vector<TableMetadata>& tables, std::string_view relation) {
  std::vector<std::string_view> dependents;
  for (const TableMetadata& t : tables) {
    if (t.table_type != TableType::View) continue;
    auto it = t.properties.find(std::string(kViewDependenciesProperty));
    if (it == t.properties.end()) continue;
    auto names = read_json(it->second);
    const auto* items = names ? names->get_if<JsonNode::Array>() : nullptr;
    if (!items) continue;
    bool strings = true;
    bool found = false;
    for (const JsonNode& item : *items) {
      const auto* name = item.get_if<std::string>();
      if (!name)
        strings = false;
      else if (*name == relation)
        found = true;
    }
    if (strings && found) dependents.push_back(t.name);
  }
  if (dependents.empty()) return {};
  std::sort(dependents.begin(), dependents.end());
  std::string message = "relation '" + std::string(relation) + "' is referenced by view(s): ";
  for (size_t i = 0; i < dependents.size(); ++i) {
    if (i) message += ", ";
    message += dependents[i];
  }
  return unexpected(CatalogOperationError{"DependencyCheck", std::move(message)});
}

}  // namespace morvel::sql
