#include <gtest/gtest.h>

#include "sql/functions/function_registry.h"
#include "sql/tests/evaluator/function_test_util.h"

namespace morvel::sql {
namespace {

using namespace fn_test;

std::string nested_call(std::string_view name, std::vector<SqlValue> args) {
  const FunctionRegistryEntry* entry = function_registry().find(name);
  if (!entry || !entry->eager) return "unregistered";
  auto r = entry->eager(std::span<SqlValue>(args), RowContext{});
  return r ? show(*r) : r.error().message();
}

SqlValue M(std::vector<std::pair<SqlValue, SqlValue>> entries) {
  SqlValue::Map m;
  for (auto& [k, v] : entries) m.push_back(SqlMapEntry{std::move(k), std::move(v)});
  return SqlValue::map(std::move(m));
}

TEST(NestedFunctions, build_search_index_slice_and_change) {
  const std::vector<std::tuple<std::string, std::vector<SqlValue>, std::string>> cases = {
      {"array_value", {I(1), N, T("x")}, "Array [Integer 1, NULL, Text x]"},
      {"list_value", {}, "Array []"},
      {"array_append", {A({I(1), I(2)}), N}, "Array [Integer 1, Integer 2, NULL]"},
      {"array_append", {N, I(1)}, "NULL"},
      {"array_prepend", {I(0), A({I(1)})}, "Array [Integer 0, Integer 1]"},
      {"array_cat", {N, A({I(1)})}, "NULL"},
      {"array_cat", {N, I(5)}, err("ARRAY_CAT", "expected ARRAY, found Integer")},
      {"array_cat", {A({I(1)}), A({I(2)})}, "Array [Integer 1, Integer 2]"},
      {"array_remove", {A({I(1), N, I(1)}), I(1)}, "Array [NULL]"},
      {"array_remove", {A({I(1), N}), N}, "Array [Integer 1]"},
      {"array_replace", {A({I(1), I(2), I(1)}), I(1), T("a")}, "Array [Text a, Integer 2, Text a]"},
      {"array_length", {A({I(1), A({I(2), I(3)})})}, "Integer 2"},
      {"array_length", {N}, "NULL"},
      {"array_position", {A({I(1), N, I(3)}), N}, "Integer 2"},
      {"array_position", {A({I(1)}), I(2)}, "NULL"},
      {"array_position", {A({I(1)}), B(1)}, "NULL"},
      {"array_positions", {A({I(1), I(2), I(1)}), I(1)}, "Array [Integer 1, Integer 3]"},
      {"array_positions", {A({I(1)}), I(2)}, "Array []"},
      {"string_to_array", {T("a,b,,c"), T(",")}, "Array [Text a, Text b, Text , Text c]"},
      {"string_to_array", {T(""), T(",")}, "Array [Text ]"},
      {"string_to_array", {T(""), T("")}, "Array []"},
      {"string_to_array", {T("a\xC3\xA9"), T("")}, "Array [Text a, Text \xC3\xA9]"},
      {"string_to_array", {T("a,x,b"), T(","), T("x")}, "Array [Text a, NULL, Text b]"},
      {"string_to_array", {I(1), N}, "NULL"},
      {"string_to_array", {T("a"), I(1)}, err("STRING_TO_ARRAY", "expected TEXT arguments")},
      {"array_to_string", {A({T("a"), N, T("b")}), T("-")}, "Text a-b"},
      {"array_to_string", {A({T("a"), N, T("b")}), T("-"), T("*")}, "Text a-*-b"},
      {"array_to_string", {A({I(1), I(2)}), T(",")}, "Text 1,2"},
      {"array_to_string", {A({}), T(",")}, "Text "},
      {"array_to_string", {A({T("a")}), I(1)}, err("ARRAY_TO_STRING", "delimiter must be TEXT")},
      {"array_to_string", {A({T("a")}), N}, "NULL"},
      {"map", {A({T("a"), T("a")}), A({I(1), I(2)})}, "Map {Text a: Integer 1, Text a: Integer 2}"},
      {"map", {A({T("a")}), A({})}, err("MAP", "key and value arrays must have equal length")},
      {"map", {A({N}), A({I(1)})}, err("MAP", "map keys must not be NULL")},
      {"struct_pack", {T("x"), I(1), T("y"), N}, "Struct {x: Integer 1, y: NULL}"},
      {"struct_pack",
       {T("x"), I(1), T("x"), I(2)},
       err("STRUCT_PACK", "duplicate struct field name")},
      {"struct_pack", {N, I(1)}, err("STRUCT_PACK", "field names must be TEXT")},
      {"array_subscript", {A({T("a"), T("b")}), I(1)}, "Text a"},
      {"array_subscript", {A({T("a"), T("b")}), I(0)}, "NULL"},
      {"array_subscript", {A({T("a"), T("b")}), I(-1)}, "NULL"},
      {"array_subscript", {A({T("a"), T("b")}), B(3)}, "NULL"},
      {"array_subscript", {A({T("a")}), T("1")}, err("SUBSCRIPT", "expected INTEGER, found Text")},
      {"array_subscript", {M({{T("a"), I(1)}, {T("a"), I(2)}}), T("a")}, "Integer 1"},
      {"array_subscript", {M({{T("a"), I(1)}}), N}, "NULL"},
      {"array_subscript", {SqlValue::structure({{"x", I(1)}}), T("X")}, "NULL"},
      {"array_subscript", {SqlValue::structure({{"x", I(1)}}), T("x")}, "Integer 1"},
      {"array_subscript",
       {SqlValue::structure({{"x", I(1)}}), I(1)},
       err("SUBSCRIPT", "struct field selector must be TEXT")},
      {"array_subscript", {I(5), I(1)}, err("SUBSCRIPT", "cannot subscript Integer")},
      {"array_subscript", {N, T("x")}, "NULL"},
      {"array_slice", {A({I(1), I(2), I(3), I(4)}), I(2), I(3)}, "Array [Integer 2, Integer 3]"},
      {"array_slice", {A({I(1), I(2)}), I(0), N}, "Array [Integer 1, Integer 2]"},
      {"array_slice", {A({I(1), I(2)}), N, I(9)}, "Array [Integer 1, Integer 2]"},
      {"array_slice", {A({I(1), I(2)}), I(5), N}, "Array []"},
      {"array_slice", {A({I(1), I(2)}), I(1), I(0)}, "Array []"},
      {"array_slice", {N, T("x"), T("y")}, "NULL"},
      {"array_slice", {A({I(1)}), T("x"), N}, err("SLICE", "expected INTEGER, found Text")},
  };
  for (const auto& [name, args, expected] : cases) {
    EXPECT_EQ(nested_call(name, args), expected) << name;
  }
}

TEST(NestedFunctions, arrays_hold_at_most_100000_elements) {
  std::vector<SqlValue> many(100000, I(1));
  EXPECT_EQ(nested_call("array_value", many).substr(0, 6), "Array ");
  const SqlValue full = SqlValue::array(many);
  EXPECT_EQ(nested_call("array_append", {full, I(2)}),
            err("ARRAY_APPEND", "array exceeds 100000 elements"));
  many.push_back(I(1));
  EXPECT_EQ(nested_call("array_value", many), err("ARRAY", "array exceeds 100000 elements"));
  std::string commas(100000, ',');
  EXPECT_EQ(nested_call("string_to_array", {T(commas), T(",")}),
            err("STRING_TO_ARRAY", "array exceeds 100000 elements"));
  commas.pop_back();
  EXPECT_EQ(nested_call("array_length", {SqlValue::array(std::vector<SqlValue>(100000, N))}),
            "Integer 100000");
}

}  // namespace
}  // namespace morvel::sql
