// Minimal readers of the JSON texts the catalog keeps in its records (view dependency lists,
// constraint lists, DEFAULT expressions). The catalog sits below the SQL value layer's JSON
// tree, so these only check syntax and read arrays of strings. Depth is bounded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvel::sql {

// Nothing when `text` is one JSON value with only whitespace around it; otherwise why not.
std::optional<std::string> json_syntax_error(std::string_view text);

// The strings of a JSON array of strings (escapes decoded), or nothing when `text` is not
// exactly such an array with optional whitespace around it.
std::optional<std::vector<std::string>> parse_json_string_array(std::string_view text);

// The members of a JSON object, each value as its own JSON text, or nothing when `text` is
// not exactly one object with optional whitespace around it.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_json_object_raw(
    std::string_view text);

// `s` as a JSON string literal, quotes included.
std::string json_quote(std::string_view s);

}  // namespace morvel::sql
