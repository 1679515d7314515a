// read_json_selected against read_json followed by a lookup: the same node, the same errors.
#include <gtest/gtest.h>

#include "sql/values/json/json_tree.h"

namespace morvel::sql {
namespace {

// Gives the reference answer by reading the whole document and then walking the path. A wrong
// container type, an index past the end and an absent key all give "none".
std::string full_read_then_lookup(std::string_view text, const std::vector<JsonSelectStep>& steps) {
  auto tree = read_json(text);
  if (!tree) return "error: " + tree.error().description();
  const JsonNode* node = &*tree;
  for (const JsonSelectStep& s : steps) {
    if (s.is_index) {
      const auto* a = node->get_if<JsonNode::Array>();
      if (!a || s.index >= a->size()) return "none";
      node = &(*a)[s.index];
    } else {
      const auto* o = node->get_if<JsonObject>();
      if (!o) return "none";
      const JsonNode* found = nullptr;
      for (const JsonMember& m : o->members()) {
        // The scan does not stop at the first match. For {"a":{"b":1},"a":{"c":2}} the last a
        // counts, so the path a, b ends in "none", not in 1.
        if (m.key == s.key) found = &m.node;
      }
      if (!found) return "none";
      node = found;
    }
  }
  return write_json(*node);
}

// Maps the three outcomes to the same strings as the reference: an error, an empty optional for a
// path that leads nowhere, or the node's text.
std::string selected(std::string_view text, const std::vector<JsonSelectStep>& steps) {
  auto node = read_json_selected(text, steps);
  if (!node) return "error: " + node.error().description();
  return *node ? write_json(**node) : "none";
}

TEST(JsonSelected, same_node_and_same_errors_as_a_full_read) {
  using S = JsonSelectStep;
  // The empty path selects the whole document. A step with true as its third member goes by index
  // and leaves its key empty.
  const std::vector<std::vector<S>> paths = {
      {}, {S{"a"}}, {S{"a"}, S{"b"}}, {S{{}, 1, true}}, {S{"a"}, S{{}, 0, true}}, {S{"x"}}};
  std::vector<std::string> docs = {
      R"({"a":{"b":[1,2]},"c":"x"})",
      R"({"a":{"b":1},"a":{"c":2}})",
      R"({"a":1,"a":{"b":"\u00e9\n"}})",
      R"([10,{"a":[true,null]},"s"])",
      R"({"a":[ 1 , 2.5e3 , -0 ]})",
      R"({"a":{"b":[1,2]},"c":"x")",
      R"({"a":[1,]})",
      R"({"z":"\ud800"})",
      "{\"z\":\"\xff\"}",
      R"({"a":01})",
      R"({"a":1} x)",
      "",
      "  ",
      R"("a")",
      // Values off the path are only checked: faults inside them still surface, at their byte.
      R"({"\u0061":{"b":5},"c":[{"d":"\u00e9x\"y"}]})",
      R"({"c":[1,{"d":[2,{"e":3}]}],"a":{"b":[4,5]}})",
      "{\"c\":[\"ok\xc3\xa9\",\"bad\xc3\"],\"a\":1}",
      "{\"c\":{\"k\xe9y\":1},\"a\":2}",
      "{\"a\":2,\"c\":\"x\\n\xff\"}",
      "{\"c\":[\"\xff\x01\"],\"a\":1}",
      R"({"c":[tru],"a":1})",
      R"({"c":{"d":"abc)",
      R"({"c":{"d" 1},"a":1})",
  };
  // The reader accepts 127 levels and refuses 128. The object counts as one level, so depth - 1
  // arrays inside it reach the same total.
  for (size_t depth : {127, 128}) {
    docs.push_back(std::string(depth, '[') + std::string(depth, ']'));
    docs.push_back("{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}");
  }
  for (const std::string& doc : docs) {
    for (const auto& path : paths) {
      EXPECT_EQ(selected(doc, path), full_read_then_lookup(doc, path)) << doc;
    }
  }
}

}  // namespace
}  // namespace morvel::sql
