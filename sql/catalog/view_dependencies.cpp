/*
 * Refuses a change to a relation while a stored view still reads it. One pass over the tables
 * parses each view's dependency list, collecting the views that name the relation and remembering
 * at most one unreadable list. The outcome is decided after the pass, and an unreadable list is
 * reported ahead of any dependents found.
 */
#include "sql/catalog/view_dependencies.h"

#include <algorithm>

#include "sql/catalog/catalog_records.h"
#include "sql/values/json/json_tree.h"

namespace morvel::sql {

namespace {

// The names of a stored dependency list, or why it does not read as one.
Result<std::vector<std::string>, std::string> dependency_list(std::string_view text) {
  auto tree = read_json(text);
  if (!tree) return unexpected(tree.error().description());
  const auto* items = tree->get_if<JsonNode::Array>();
  if (!items) return unexpected(std::string("not a JSON array of strings"));
  std::vector<std::string> names;
  names.reserve(items->size());
  for (const JsonNode& item : *items) {
    const auto* name = item.get_if<std::string>();
    // One item that is not a string rejects the whole list, since skipping it could hide a
    // dependency.
    if (!name) return unexpected(std::string("not a JSON array of strings"));
    names.push_back(*name);
  }
  return names;
}

}  // namespace

Result<void, CatalogOperationError> check_view_dependencies(
    const std::vector<TableMetadata>& tables, std::string_view relation) {
  // Holds views of names inside `tables`, and `unreadable` points there too, so neither may
  // outlive the call.
  std::vector<std::string_view> dependents;
  // A list that does not read could name the relation: the change is refused naming the view
  // (the view itself can still be dropped).
  const TableMetadata* unreadable = nullptr;
  std::string why;
  for (const TableMetadata& t : tables) {
    if (t.table_type != TableType::View) continue;
    auto it = t.properties.find(std::string(kViewDependenciesProperty));
    if (it == t.properties.end()) continue;
    auto names = dependency_list(it->second);
    if (!names) {
      // Keeps the smallest name without sorting: if `vc` and then `va` fail to read, `va` replaces
      // `vc` along with its reason.
      if (t.name != relation && (!unreadable || t.name < unreadable->name)) {
        unreadable = &t;
        why = std::move(names).error();
      }
      continue;
    }
    // A view is added once even if its list repeats the relation.
    if (std::find(names->begin(), names->end(), relation) != names->end()) {
      dependents.push_back(t.name);
    }
  }
  if (unreadable) {
    return unexpected(CatalogOperationError{
        "DependencyCheck",
        "view '" + unreadable->name + "' has an unreadable dependency list: " + why});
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
