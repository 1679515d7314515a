/*
 * Calls the array, map and struct functions by name through the function registry and compares
 * their printed results or error messages with expected text. A table holds each call as plain
 * strings: values() turns the argument text into SQL values, nested_call runs the function, and
 * success and failure both come back as one string. A separate test checks the limit on array
 * elements, where the inputs are too large to write out in the table.
 */
#include <gtest/gtest.h>

#include "sql/functions/function_registry.h"
#include "sql/tests/evaluator/function_test_util.h"

namespace morvel::sql {
namespace {

using namespace fn_test;

// A name that is missing, or that has no eager implementation, returns "unregistered", so the
// comparison fails instead of a null pointer being called. The arguments are taken by value
// because the function receives a mutable span over them, and that local vector outlives the call.
std::string nested_call(std::string_view name, std::vector<SqlValue> args) {
  const FunctionRegistryEntry* entry = function_registry().find(name);
  if (!entry || !entry->eager) return "unregistered";
  auto r = entry->eager(std::span<SqlValue>(args), RowContext{});
  return r ? show(*r) : r.error().message();
}

// A call's arguments in values()'s text and the result's text; with `error_of`, `expected` is
// the message of that function's invalid-argument error. Plain text, so that the table costs
// no code per case.
struct NestedCase {
  std::string_view name;
  std::string_view args;
  std::string_view expected;
  // Kept apart from name because errors may use another label: array_subscript reports as
  // SUBSCRIPT and array_slice as SLICE. Empty means that expected is the printed result.
  std::string_view error_of = {};
};

// Positions count from 1 and slice bounds are inclusive, so slicing [1, 2, 3, 4] from 2 to 3 gives
// [2, 3]. A subscript out of range is NULL, while a slice is clamped and a NULL bound leaves that
// side open. A map may repeat a key, and lookup returns the first entry; a struct refuses
// duplicate field names.
TEST(NestedFunctions, build_search_index_slice_and_change) {
  // NULL is handled per function. Appending NULL adds an element, but appending to a NULL array
  // gives NULL. Removing or finding NULL matches NULL elements. array_cat still checks the type of
  // its other argument when one is NULL, whereas array_slice of a NULL array returns NULL before
  // looking at its bounds.
  static constexpr NestedCase cases[] = {
      {"array_value", "1, NULL, 'x'", "Array [Integer 1, NULL, Text x]"},
      {"list_value", "", "Array []"},
      {"array_append", "[1, 2], NULL", "Array [Integer 1, Integer 2, NULL]"},
      {"array_append", "NULL, 1", "NULL"},
      {"array_prepend", "0, [1]", "Array [Integer 0, Integer 1]"},
      {"array_cat", "NULL, [1]", "NULL"},
      {"array_cat", "NULL, 5", "expected ARRAY, found Integer", "ARRAY_CAT"},
      {"array_cat", "[1], [2]", "Array [Integer 1, Integer 2]"},
      {"array_remove", "[1, NULL, 1], 1", "Array [NULL]"},
      {"array_remove", "[1, NULL], NULL", "Array [Integer 1]"},
      {"array_replace", "[1, 2, 1], 1, 'a'", "Array [Text a, Integer 2, Text a]"},
      {"array_length", "[1, [2, 3]]", "Integer 2"},
      {"array_length", "NULL", "NULL"},
      {"array_position", "[1, NULL, 3], NULL", "Integer 2"},
      {"array_position", "[1], 2", "NULL"},
      {"array_position", "[1], 1L", "NULL"},
      {"array_positions", "[1, 2, 1], 1", "Array [Integer 1, Integer 3]"},
      {"array_positions", "[1], 2", "Array []"},
      {"string_to_array", "'a,b,,c', ','", "Array [Text a, Text b, Text , Text c]"},
      {"string_to_array", "'', ','", "Array [Text ]"},
      {"string_to_array", "'', ''", "Array []"},
      {"string_to_array", "'a\303\251', ''", "Array [Text a, Text \xC3\xA9]"},
      {"string_to_array", "'a,x,b', ',', 'x'", "Array [Text a, NULL, Text b]"},
      {"string_to_array", "1, NULL", "NULL"},
      {"string_to_array", "'a', 1", "expected TEXT arguments", "STRING_TO_ARRAY"},
      {"array_to_string", "['a', NULL, 'b'], '-'", "Text a-b"},
      {"array_to_string", "['a', NULL, 'b'], '-', '*'", "Text a-*-b"},
      {"array_to_string", "[1, 2], ','", "Text 1,2"},
      {"array_to_string", "[], ','", "Text "},
      {"array_to_string", "['a'], 1", "delimiter must be TEXT", "ARRAY_TO_STRING"},
      {"array_to_string", "['a'], NULL", "NULL"},
      {"map", "['a', 'a'], [1, 2]", "Map {Text a: Integer 1, Text a: Integer 2}"},
      {"map", "['a'], []", "key and value arrays must have equal length", "MAP"},
      {"map", "[NULL], [1]", "map keys must not be NULL", "MAP"},
      {"struct_pack", "'x', 1, 'y', NULL", "Struct {x: Integer 1, y: NULL}"},
      {"struct_pack", "'x', 1, 'x', 2", "duplicate struct field name", "STRUCT_PACK"},
      {"struct_pack", "NULL, 1", "field names must be TEXT", "STRUCT_PACK"},
      {"array_subscript", "['a', 'b'], 1", "Text a"},
      {"array_subscript", "['a', 'b'], 0", "NULL"},
      {"array_subscript", "['a', 'b'], -1", "NULL"},
      {"array_subscript", "['a', 'b'], 3L", "NULL"},
      {"array_subscript", "['a'], '1'", "expected INTEGER, found Text", "SUBSCRIPT"},
      {"array_subscript", "{'a': 1, 'a': 2}, 'a'", "Integer 1"},
      {"array_subscript", "{'a': 1}, NULL", "NULL"},
      {"array_subscript", "<x: 1>, 'X'", "NULL"},
      {"array_subscript", "<x: 1>, 'x'", "Integer 1"},
      {"array_subscript", "<x: 1>, 1", "struct field selector must be TEXT", "SUBSCRIPT"},
      {"array_subscript", "5, 1", "cannot subscript Integer", "SUBSCRIPT"},
      {"array_subscript", "NULL, 'x'", "NULL"},
      {"array_slice", "[1, 2, 3, 4], 2, 3", "Array [Integer 2, Integer 3]"},
      {"array_slice", "[1, 2], 0, NULL", "Array [Integer 1, Integer 2]"},
      {"array_slice", "[1, 2], NULL, 9", "Array [Integer 1, Integer 2]"},
      {"array_slice", "[1, 2], 5, NULL", "Array []"},
      {"array_slice", "[1, 2], 1, 0", "Array []"},
      {"array_slice", "NULL, 'x', 'y'", "NULL"},
      {"array_slice", "[1], 'x', NULL", "expected INTEGER, found Text", "SLICE"},
  };
  for (const NestedCase& c : cases) {
    // err() builds the complete invalid-argument message from the label and the short text in the
    // row.
    const std::string expected =
        c.error_of.empty() ? std::string(c.expected) : err(c.error_of, c.expected);
    EXPECT_EQ(nested_call(c.name, values(c.args)), expected) << c.name << "(" << c.args << ")";
  }
}

// The limit is inclusive: 100000 elements are accepted and one more is refused, whether the array
// is built from arguments, by appending or by splitting text.
TEST(NestedFunctions, arrays_hold_at_most_100000_elements) {
  std::vector<SqlValue> many(100000, I(1));
  // Checks the start alone, since the full text would list every element.
  EXPECT_EQ(nested_call("array_value", many).substr(0, 6), "Array ");
  const SqlValue full = SqlValue::array(many);
  EXPECT_EQ(nested_call("array_append", {full, I(2)}),
            err("ARRAY_APPEND", "array exceeds 100000 elements"));
  many.push_back(I(1));
  EXPECT_EQ(nested_call("array_value", many), err("ARRAY", "array exceeds 100000 elements"));
  std::string commas(100000, ',');
  // 100000 delimiters separate 100001 pieces, one over the limit, although every piece is empty.
  EXPECT_EQ(nested_call("string_to_array", {T(commas), T(",")}),
            err("STRING_TO_ARRAY", "array exceeds 100000 elements"));
  commas.pop_back();
  EXPECT_EQ(nested_call("array_length", {SqlValue::array(std::vector<SqlValue>(100000, N))}),
            "Integer 100000");
}

}  // namespace
}  // namespace morvel::sql
