#include "sql/functions/json_functions.h"

#include <gtest/gtest.h>

#include "sql/functions/json_path.h"
#include "sql/tests/evaluator/function_test_util.h"
#include "sql/values/json/json_arguments.h"

namespace morvel::sql {
namespace {

using namespace fn_test;
using JsonFn = JsonFunctionResult (*)(std::span<const SqlValue>);

struct JsonCase {
  JsonFn fn;
  std::vector<SqlValue> args;
  std::string expected;
};

void run_json_cases(const std::vector<JsonCase>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(call(cases[i].fn, cases[i].args), cases[i].expected) << "case " << i;
  }
}

constexpr std::string_view kEval = "evaluation error: invalid argument for ";

TEST(JsonAccess, reading_functions) {
  run_json_cases({
      {fn_json, {T(R"({"b":1,"a":2})")}, R"(Text {"b":1,"a":2})"},
      {fn_json, {J(R"({"a":2,"b":1})")}, R"(Text {"a":2,"b":1})"},
      {fn_json, {T(" [1, 2] ")}, "Text [1,2]"},
      {fn_json, {T(R"({"a":1,"a":2})")}, R"(Text {"a":2})"},
      {fn_json, {T("1.50")}, "Text 1.50"},
      {fn_json, {N}, "NULL"},
      {fn_json_valid, {T("{")}, "Boolean false"},
      {fn_json_valid, {T("[1]")}, "Boolean true"},
      {fn_json_valid, {N}, "NULL"},
      {fn_json_valid, {I(1)}, err("JSON_VALID", "expected TEXT, found Integer")},
      {fn_json_type, {T(R"({"a":[1,2.5,"x",true,null]})"), T("$.a[1]")}, "Text real"},
      {fn_json_type, {T(R"({"a":[1,2.5,"x",true,null]})"), T("$.a[#-1]")}, "Text null"},
      {fn_json_type, {T(R"({"a":[1,2.5,"x",true,null]})"), T("$.b")}, "NULL"},
      {fn_json_type, {T(R"({"a":[1,2.5,"x",true,null]})"), N}, "NULL"},
      {fn_json_type, {T(R"({"a":[1,2.5,"x",true,null]})"), T("$.a[#]")}, "NULL"},
      {fn_json_type,
       {T("[-0,18446744073709551615,18446744073709551616,1e3]"), T("$[0]")},
       "Text integer"},
      {fn_json_type,
       {T("[-0,18446744073709551615,18446744073709551616,1e3]"), T("$[1]")},
       "Text integer"},
      {fn_json_type,
       {T("[-0,18446744073709551615,18446744073709551616,1e3]"), T("$[2]")},
       "Text real"},
      {fn_json_type, {T(R"({"x":"s"})")}, "Text object"},
      {fn_json_extract, {T(R"({"a":{"b":[10,20]}})"), T("$.a.b[#-1]")}, "Text 20"},
      {fn_json_extract, {T(R"({"a":{"b":[10,20]}})"), T("$.a")}, R"(Text {"b":[10,20]})"},
      {fn_json_extract,
       {T(R"({"a":{"b":[10,20]}})"), T("$.a"), T("$.x")},
       R"(Text [{"b":[10,20]},null])"},
      {fn_json_extract, {T(R"({"a":{"b":[10,20]}})"), N}, "NULL"},
      {fn_json_extract, {T("[12345678901]"), T("$[0]")}, "Text 12345678901"},
      {fn_json_extract, {T("[18446744073709551615]"), T("$[0]")}, "Text 18446744073709551615"},
      {fn_json_extract, {T("[1e400]"), T("$[0]")}, "Text 1e400"},
      {fn_json_extract, {T("[1e-400, -1e-400]"), T("$[1]")}, "Text -1e-400"},
      {fn_json_extract, {T("[true, false, null]"), T("$[0]")}, "Text true"},
      {fn_json_extract, {T("[true, false, null]"), T("$[1]")}, "Text false"},
      {fn_json_extract, {T("[true, false, null]"), T("$[2]")}, "NULL"},
      {fn_json_extract, {T("[1.50, 1E3]"), T("$[1]")}, "Text 1E3"},
      {fn_json_extract,
       {T("[1.5, true, null]"), T("$[0]"), T("$[1]"), T("$[2]"), N},
       "Text [1.5,true,null,null]"},
      {fn_json_extract, {T("[1.50]"), T("$[0]")}, "Text 1.50"},
      {fn_json_extract, {T(R"(["a\u0041"])"), T("$[0]")}, "Text aA"},
      {fn_json_extract, {T("[1]"), T("a.b")}, err("JSON_EXTRACT", "JSON path must begin with '$'")},
      {fn_json_array_length, {T("[1,2,3]")}, "Integer 3"},
      {fn_json_array_length, {T(R"({"a":1})")}, "Integer 0"},
      {fn_json_array_length, {T("[1,[2,3]]"), T("$[1]")}, "Integer 2"},
      {fn_json_array_length, {T("[1]"), T("$[5]")}, "NULL"},
      {fn_jsonb_extract, {T(R"({"a.b":1,"a":{"b":2}})"), T("a.b")}, "Json 1"},
      {fn_jsonb_extract, {T("[10,20]"), I(1)}, "Json 20"},
      {fn_jsonb_extract, {T("[10,20]"), B(0)}, "Json 10"},
      {fn_jsonb_extract,
       {T("[10,20]"), I(-1)},
       err("JSONB_EXTRACT", "expected TEXT or non-negative INTEGER selector, found Integer")},
      {fn_jsonb_extract,
       {T("[10,20]"), D(1)},
       err("JSONB_EXTRACT", "expected TEXT or non-negative INTEGER selector, found Double")},
      {fn_jsonb_extract, {T("not json"), N}, "NULL"},
      {fn_jsonb_extract, {T(R"({"a":null})"), T("a")}, "Json null"},
      {fn_jsonb_extract, {T(R"({"a":null})"), T("b")}, "NULL"},
      {fn_jsonb_extract, {T(R"({"x":{"b":1,"a":2}})"), T("x")}, R"(Json {"a":2,"b":1})"},
      {fn_jsonb_extract_text, {T(R"({"x":{"b":1,"a":2}})"), T("x")}, R"(Text {"b":1,"a":2})"},
      {fn_jsonb_extract_path, {T(R"({"a":[1,2]})"), T("{a,1}")}, "Json 2"},
      {fn_jsonb_extract_path, {T(R"({"a":[1,2]})"), T("{a, 1}")}, "NULL"},
      {fn_jsonb_extract_path, {T(R"({"a":[1,2]})"), T("{}")}, R"(Json {"a":[1,2]})"},
      {fn_jsonb_extract_path,
       {T(R"({"a":[1,2]})"), T("a")},
       err("JSONB_EXTRACT_PATH", "JSON path must use '{a,0}' or '$.a[0]' syntax")},
      {fn_jsonb_extract_path,
       {T(R"({"a":[1,2]})"), T("")},
       err("JSONB_EXTRACT_PATH", "JSON path must use '{a,0}' or '$.a[0]' syntax")},
      {fn_jsonb_extract_path_text, {T(R"({"a":"x"})"), T("$.a")}, "Text x"},
      {fn_jsonb_extract_path_text, {T(R"({"a":"x"})"), T("{a}")}, "Text x"},
      {fn_jsonb_extract_path_text, {T(R"({"a":1.50})"), T("{a}")}, "Text 1.50"},
      {fn_jsonb_extract_path_text, {T(R"({"a":true})"), T("{a}")}, "Text true"},
      {fn_jsonb_extract_path_text, {T(R"({"a":null})"), T("{a}")}, "NULL"},
  });
}

std::string json_path_text(std::string_view path, bool brace = false) {
  auto p = brace ? parse_jsonb_path("JSON_EXTRACT", path) : parse_json_path("JSON_EXTRACT", path);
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
  EXPECT_EQ(json_path_text("{a,1}", true), "<a>[1]");
  EXPECT_EQ(json_path_text("{a, 1}", true), "<a>< 1>");
  EXPECT_EQ(json_path_text("{a,-1}", true), "<a><-1>");
  EXPECT_EQ(json_path_text("{a,,b}", true), "<a><><b>");
  EXPECT_EQ(json_path_text("{#,+3}", true), "<#>[3]");
  EXPECT_EQ(json_path_text("$[#-1]", true), "[-1]");
  EXPECT_EQ(json_path_text("{", true), "JSON path must use '{a,0}' or '$.a[0]' syntax");
}

TEST(JsonBuild, construction_and_modification) {
  const SqlValue date = SqlValue::date(1);
  run_json_cases({
      {fn_json_object, {T("a"), I(1), T("b"), T("x")}, R"(Text {"a":1,"b":"x"})"},
      {fn_json_object, {}, "Text {}"},
      {fn_json_object, {T("a"), I(1), T("a"), I(2)}, R"(Text {"a":1,"a":2})"},
      {fn_jsonb_build_object, {T("a"), I(1), T("a"), I(2)}, R"(Json {"a":2})"},
      {fn_jsonb_build_object, {T("b"), I(1), T("a"), I(2)}, R"(Json {"a":2,"b":1})"},
      {fn_json_object, {T("a"), N}, R"(Text {"a":null})"},
      {fn_json_object, {N, I(1)}, err("JSON_OBJECT", "object label must not be NULL")},
      {fn_jsonb_build_object, {N, I(1)}, err("JSON_OBJECT", "object label must not be NULL")},
      {fn_json_object, {T("a"), T(R"({"b":1})")}, R"(Text {"a":"{\"b\":1}"})"},
      {fn_json_object, {T("a"), J(R"({"b":1})")}, R"(Text {"a":{"b":1}})"},
      {fn_json_array, {I(1), T("x"), SqlValue::boolean(true), N}, R"(Text [1,"x",true,null])"},
      {fn_json_array, {}, "Text []"},
      {fn_json_array, {D(1)}, "Text [1.0]"},
      {fn_json_array, {D(1e20)}, "Text [1e+20]"},
      {fn_json_array, {D(0.000001)}, "Text [1e-6]"},
      {fn_json_array, {D(0.00001)}, "Text [0.00001]"},
      {fn_json_array, {SqlValue::decimal(1250, 2)}, "Text [12.50]"},
      {fn_json_array, {date}, err("JSON", "unsupported SQL type Date")},
      {fn_json_array, {D(std::nan(""))}, err("JSON", "non-finite floating-point value")},
      {fn_jsonb_build_array, {I(2), T("b")}, R"(Json [2,"b"])"},
      {fn_json_set, {T(R"({"a":1})"), T("$.b"), I(2)}, R"(Text {"a":1,"b":2})"},
      {fn_json_insert, {T(R"({"a":1})"), T("$.a"), I(9)}, R"(Text {"a":1})"},
      {fn_json_replace, {T(R"({"a":1})"), T("$.b"), I(2)}, R"(Text {"a":1})"},
      {fn_json_replace, {T(R"({"a":1})"), T("$.a"), I(2)}, R"(Text {"a":2})"},
      {fn_json_set, {T("[1,2]"), T("$[5]"), I(9)}, "Text [1,2]"},
      {fn_json_set, {T("[1,2]"), T("$[#]"), I(9)}, "Text [1,2,9]"},
      {fn_json_insert, {T("[1,2]"), T("$[#]"), I(9)}, "Text [1,2,9]"},
      {fn_json_replace, {T("[1,2]"), T("$[#]"), I(9)}, "Text [1,2]"},
      {fn_json_insert, {T("[1,2]"), T("$[0]"), I(9)}, "Text [1,2]"},
      {fn_json_set, {T("[1,2]"), T("$[#-1]"), I(9)}, "Text [1,9]"},
      {fn_json_set, {T("{}"), T("$.a.b"), I(1)}, "Text {}"},
      {fn_json_set, {T(R"({"a":1})"), T("$"), I(5)}, "Text 5"},
      {fn_json_insert, {T(R"({"a":1})"), T("$"), I(5)}, R"(Text {"a":1})"},
      {fn_json_set, {T("{}"), T("$.a"), I(1), T("$.a"), I(2)}, R"(Text {"a":2})"},
      {fn_json_set, {T(R"({"a":1})"), T("$.a"), T(R"({"x":1})")}, R"(Text {"a":"{\"x\":1}"})"},
      {fn_json_set, {T("[1]"), T("$.x"), date}, err("JSON", "unsupported SQL type Date")},
      {fn_json_set, {N, T("$.a"), I(1)}, "NULL"},
      {fn_json_set, {T("{}"), N, I(1)}, err("JSON_SET", "JSON path must not be NULL")},
      {fn_json_set, {T("{}"), T("{a}"), I(1)}, err("JSON_SET", "JSON path must begin with '$'")},
      {fn_jsonb_set, {T(R"({"b":1})"), T("$.a"), I(2)}, R"(Json {"a":2,"b":1})"},
      {fn_jsonb_insert, {T("[1]"), T("$[#]"), I(2)}, "Json [1,2]"},
      {fn_json_set, {J(R"({"a":2,"b":1})"), T("$.c"), I(3)}, R"(Text {"a":2,"b":1,"c":3})"},
      {fn_json_remove, {T(R"({"a":1,"b":2,"c":3})"), T("$.a")}, R"(Text {"c":3,"b":2})"},
      {fn_json_remove, {T("[1,2,3]"), T("$[0]"), T("$[0]")}, "Text [3]"},
      {fn_json_remove, {T("[1,2,3]"), T("$[#-1]")}, "Text [1,2]"},
      {fn_json_remove, {T("[1]"), T("$[5]")}, "Text [1]"},
      {fn_json_remove, {T("[1]"), T("$")}, "NULL"},
      {fn_json_remove, {T("[1]"), N, T("$x")}, "NULL"},
      {fn_json_remove, {T("[1]"), T("$x"), N}, err("JSON_REMOVE", "invalid JSON path syntax")},
  });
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
  EXPECT_EQ(call(fn_json_array, {T(big)}).size(), 5 + kJsonTextLimit);
  EXPECT_EQ(call(fn_json_array, {T(big + "x")}),
            err("JSON_ARRAY", "JSON output exceeds 1048576 bytes"));
  EXPECT_EQ(call(fn_json, {T(std::string(kJsonTextLimit + 1, ' '))}),
            err("JSON", "JSON input exceeds 1048576 bytes"));
}

}  // namespace
}  // namespace morvel::sql
