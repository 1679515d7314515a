// How the planner turns a table name that a statement writes into the table's metadata: only
// tables of catalog "default" and namespace "default" are visible to SQL, found by exact,
// case-sensitive name through the catalog view. Also the two small name-list services of the
// statement planner (a view's dependency list as JSON, owned copies of borrowed names).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/catalog/catalog_metadata.h"
#include "sql/errors/planner_error.h"
#include "sql/planner/planner_catalog.h"

namespace morvel::sql {

// The visible table or view named exactly `name` whose catalog and namespace are both
// "default"; otherwise C001 "table '<name>' not found" at (line, column). The metadata is the
// catalog view's; it lives as long as the view's catalog stays unchanged. Views are found too:
// callers that must refuse a view check `table_type`.
Result<const TableMetadata*, PlannerError> lookup_table(const PlannerCatalog& catalog,
                                                        std::string_view name, uint64_t line,
                                                        uint64_t column);

// The names as a compact JSON array of strings ("[]" when empty), standard JSON escapes.
std::string serialize_string_list(const std::vector<std::string_view>& names);
std::string serialize_string_list(const std::vector<std::string>& names);

// An owned copy of each name, in order.
std::vector<std::string> collect_owned_names(const std::vector<std::string_view>& names);

}  // namespace morvel::sql
