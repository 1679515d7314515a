/*
 * Turns path text into a list of segments and walks a document tree along such a list. Both
 * syntaxes yield the same segment type, so the lookup need not know which one was used. Parsing
 * checks only the form of a path; whether it fits a document shows in the lookup, which answers
 * null rather than an error.
 */
#include "sql/functions/json_path.h"

#include "common/unsigned_decimal.h"
#include "sql/values/json/json_arguments.h"

namespace morvel::sql {
namespace json_path_detail {

using Seg = JsonPathSegment;

// `content` is the text between the brackets. The bare '#' and the '#-' prefix must be tested
// before the plain number, since neither is a decimal index.
Result<Seg, ExecutorError> bracket_segment(std::string_view function, std::string_view content) {
  auto invalid = [&] {
    return unexpected(invalid_function_argument(function, "invalid JSON array index"));
  };
  if (content == "#") return Seg{Seg::Kind::Append, {}, 0};
  if (content.starts_with("#-")) {
    const std::optional<uint64_t> n = parse_unsigned_decimal(content.substr(2));
    if (!n) return invalid();
    // Zero would mean the place after the last element, and code that computes size - n relies on
    // n being at least 1 to stay inside the array.
    if (*n == 0) {
      return unexpected(
          invalid_function_argument(function, "JSON '#-N' index requires N greater than zero"));
    }
    return Seg{Seg::Kind::FromEnd, {}, *n};
  }
  const std::optional<uint64_t> n = parse_unsigned_decimal(content);
  if (!n) return invalid();
  return Seg{Seg::Kind::Index, {}, *n};
}

// `node` moves down one level per segment and ends at the target; an empty path returns the
// document itself. The pointer refers into the tree, so changing the containers on the way may
// invalidate it.
template <class Node>
Node* lookup(Node& document, const JsonPath& path) {
  Node* node = &document;
  for (const Seg& s : path) {
    switch (s.kind) {
      case Seg::Kind::Key: {
        auto* object = node->template get_if<JsonObject>();
        if (!object) return nullptr;
        Node* found = nullptr;
        for (auto& member : object->mutable_members()) {
          if (member.key == s.key) {
            found = &member.node;
            break;
          }
        }
        if (!found) return nullptr;
        node = found;
        break;
      }
      case Seg::Kind::Index:
      case Seg::Kind::FromEnd: {
        auto* array = node->template get_if<JsonNode::Array>();
        if (!array) return nullptr;
        if (s.kind == Seg::Kind::Index ? s.n >= array->size() : s.n > array->size()) {
          return nullptr;
        }
        node = &(*array)[s.kind == Seg::Kind::Index ? s.n : array->size() - s.n];
        break;
      }
      case Seg::Kind::Append:
        return nullptr;
    }
  }
  return node;
}

}  // namespace json_path_detail

Result<JsonPath, ExecutorError> parse_json_path(std::string_view function, std::string_view path) {
  using namespace json_path_detail;
  if (path.empty() || path[0] != '$') {
    return unexpected(invalid_function_argument(function, "JSON path must begin with '$'"));
  }
  JsonPath out;
  size_t pos = 1;
  while (pos < path.size()) {
    if (path[pos] == '.') {
      // A label runs to the next '.' or '[' or to the end, so '$.a[0].b' gives Key a, Index 0, Key
      // b. Quotes have no special meaning, and a key containing either character cannot be written
      // this way.
      const size_t end = path.find_first_of(".[", pos + 1);
      const std::string_view label = path.substr(pos + 1, end - (pos + 1));
      if (label.empty()) {
        return unexpected(
            invalid_function_argument(function, "JSON path contains an empty object label"));
      }
      out.push_back(Seg{Seg::Kind::Key, std::string(label), 0});
      pos = end == std::string_view::npos ? path.size() : end;
    } else if (path[pos] == '[') {
      const size_t close = path.find(']', pos + 1);
      if (close == std::string_view::npos) {
        return unexpected(
            invalid_function_argument(function, "JSON path has an unterminated array index"));
      }
      Seg seg = MORVEL_TRY(bracket_segment(function, path.substr(pos + 1, close - pos - 1)));
      out.push_back(std::move(seg));
      pos = close + 1;
    } else {
      return unexpected(invalid_function_argument(function, "invalid JSON path syntax"));
    }
  }
  return out;
}

Result<JsonPath, ExecutorError> parse_jsonb_path(std::string_view function, std::string_view path) {
  using namespace json_path_detail;
  if (!path.empty() && path[0] == '$') return parse_json_path(function, path);
  // The length test keeps size - 2 from wrapping below; '{}' passes and yields the empty path,
  // meaning the whole document.
  if (path.size() < 2 || path.front() != '{' || path.back() != '}') {
    return unexpected(
        invalid_function_argument(function, "JSON path must use '{a,0}' or '$.a[0]' syntax"));
  }
  JsonPath out;
  std::string_view items = path.substr(1, path.size() - 2);
  if (items.empty()) return out;
  while (true) {
    const size_t comma = items.find(',');
    const std::string_view item = items.substr(0, comma);
    // The choice rests on the text alone, so '{a,0}' always gives Key a and Index 0, even where
    // the document has an object with a member named '0'. Items are not trimmed: '{a, b}' looks
    // for the key ' b'.
    if (std::optional<uint64_t> n = parse_unsigned_decimal(item)) {
      out.push_back(Seg{Seg::Kind::Index, {}, *n});
    } else {
      out.push_back(Seg{Seg::Kind::Key, std::string(item), 0});
    }
    if (comma == std::string_view::npos) break;
    items.remove_prefix(comma + 1);
  }
  return out;
}

const JsonNode* lookup_json_path(const JsonNode& document, const JsonPath& path) {
  using namespace json_path_detail;
  // The const_cast lets both overloads share one walk, which assigns to no node; the result
  // becomes const again on return.
  return lookup(const_cast<JsonNode&>(document), path);
}

JsonNode* lookup_json_path(JsonNode& document, const JsonPath& path) {
  using namespace json_path_detail;
  return lookup(document, path);
}

}  // namespace morvel::sql
