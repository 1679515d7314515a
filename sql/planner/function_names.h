// Function-name classes the type checker and the planner test names against, and the ASCII case
// forms that their messages show. Names compare after ASCII lower-casing only.
#pragma once

#include <string>
#include <string_view>

namespace morvel::sql {

// Bytes A-Z become a-z (or the reverse); every other byte is kept.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// One of the aggregate names the planner plans as aggregates (not GROUPING / GROUPING_ID).
bool is_aggregate_name_for_type_check(std::string_view name);

// The statistical and positional aggregates typed by check_aggregate_arguments; takes the
// lower-cased name.
bool is_extended_aggregate_name(std::string_view lower_name);

}  // namespace morvel::sql
