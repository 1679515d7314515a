/*
 * Checks the SQL JSON functions and the two path parsers by comparing printed text. The tables
 * hold arguments as literal text, which values() turns into SQL values; call() runs the function
 * and prints its result or error, and run_json_cases compares that string with the expected one.
 * Paths are also tested directly, by printing their parsed segments. Values too large or too deep
 * for a table are built in code by the last two tests, which pin the nesting and size limits at
 * their exact edge.
 */
#include "sql/functions/json_functions.h"

#include <gtest/gtest.h>

#include "sql/functions/json_path.h"
#include "sql/tests/evaluator/function_test_util.h"
#include "sql/values/json/json_arguments.h"

namespace morvel::sql {
namespace {

using namespace fn_test;
using JsonFn = JsonFunctionResult (*)(std::span<const SqlValue>);

// The arguments in values()'s text and the result's text; with `error_of`, `expected` is the
// message of that function's invalid-argument error. Plain text, so that a table costs no code
// per case.
struct JsonCase {
  JsonFn fn;
  std::string_view args;
  std::string_view expected;
  std::string_view error_of = {};
};

void run_json_cases(std::span<const JsonCase> cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    const JsonCase& c = cases[i];
    // Both outcomes are compared as one string: a result starts with its kind, an error with the
    // shared prefix, so an unexpected success or failure shows up as a mismatch.
    const std::string expected =
        c.error_of.empty() ? std::string(c.expected) : err(c.error_of, c.expected);
    EXPECT_EQ(call(c.fn, values(c.args)), expected) << "case " << i << ": " << c.args;
  }
}

constexpr std::string_view kEval = "evaluation error: invalid argument for ";

TEST(JsonAccess, reading_functions) {
  // fn_json keeps member order and number spelling (1.50 stays 1.50), drops spaces, and for a
  // repeated key keeps the last value. For fn_json_type, integers up to 18446744073709551615 are
  // "integer", while one more, or 2.5, is "real". In a path, #-1 is the last element and a bare #
  // the slot after it, which reads as NULL. With one path fn_json_extract prints a scalar as plain
  // text and a JSON null as NULL; with several it answers an array in which a missing path becomes
  // null.
  static constexpr JsonCase reading[] = {
      {fn_json, R"('{"b":1,"a":2}')", R"(Text {"b":1,"a":2})"},
      {fn_json, R"(j'{"a":2,"b":1}')", R"(Text {"a":2,"b":1})"},
      {fn_json, "' [1, 2] '", "Text [1,2]"},
      {fn_json, R"('{"a":1,"a":2}')", R"(Text {"a":2})"},
      {fn_json, "'1.50'", "Text 1.50"},
      {fn_json, "NULL", "NULL"},
      {fn_json_valid, "'{'", "Boolean false"},
      {fn_json_valid, "'[1]'", "Boolean true"},
      {fn_json_valid, "NULL", "NULL"},
      {fn_json_valid, "1", "expected TEXT, found Integer", "JSON_VALID"},
      {fn_json_type, R"('{"a":[1,2.5,"x",true,null]}', '$.a[1]')", "Text real"},
      {fn_json_type, R"('{"a":[1,2.5,"x",true,null]}', '$.a[#-1]')", "Text null"},
      {fn_json_type, R"('{"a":[1,2.5,"x",true,null]}', '$.b')", "NULL"},
      {fn_json_type, R"('{"a":[1,2.5,"x",true,null]}', NULL)", "NULL"},
      {fn_json_type, R"('{"a":[1,2.5,"x",true,null]}', '$.a[#]')", "NULL"},
      {fn_json_type, "'[-0,18446744073709551615,18446744073709551616,1e3]', '$[0]'",
       "Text integer"},
      {fn_json_type, "'[-0,18446744073709551615,18446744073709551616,1e3]', '$[1]'",
       "Text integer"},
      {fn_json_type, "'[-0,18446744073709551615,18446744073709551616,1e3]', '$[2]'", "Text real"},
      {fn_json_type, R"('{"x":"s"}')", "Text object"},
      {fn_json_extract, R"('{"a":{"b":[10,20]}}', '$.a.b[#-1]')", "Text 20"},
      {fn_json_extract, R"('{"a":{"b":[10,20]}}', '$.a')", R"(Text {"b":[10,20]})"},
      {fn_json_extract, R"('{"a":{"b":[10,20]}}', '$.a', '$.x')", R"(Text [{"b":[10,20]},null])"},
      {fn_json_extract, R"('{"a":{"b":[10,20]}}', NULL)", "NULL"},
      {fn_json_extract, "'[12345678901]', '$[0]'", "Text 12345678901"},
      {fn_json_extract, "'[18446744073709551615]', '$[0]'", "Text 18446744073709551615"},
      {fn_json_extract, "'[1e400]', '$[0]'", "Text 1e400"},
      {fn_json_extract, "'[1e-400, -1e-400]', '$[1]'", "Text -1e-400"},
      {fn_json_extract, "'[true, false, null]', '$[0]'", "Text true"},
      {fn_json_extract, "'[true, false, null]', '$[1]'", "Text false"},
      {fn_json_extract, "'[true, false, null]', '$[2]'", "NULL"},
      {fn_json_extract, "'[1.50, 1E3]', '$[1]'", "Text 1E3"},
      {fn_json_extract, "'[1.5, true, null]', '$[0]', '$[1]', '$[2]', NULL",
       "Text [1.5,true,null,null]"},
      {fn_json_extract, "'[1.50]', '$[0]'", "Text 1.50"},
      {fn_json_extract, R"('["a\u0041"]', '$[0]')", "Text aA"},
      {fn_json_extract, "'[1]', 'a.b'", "JSON path must begin with '$'", "JSON_EXTRACT"},
      {fn_json_array_length, "'[1,2,3]'", "Integer 3"},
      {fn_json_array_length, R"('{"a":1}')", "Integer 0"},
      {fn_json_array_length, "'[1,[2,3]]', '$[1]'", "Integer 2"},
      {fn_json_array_length, "'[1]', '$[5]'", "NULL"},
      {fn_jsonb_extract, R"('{"a.b":1,"a":{"b":2}}', 'a.b')", "Json 1"},
      {fn_jsonb_extract, "'[10,20]', 1", "Json 20"},
      {fn_jsonb_extract, "'[10,20]', 0L", "Json 10"},
      {fn_jsonb_extract, "'[10,20]', -1",
       "expected TEXT or non-negative INTEGER selector, found Integer", "JSONB_EXTRACT"},
      {fn_jsonb_extract, "'[10,20]', 1.0",
       "expected TEXT or non-negative INTEGER selector, found Double", "JSONB_EXTRACT"},
      {fn_jsonb_extract, "'not json', NULL", "NULL"},
      {fn_jsonb_extract, R"('{"a":null}', 'a')", "Json null"},
      {fn_jsonb_extract, R"('{"a":null}', 'b')", "NULL"},
      {fn_jsonb_extract, R"('{"x":{"b":1,"a":2}}', 'x')", R"(Json {"a":2,"b":1})"},
      {fn_jsonb_extract_text, R"('{"x":{"b":1,"a":2}}', 'x')", R"(Text {"b":1,"a":2})"},
      {fn_jsonb_extract_path, R"('{"a":[1,2]}', '{a,1}')", "Json 2"},
      {fn_jsonb_extract_path, R"('{"a":[1,2]}', '{a, 1}')", "NULL"},
      {fn_jsonb_extract_path, R"('{"a":[1,2]}', '{}')", R"(Json {"a":[1,2]})"},
      {fn_jsonb_extract_path, R"('{"a":[1,2]}', 'a')",
       "JSON path must use '{a,0}' or '$.a[0]' syntax", "JSONB_EXTRACT_PATH"},
      {fn_jsonb_extract_path, R"('{"a":[1,2]}', '')",
       "JSON path must use '{a,0}' or '$.a[0]' syntax", "JSONB_EXTRACT_PATH"},
      {fn_jsonb_extract_path_text, R"('{"a":"x"}', '$.a')", "Text x"},
      {fn_jsonb_extract_path_text, R"('{"a":"x"}', '{a}')", "Text x"},
      {fn_jsonb_extract_path_text, R"('{"a":1.50}', '{a}')", "Text 1.50"},
      {fn_jsonb_extract_path_text, R"('{"a":true}', '{a}')", "Text true"},
      {fn_jsonb_extract_path_text, R"('{"a":null}', '{a}')", "NULL"},
  };
  // The fn_jsonb_extract rows use selectors, not paths: 'a.b' is one literal key, and a number is
  // an index from 0. The Json result sorts its keys, so {"b":1,"a":2} comes back as {"a":2,"b":1},
  // while the _text form keeps the written order. A stored null is Json null but a missing key is
  // NULL. A NULL selector decides the result even for 'not json', which raises no error there.
  run_json_cases(reading);
}

// Prints a parsed path with a distinct mark for each segment kind: <a> is a key, [1] an index,
// [-1] a position from the end, [#] the append slot. That is how a test can tell the key "-1",
// shown as <-1>, from an index counted from the end.
std::string json_path_text(std::string_view path, bool brace = false) {
  auto p = brace ? parse_jsonb_path("JSON_EXTRACT", path) : parse_json_path("JSON_EXTRACT", path);
  // The 14 is the length of "JSON_EXTRACT: ", the name passed to both parsers plus a colon and a
  // space. A different name there needs a different number here.
  if (!p) return p.error().message().substr(kEval.size() + 14);
  std::string out;
  for (const JsonPathSegment& s : *p) {
    switch (s.kind) {
      case JsonPathSegment::Kind::Key:
        out += "<" + s.key + ">";
        break;
      case JsonPathSegment::Kind::Index:
        out += "[" + std::to_string(s.n) + "]";
        break;
      case JsonPathSegment::Kind::FromEnd:
        out += "[-" + std::to_string(s.n) + "]";
        break;
      case JsonPathSegment::Kind::Append:
        out += "[#]";
        break;
    }
  }
  return out;
}

TEST(JsonPath, dollar_and_brace_syntax) {
  // Indexes are unsigned 64-bit: 18446744073709551615 parses and one more does not. A plus sign
  // may precede the digits, a space or minus sign may not, and #-N needs N of at least 1. Spaces,
  // quotes and a closing bracket are ordinary characters of a key, so $.a] names the key a].
  const std::pair<std::string, std::string> dollar[] = {
      {"$", ""},
      {"$.a[0]", "<a>[0]"},
      {"$[+1]", "[1]"},
      {"$[#-+2]", "[-2]"},
      {"$[#]", "[#]"},
      {"$.a b.\"q\"", "<a b><\"q\">"},
      {"$.a]", "<a]>"},
      {"$[18446744073709551615]", "[18446744073709551615]"},
      {"$[-1]", "invalid JSON array index"},
      {"$[ 1]", "invalid JSON array index"},
      {"$[]", "invalid JSON array index"},
      {"$[1.0]", "invalid JSON array index"},
      {"$[+]", "invalid JSON array index"},
      {"$[#-]", "invalid JSON array index"},
      {"$[#-+]", "invalid JSON array index"},
      {"$[18446744073709551616]", "invalid JSON array index"},
      {"$[#-0]", "JSON '#-N' index requires N greater than zero"},
      {"$[#-00]", "JSON '#-N' index requires N greater than zero"},
      {"$[1", "JSON path has an unterminated array index"},
      {"$.a.", "JSON path contains an empty object label"},
      {"$.[0]", "JSON path contains an empty object label"},
      {"a.b", "JSON path must begin with '$'"},
      {"", "JSON path must begin with '$'"},
      {"$a", "invalid JSON path syntax"},
      {"$ .a", "invalid JSON path syntax"},
  };
  for (const auto& [path, expected] : dollar) EXPECT_EQ(json_path_text(path), expected) << path;
  // In the brace form a segment that reads as an unsigned number, plus sign allowed, is an index;
  // the others are keys, taken untrimmed. So " 1" and "-1" are keys, and an empty segment is an
  // empty key where the dollar form refuses one.
  EXPECT_EQ(json_path_text("{a,1}", true), "<a>[1]");
  EXPECT_EQ(json_path_text("{a, 1}", true), "<a>< 1>");
  EXPECT_EQ(json_path_text("{a,-1}", true), "<a><-1>");
  EXPECT_EQ(json_path_text("{a,,b}", true), "<a><><b>");
  EXPECT_EQ(json_path_text("{#,+3}", true), "<#>[3]");
  EXPECT_EQ(json_path_text("$[#-1]", true), "[-1]");
  EXPECT_EQ(json_path_text("{", true), "JSON path must use '{a,0}' or '$.a[0]' syntax");
}

TEST(JsonBuild, construction_and_modification) {
  // fn_json_object writes members in argument order and keeps repeated keys; the jsonb builder
  // sorts them and keeps the last. A Text value becomes a JSON string with its quotes escaped,
  // while a j'...' value is embedded as JSON. Insert writes where the target is missing, replace
  // where it is present, and set in both cases. Set does not create a missing parent, so '$.a.b'
  // leaves {} alone, and index 5 of a two-element array adds nothing.
  static constexpr JsonCase building[] = {
      {fn_json_object, "'a', 1, 'b', 'x'", R"(Text {"a":1,"b":"x"})"},
      {fn_json_object, "", "Text {}"},
      {fn_json_object, "'a', 1, 'a', 2", R"(Text {"a":1,"a":2})"},
      {fn_jsonb_build_object, "'a', 1, 'a', 2", R"(Json {"a":2})"},
      {fn_jsonb_build_object, "'b', 1, 'a', 2", R"(Json {"a":2,"b":1})"},
      {fn_json_object, "'a', NULL", R"(Text {"a":null})"},
      {fn_json_object, "NULL, 1", "object label must not be NULL", "JSON_OBJECT"},
      {fn_jsonb_build_object, "NULL, 1", "object label must not be NULL", "JSON_OBJECT"},
      {fn_json_object, R"('a', '{"b":1}')", R"(Text {"a":"{\"b\":1}"})"},
      {fn_json_object, R"('a', j'{"b":1}')", R"(Text {"a":{"b":1}})"},
      {fn_json_array, "1, 'x', true, NULL", R"(Text [1,"x",true,null])"},
      {fn_json_array, "", "Text []"},
      {fn_json_array, "1.0", "Text [1.0]"},
      {fn_json_array, "1e20", "Text [1e+20]"},
      {fn_json_array, "0.000001", "Text [1e-6]"},
      {fn_json_array, "0.00001", "Text [0.00001]"},
      {fn_json_array, "decimal(1250, 2)", "Text [12.50]"},
      {fn_json_array, "date(1)", "unsupported SQL type Date", "JSON"},
      {fn_json_array, "nan", "non-finite floating-point value", "JSON"},
      {fn_jsonb_build_array, "2, 'b'", R"(Json [2,"b"])"},
      {fn_json_set, R"('{"a":1}', '$.b', 2)", R"(Text {"a":1,"b":2})"},
      {fn_json_insert, R"('{"a":1}', '$.a', 9)", R"(Text {"a":1})"},
      {fn_json_replace, R"('{"a":1}', '$.b', 2)", R"(Text {"a":1})"},
      {fn_json_replace, R"('{"a":1}', '$.a', 2)", R"(Text {"a":2})"},
      {fn_json_set, "'[1,2]', '$[5]', 9", "Text [1,2]"},
      {fn_json_set, "'[1,2]', '$[#]', 9", "Text [1,2,9]"},
      {fn_json_insert, "'[1,2]', '$[#]', 9", "Text [1,2,9]"},
      {fn_json_replace, "'[1,2]', '$[#]', 9", "Text [1,2]"},
      {fn_json_insert, "'[1,2]', '$[0]', 9", "Text [1,2]"},
      {fn_json_set, "'[1,2]', '$[#-1]', 9", "Text [1,9]"},
      {fn_json_set, "'{}', '$.a.b', 1", "Text {}"},
      {fn_json_set, R"('{"a":1}', '$', 5)", "Text 5"},
      {fn_json_insert, R"('{"a":1}', '$', 5)", R"(Text {"a":1})"},
      {fn_json_set, "'{}', '$.a', 1, '$.a', 2", R"(Text {"a":2})"},
      {fn_json_set, R"('{"a":1}', '$.a', '{"x":1}')", R"(Text {"a":"{\"x\":1}"})"},
      {fn_json_set, "'[1]', '$.x', date(1)", "unsupported SQL type Date", "JSON"},
      {fn_json_set, "NULL, '$.a', 1", "NULL"},
      {fn_json_set, "'{}', NULL, 1", "JSON path must not be NULL", "JSON_SET"},
      {fn_json_set, "'{}', '{a}', 1", "JSON path must begin with '$'", "JSON_SET"},
      {fn_jsonb_set, R"('{"b":1}', '$.a', 2)", R"(Json {"a":2,"b":1})"},
      {fn_jsonb_insert, "'[1]', '$[#]', 2", "Json [1,2]"},
      {fn_json_set, R"(j'{"a":2,"b":1}', '$.c', 3)", R"(Text {"a":2,"b":1,"c":3})"},
      {fn_json_remove, R"('{"a":1,"b":2,"c":3}', '$.a')", R"(Text {"c":3,"b":2})"},
      {fn_json_remove, "'[1,2,3]', '$[0]', '$[0]'", "Text [3]"},
      {fn_json_remove, "'[1,2,3]', '$[#-1]'", "Text [1,2]"},
      {fn_json_remove, "'[1]', '$[5]'", "Text [1]"},
      {fn_json_remove, "'[1]', '$'", "NULL"},
      {fn_json_remove, "'[1]', NULL, '$x'", "NULL"},
      {fn_json_remove, "'[1]', '$x', NULL", "invalid JSON path syntax", "JSON_REMOVE"},
  };
  // Paths of one call apply left to right to the result so far: removing '$[0]' twice from [1,2,3]
  // leaves [3]. Path checks follow the same order, so a NULL path before '$x' gives NULL, while
  // '$x' before NULL gives the syntax error. When the first of three members is removed, the last
  // takes its place, hence c before b.
  run_json_cases(building);
}

std::string json_nested_arrays(size_t levels, std::string_view inner = "1") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

TEST(JsonBuild, nesting_limit_holds_for_readers_and_writers) {
  EXPECT_EQ(call(fn_json, {T(json_nested_arrays(127))}), "Text " + json_nested_arrays(127));
  EXPECT_NE(call(fn_json, {T(json_nested_arrays(128))}).find("invalid JSON: "), std::string::npos);
  // Wrapping a 127-level value once more would write what no reader accepts.
  const std::string refused = "JSON output exceeds 127 nesting levels";
  EXPECT_EQ(call(fn_json_array, {J(json_nested_arrays(126))}), "Text " + json_nested_arrays(127));
  EXPECT_EQ(call(fn_json_array, {J(json_nested_arrays(127))}), err("JSON_ARRAY", refused));
  // The value lands inside the document's own array, so its 127 levels become 128.
  EXPECT_EQ(
      call(fn_json_set, {T(json_nested_arrays(1, "1")), T("$[0]"), J(json_nested_arrays(127))}),
      err("JSON_SET", refused));
  EXPECT_EQ(call(fn_json_object, {T("a"), J(json_nested_arrays(127))}),
            err("JSON_OBJECT", refused));
  EXPECT_EQ(call(fn_json_object, {T("a"), J(json_nested_arrays(126))}),
            "Text {\"a\":" + json_nested_arrays(126) + "}");
  EXPECT_TRUE(
      call(fn_json_extract, {T("[1"), T("$")}).starts_with(err("JSON_EXTRACT", "invalid JSON: ")));
}

TEST(JsonBuild, size_limit) {
  const std::string big(kJsonTextLimit - 4, 'x');  // "\"x…x\"" plus brackets: 1048576 bytes
  // The printed result is "Text " plus the JSON, hence 5 more than the limit. This is the largest
  // accepted output, and one more x tips it over.
  EXPECT_EQ(call(fn_json_array, {T(big)}).size(), 5 + kJsonTextLimit);
  EXPECT_EQ(call(fn_json_array, {T(big + "x")}),
            err("JSON_ARRAY", "JSON output exceeds 1048576 bytes"));
  // Blank text is no valid JSON either, so getting the size error shows that the length is checked
  // before the text is judged as JSON.
  EXPECT_EQ(call(fn_json, {T(std::string(kJsonTextLimit + 1, ' '))}),
            err("JSON", "JSON input exceeds 1048576 bytes"));
}

}  // namespace
}  // namespace morvel::sql
