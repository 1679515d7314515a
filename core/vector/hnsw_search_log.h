// The timing lines a cached HNSW search writes to standard error when MORVEL_PROFILE_HNSW is
// set. The index name is escaped, so a name with line breaks or other control characters
// cannot forge log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvel {

// `name` with '\\' doubled, \n \r \t written as such, other ASCII control characters, DEL and
// the C1 controls as \xNN, and U+2028 / U+2029 as \u2028 / \u2029. Everything else is kept.
std::string escape_log_text(std::string_view name);

// "morvel.hnsw_search cache=hit name=N k=K ef_search=EF search_ms=S total_ms=T\n", EF being
// "None" or "Some(n)" and durations in milliseconds with two decimals.
std::string hnsw_search_hit_line(std::string_view name, uint64_t k,
                                 std::optional<uint64_t> ef_search, double search_ms,
                                 double total_ms);
// The miss form, with load_ms before search_ms.
std::string hnsw_search_miss_line(std::string_view name, uint64_t k,
                                  std::optional<uint64_t> ef_search, double load_ms,
                                  double search_ms, double total_ms);

}  // namespace morvel
