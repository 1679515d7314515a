/*
 * Builds, edits and prunes JSON documents for SQL. An edit parses the document text into a tree,
 * changes that tree in place path by path, and renders it to text again, so no state outlives a
 * call. Insert, replace and set share one loop over path and value pairs and differ only in the
 * mode they pass down; removal has its own loop because its paths carry no values. The JSONB
 * variants run the text-producing code first and then parse its output into a JSON value.
 */
#include "sql/functions/json_functions.h"
#include "sql/functions/json_path.h"
#include "sql/values/json/json_arguments.h"
#include "sql/values/json/sql_json.h"

namespace morvel::sql {
namespace json_modify_detail {

// Insert never overwrites, Replace never adds, and Set may do either.
enum class JsonUpdateMode : uint8_t { Insert, Replace, Set };

using Seg = JsonPathSegment;

// Changes `document` at `path` by the mode, or leaves it; a missing parent, a wrong kind or a
// position out of range changes nothing. No container is ever created and no array padded.
void apply_json_update(JsonNode& document, const JsonPath& path, JsonNode value,
                       JsonUpdateMode mode) {
  // The empty path is the document itself, which already exists, so Insert leaves it alone and the
  // other two modes swap the whole tree.
  if (path.empty()) {
    if (mode != JsonUpdateMode::Insert) document = std::move(value);
    return;
  }
  // Dropping the last segment gives the path of the container to edit: for '$.a.b' the lookup
  // walks to 'a' and the last segment supplies 'b'. An Append segment before the end finds
  // nothing, so '$[#].x' has no effect.
  const JsonPath parent_path(path.begin(), path.end() - 1);
  JsonNode* container = lookup_json_path(document, parent_path);
  if (!container) return;
  const Seg& last = path.back();
  switch (last.kind) {
    case Seg::Kind::Key: {
      JsonObject* object = container->get_if<JsonObject>();
      if (!object) return;
      // The first match ends the call even when Insert writes nothing; falling through would push
      // a second member with the same key.
      for (JsonMember& m : object->mutable_members()) {
        if (m.key == last.key) {
          if (mode != JsonUpdateMode::Insert) m.node = std::move(value);
          return;
        }
      }
      if (mode != JsonUpdateMode::Replace) {
        object->mutable_members().push_back(JsonMember{last.key, std::move(value)});
      }
      return;
    }
    case Seg::Kind::Index:
    case Seg::Kind::FromEnd: {
      JsonNode::Array* array = container->get_if<JsonNode::Array>();
      // These segments address elements that already exist, so Insert has nothing to do here;
      // growing an array takes the '[#]' segment.
      if (!array || mode == JsonUpdateMode::Insert) return;
      // The parser lets FromEnd through only with n >= 1, so n <= size keeps size - n within the
      // array. With three elements '[#-1]' becomes index 2 and '[#-3]' index 0, while '[#-4]'
      // returns here before the unsigned subtraction could wrap.
      if (last.kind == Seg::Kind::Index ? last.n >= array->size() : last.n > array->size()) return;
      (*array)[last.kind == Seg::Kind::Index ? last.n : array->size() - last.n] = std::move(value);
      return;
    }
    case Seg::Kind::Append: {
      JsonNode::Array* array = container->get_if<JsonNode::Array>();
      if (array && mode != JsonUpdateMode::Replace) array->push_back(std::move(value));
      return;
    }
  }
}

// Passes NULL through and reparses text as a JSON value; `function` serves to name the caller in
// errors.
JsonFunctionResult json_text_result_to_json(const SqlValue& value, std::string_view function) {
  if (value.is_null()) return SqlValue();
  const std::string* text = value.get_if<SqlValueKind::Text>();
  if (!text) {
    return unexpected(invalid_function_argument(
        function, "expected JSON output, found " + std::string(value.type_name())));
  }
  JsonNode tree = MORVEL_TRY(parse_json_text(function, *text));
  return json_value_from_tree(function, std::move(tree));
}

// Needs at least the document in args[0]; path and value pairs follow. They apply left to right to
// one tree, so a later path sees earlier edits: setting '$.a' to 1 and then to 2 leaves 2. An
// error in a later pair drops the tree, so no partly edited document is returned.
JsonFunctionResult update_json_document(std::span<const SqlValue> args, std::string_view function,
                                        JsonUpdateMode mode) {
  std::optional<std::string_view> doc = MORVEL_TRY(require_text_argument(function, args[0]));
  // A NULL document gives NULL before any path is looked at, so a malformed path beside it raises
  // no error.
  if (!doc) return SqlValue();
  JsonNode tree = MORVEL_TRY(parse_json_text(function, *doc));
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    std::optional<std::string_view> path_text =
        MORVEL_TRY(require_text_argument(function, args[i]));
    if (!path_text) {
      return unexpected(invalid_function_argument(function, "JSON path must not be NULL"));
    }
    const JsonPath path = MORVEL_TRY(parse_json_path(function, *path_text));
    JsonNode value = MORVEL_TRY(sql_value_to_json(args[i + 1]));
    apply_json_update(tree, path, std::move(value), mode);
  }
  std::string text = MORVEL_TRY(json_text_limited(function, tree));
  return SqlValue::text(std::move(text));
}

}  // namespace json_modify_detail

JsonFunctionResult fn_json_object(std::span<const SqlValue> args) {
  using namespace json_modify_detail;
  std::string text = MORVEL_TRY(json_object_from_pairs(args, "JSON_OBJECT"));
  return SqlValue::text(std::move(text));
}

JsonFunctionResult fn_json_array(std::span<const SqlValue> args) {
  using namespace json_modify_detail;
  const JsonNode array = MORVEL_TRY(sql_values_to_json_array(args));
  std::string text = MORVEL_TRY(json_text_limited("JSON_ARRAY", array));
  return SqlValue::text(std::move(text));
}

// Errors raised while the object is built carry the name JSON_OBJECT, because that step passes its
// own name; the second name covers only the reparsing.
JsonFunctionResult fn_jsonb_build_object(std::span<const SqlValue> args) {
  using namespace json_modify_detail;
  const SqlValue text = MORVEL_TRY(fn_json_object(args));
  return json_text_result_to_json(text, "JSONB_BUILD_OBJECT");
}

JsonFunctionResult fn_jsonb_build_array(std::span<const SqlValue> args) {
  using namespace json_modify_detail;
  const SqlValue text = MORVEL_TRY(fn_json_array(args));
  return json_text_result_to_json(text, "JSONB_BUILD_ARRAY");
}

JsonFunctionResult fn_json_insert(std::span<const SqlValue> args) {
  using namespace json_modify_detail;
  return update_json_document(args, "JSON_INSERT", JsonUpdateMode::Insert);
}

JsonFunctionResult fn_json_replace(std::span<const SqlValue> args) {
  using namespace json_modify_detail;
  return update_json_document(args, "JSON_REPLACE", JsonUpdateMode::Replace);
}

JsonFunctionResult fn_json_set(std::span<const SqlValue> args) {
  using namespace json_modify_detail;
  return update_json_document(args, "JSON_SET", JsonUpdateMode::Set);
}

JsonFunctionResult fn_jsonb_set(std::span<const SqlValue> args) {
  using namespace json_modify_detail;
  const SqlValue text = MORVEL_TRY(update_json_document(args, "JSONB_SET", JsonUpdateMode::Set));
  return json_text_result_to_json(text, "JSONB_SET");
}

JsonFunctionResult fn_jsonb_insert(std::span<const SqlValue> args) {
  using namespace json_modify_detail;
  const SqlValue text =
      MORVEL_TRY(update_json_document(args, "JSONB_INSERT", JsonUpdateMode::Insert));
  return json_text_result_to_json(text, "JSONB_INSERT");
}

JsonFunctionResult fn_json_remove(std::span<const SqlValue> args) {
  using namespace json_modify_detail;
  constexpr std::string_view kName = "JSON_REMOVE";
  std::optional<std::string_view> doc = MORVEL_TRY(require_text_argument(kName, args[0]));
  if (!doc) return SqlValue();
  JsonNode tree = MORVEL_TRY(parse_json_text(kName, *doc));
  // Paths apply in turn to the already shortened tree: removing '$[0]' and then '$[1]' from
  // [1,2,3] first leaves [2,3] and then [2].
  for (size_t i = 1; i < args.size(); ++i) {
    std::optional<std::string_view> path_text = MORVEL_TRY(require_text_argument(kName, args[i]));
    // Unlike the update functions, which report a NULL path as an error, removal gives NULL for
    // the whole call.
    if (!path_text) return SqlValue();
    const JsonPath path = MORVEL_TRY(parse_json_path(kName, *path_text));
    // Removing the whole document leaves nothing to render, so the result is NULL, whatever
    // earlier paths removed.
    if (path.empty()) return SqlValue();
    JsonNode* container = lookup_json_path(tree, JsonPath(path.begin(), path.end() - 1));
    if (!container) continue;
    const Seg& last = path.back();
    if (last.kind == Seg::Kind::Key) {
      if (JsonObject* object = container->get_if<JsonObject>()) {
        auto& members = object->mutable_members();
        for (size_t m = 0; m < members.size(); ++m) {
          if (members[m].key != last.key) continue;
          // The last member takes the removed one's place.
          if (m + 1 != members.size()) members[m] = std::move(members.back());
          members.pop_back();
          break;
        }
      }
    } else if (last.kind == Seg::Kind::Index || last.kind == Seg::Kind::FromEnd) {
      if (JsonNode::Array* array = container->get_if<JsonNode::Array>()) {
        const bool present =
            last.kind == Seg::Kind::Index ? last.n < array->size() : last.n <= array->size();
        if (present) {
          array->erase(array->begin() +
                       ptrdiff_t(last.kind == Seg::Kind::Index ? last.n : array->size() - last.n));
        }
      }
    }
  }
  std::string text = MORVEL_TRY(json_text_limited(kName, tree));
  return SqlValue::text(std::move(text));
}

}  // namespace morvel::sql
