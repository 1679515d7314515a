// JSON paths: the dollar syntax ('$.a[0]', '$[#-1]', '$[#]') that the JSON functions and the
// JSON table functions read, the brace syntax ('{a,0}') of the jsonb_extract_path pair, and the
// lookup of a path in a document tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/values/json/json_tree.h"

namespace morvel::sql {

struct JsonPathSegment {
  enum class Kind : uint8_t {
    Key,      // the member named `key`
    Index,    // element `n`, from 0
    FromEnd,  // element n places from the end (n >= 1)
    Append,   // the place after the last element; finds nothing, only insertion uses it
  };
  Kind kind = Kind::Key;
  std::string key;
  uint64_t n = 0;

  friend bool operator==(const JsonPathSegment&, const JsonPathSegment&) = default;
};

using JsonPath = std::vector<JsonPathSegment>;

// The dollar syntax; "$" alone is the empty path (the whole document). Failures are
// InvalidArgument errors naming `function`: "JSON path must begin with '$'", "JSON path
// contains an empty object label", "JSON path has an unterminated array index", "invalid JSON
// path syntax", "invalid JSON array index", "JSON '#-N' index requires N greater than zero".
Result<JsonPath, ExecutorError> parse_json_path(std::string_view function, std::string_view path);
// The dollar syntax, or the brace syntax where every item is an Index when it reads as an
// unsigned decimal and a Key otherwise; anything else fails with "JSON path must use '{a,0}' or
// '$.a[0]' syntax".
Result<JsonPath, ExecutorError> parse_jsonb_path(std::string_view function, std::string_view path);

// The node the path leads to, or null; a key never selects an array element nor an index an
// object member.
const JsonNode* lookup_json_path(const JsonNode& document, const JsonPath& path);
JsonNode* lookup_json_path(JsonNode& document, const JsonPath& path);

}  // namespace morvel::sql
