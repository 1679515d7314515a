// Every function of the built-in catalogue, called from SQL text through the parser, the type
// checker and the evaluator: the value it yields has the kind of the type the checker gave the
// call (or is NULL), so result schemas, COPY and the operators over a call can trust that type.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "sql/executor/evaluator/evaluator.h"
#include "sql/executor/sql_error.h"
#include "sql/functions/cast.h"
#include "sql/parse/parse_sql.h"
#include "sql/planner/type_checker/type_checker.h"
#include "sql/typed/typed_expr_text.h"

namespace morvel::sql {
namespace {

using K = ResolvedType::Kind;

// Whether `v` is a value of `t`: the kinds agree, and so do the kinds inside arrays and maps.
bool value_has_type(const SqlValue& v, const ResolvedType& t) {
  // NULL is a valid value of each type. A call typed as Null promises no kind, so there is nothing
  // to hold its value against. Because this check comes first, NULL elements inside arrays and
  // maps pass through the recursion as well.
  if (v.is_null() || t.kind() == K::Null) return true;
  // The value kinds and the type kinds are separate enumerations, so they need an explicit
  // pairing. A kind missing from this table matches nothing, so a newly added kind needs a row
  // here before its functions can pass.
  static const std::pair<SqlValueKind, K> kKinds[] = {
      {SqlValueKind::Integer, K::Integer}, {SqlValueKind::BigInt, K::BigInt},
      {SqlValueKind::Float, K::Float},     {SqlValueKind::Double, K::Double},
      {SqlValueKind::Text, K::Text},       {SqlValueKind::Blob, K::Blob},
      {SqlValueKind::Boolean, K::Boolean}, {SqlValueKind::Timestamp, K::Timestamp},
      {SqlValueKind::Vector, K::Vector},   {SqlValueKind::Date, K::Date},
      {SqlValueKind::Time, K::Time},       {SqlValueKind::Interval, K::Interval},
      {SqlValueKind::Decimal, K::Decimal}, {SqlValueKind::Json, K::Json},
      {SqlValueKind::Array, K::Array},     {SqlValueKind::Map, K::Map},
      {SqlValueKind::Struct, K::Struct},
  };
  bool same = false;
  // Both halves must match within one pair, so no numeric widening is accepted: an Integer value
  // under a BIGINT type matches the first pair only on the left and the second only on the right,
  // and the result stays false.
  for (const auto& [vk, tk] : kKinds) same |= vk == v.kind() && tk == t.kind();
  if (!same) return false;
  // Each element is checked against the declared element type, so array_value(1, 2.5) passes only
  // if the 1 was converted to the common type too. An empty array has no elements to check and
  // passes on its kind alone.
  if (v.kind() == SqlValueKind::Array) {
    for (const SqlValue& e : v.get<SqlValueKind::Array>()) {
      if (!value_has_type(e, *t.array_payload()->element)) return false;
    }
  }
  // Keys and values have their own declared types, and both must hold for each entry.
  if (v.kind() == SqlValueKind::Map) {
    for (const auto& e : v.get<SqlValueKind::Map>()) {
      if (!value_has_type(e.key, *t.map_payload()->key) ||
          !value_has_type(e.value, *t.map_payload()->value))
        return false;
    }
  }
  // The remaining kinds are compared by kind alone. For a Decimal neither precision nor scale is
  // looked at, and for a Struct the fields aren't visited.
  return true;
}

// Carries a failure from any stage as plain text, so a caller tests one string, whichever of
// parser, checker or evaluator stopped. The type and value have meaning only when that string is
// empty.
struct Outcome {
  std::string error;  // empty when the call was typed and evaluated
  ResolvedType type;
  SqlValue value;
};

// The Null type and the default value only fill the other members; callers must look at the error
// first.
Outcome failed(std::string error) { return {std::move(error), ResolvedType::null(), SqlValue()}; }

// Takes the text of one expression through parsing, type checking and evaluation, and stops at the
// first stage that fails. The declared type and the value come from the same typed tree, which is
// what makes comparing them meaningful.
Outcome run_sql_expr(const std::string& expr) {
  // The parser works on whole statements, so the expression becomes the only item of a SELECT
  // without FROM.
  auto statements = parse_sql("SELECT " + expr);
  if (!statements) return failed(SqlError::from_parser_error(statements.error()).to_string());
  const auto* select = std::get_if<ast::Select>(&statements->front().kind.value);
  // Text such as "1, 2" would parse as two items. Refusing it here keeps the access to item 0
  // below valid and stops a faulty test string from being checked only in part.
  if (!select || select->projection.size() != 1) return failed("not one select item");
  // A select item need not be an expression, so its alternative is tested before use.
  const auto* item = std::get_if<ast::SelectItem::Expr>(&select->projection[0].value);
  if (!item) return failed("not an expression");
  const TypeChecker checker(nullptr);
  // The expressions are built from literals and nested calls and name no columns, so the second
  // argument can stay empty.
  auto typed = checker.check_expr(item->expr, {}, checker.subquery_planner());
  if (!typed) return failed(typed.error().message());
  // The row is empty for the same reason, and the second member is a constant, so each call is
  // evaluated in the same context from run to run.
  auto value = evaluate_expr(*typed, RowContext{{}, 1700000000000000});
  if (!value) return failed(value.error().message());
  // The value is moved out of its result, while the type is copied from the typed expression,
  // which ends with this function.
  return {"", typed->resolved_type, std::move(*value)};
}

// Calls by family; each function at least once, and where the result type follows the
// arguments, over several argument types.
const char* const kCalls[] = {
    // Full-text search
    "to_tsvector('the quick fox')",
    "to_tsvector('english', 'foxes')",
    "to_tsquery('fox & dog')",
    "plainto_tsquery('quick fox')",
    "websearch_to_tsquery('quick -fox')",
    "ts_rank(to_tsvector('quick fox'), to_tsquery('fox'))",
    "ts_headline('the quick fox', to_tsquery('fox'))",
    // Arrays, maps and structs
    "array_value(1, 2)",
    "array_value(1, 2.5)",
    "list_value('a', NULL)",
    "array_value()",
    "array_append(array_value(1, 2), 3)",
    "array_prepend(0, array_value(1))",
    "array_cat(array_value(1), array_value(2))",
    "array_remove(array_value(1, 2), 1)",
    "array_replace(array_value(1, 2), 1, 3)",
    "array_length(array_value(1))",
    "array_position(array_value(1, 2), 2)",
    "array_positions(array_value(1, 2, 1), 1)",
    "string_to_array('a,b', ',')",
    "array_to_string(array_value(1, 2), ',')",
    "map(array_value('a', 'b'), array_value(1, 2))",
    "struct_pack('a', 1, 'b', 'x')",
    "array_subscript(array_value(1, 2), 1)",
    "array_subscript(array_value('a'), 1)",
    "array_slice(array_value(1, 2, 3), 1, 2)",
    // JSON
    "jsonb_extract('{\"a\":1}', 'a')",
    "jsonb_extract_text('{\"a\":1}', 'a')",
    "jsonb_extract_path('{\"a\":[1,2]}', '{a,1}')",
    "jsonb_extract_path_text('{\"a\":true}', '{a}')",
    "jsonb_set('{\"a\":1}', '$.a', '2')",
    "jsonb_insert('[1]', '$[0]', '0')",
    "jsonb_build_object('a', 1)",
    "jsonb_build_array(1, 'x')",
    "json('[1, 2]')",
    "json_valid('[1]')",
    "json_type('[1]', '$[0]')",
    "json_extract('[12345]', '$[0]')",
    "json_extract('[12345678901]', '$[0]')",
    "json_extract('[1.5]', '$[0]')",
    "json_extract('[true]', '$[0]')",
    "json_extract('[\"s\"]', '$[0]')",
    "json_extract('[[1]]', '$[0]')",
    "json_extract('[null]', '$[0]')",
    "json_extract('[1, 2]', '$[0]', '$[1]')",
    "json_object('a', 1)",
    "json_array(1, 'x')",
    "json_insert('{}', '$.a', 1)",
    "json_replace('{\"a\":1}', '$.a', 2)",
    "json_set('{}', '$.a', 'x')",
    "json_remove('[1, 2]', '$[0]')",
    "json_array_length('[1, 2]')",
    // Vectors
    "vector_similarity([1.0, 0.0], [1.0, 1.0], 'cosine')",
    "vector_distance([1.0, 0.0], [1.0, 1.0], 'l2')",
    "vector_dims([1.0, 0.0])",
    "vector_norm([3.0, 4.0])",
    // Math
    "abs(-1)",
    "abs(-1.5)",
    "abs(CAST(-2 AS BIGINT))",
    "abs(CAST(-1.5 AS FLOAT))",
    "sign(-3)",
    "sign(-2.5)",
    "round(2.5)",
    "round(2.345, 2)",
    "round(7)",
    "floor(2.5)",
    "floor(7)",
    "ceil(2.1)",
    "ceiling(CAST(3 AS BIGINT))",
    "trunc(2.7)",
    "mod(7, 3)",
    "mod(7, 2.5)",
    "mod(CAST(7 AS BIGINT), 3)",
    "power(2, 10)",
    "pow(2, 0.5)",
    "sqrt(2)",
    "exp(1)",
    "ln(2)",
    "log(100)",
    "log(2, 8)",
    "log10(1000)",
    "cbrt(27)",
    "cot(1)",
    "log2(8)",
    "acosh(2)",
    "asinh(1)",
    "atanh(0.5)",
    "cosh(1)",
    "sinh(1)",
    "tanh(1)",
    "isnan(1.0)",
    "random()",
    "sin(1)",
    "cos(1)",
    "tan(1)",
    "asin(0.5)",
    "acos(0.5)",
    "atan(1)",
    "atan2(1, 2)",
    "degrees(1)",
    "radians(90)",
    "pi()",
    // Date and time
    "now()",
    "current_timestamp()",
    "current_date()",
    "current_time()",
    "make_date(2024, 1, 2)",
    "make_time(1, 2, 3)",
    "make_timestamp(2024, 1, 2, 3, 4, 5)",
    "make_interval(1, 2)",
    "date('2024-01-02')",
    "time('01:02:03')",
    "datetime('2024-01-02 03:04:05')",
    "datetime('2024-01-02 00:00:00', '+1 day')",
    "to_date('2024-01-02', 'YYYY-MM-DD')",
    "age(CAST('2024-03-02 00:00:00' AS TIMESTAMP), CAST('2023-01-01 00:00:00' AS TIMESTAMP))",
    "date_add(CAST('2024-01-02' AS DATE), INTERVAL '1 day')",
    "date_add(CAST('2024-01-02 03:04:05' AS TIMESTAMP), INTERVAL '1 hour')",
    "date_sub(CAST('2024-01-02' AS DATE), INTERVAL '1 day')",
    "extract(YEAR FROM CAST('2024-01-02 03:04:05' AS TIMESTAMP))",
    "date_part('month', CAST('2024-01-02 03:04:05' AS TIMESTAMP))",
    "date_trunc('month', CAST('2024-01-02 03:04:05' AS TIMESTAMP))",
    "to_char(CAST('2024-01-02 03:04:05' AS TIMESTAMP), 'YYYY-MM')",
    "to_timestamp(0)",
    "to_timestamp('2024-01-02 03:04:05', 'YYYY-MM-DD HH24:MI:SS')",
    "strftime('%Y', CAST('2024-01-02 03:04:05' AS TIMESTAMP))",
    "julianday(CAST('2024-01-02 03:04:05' AS TIMESTAMP))",
    "unixepoch(CAST('2024-01-02 03:04:05' AS TIMESTAMP))",
    // Hash and encoding
    "sha256('a')",
    "md5('a')",
    "simhash('quick brown fox')",
    "hamming_distance(CAST(1 AS BIGINT), CAST(3 AS BIGINT))",
    "gen_random_uuid()",
    "uuidv7()",
    "hex('a')",
    "unhex('61')",
    "encode(CAST('a' AS BLOB), 'base64')",
    "decode('YQ==', 'base64')",
    // Strings
    "length('abc')",
    "length(CAST('abc' AS BLOB))",
    "char_length('abc')",
    "octet_length('abc')",
    "ascii('a')",
    "chr(65)",
    "bit_length('a')",
    "starts_with('ab', 'a')",
    "ends_with('ab', 'b')",
    "translate('abc', 'a', 'x')",
    "levenshtein('kitten', 'sitting')",
    "upper('a')",
    "lower('A')",
    "initcap('ab cd')",
    "substr('abc', 2)",
    "substr('abc', 2, 1)",
    "left('abc', 2)",
    "right('abc', 2)",
    "trim(' a ')",
    "ltrim('xa', 'x')",
    "rtrim('a ')",
    "replace('abc', 'b', 'x')",
    "instr('abc', 'b')",
    "strpos('abc', 'c')",
    "concat('a', 'b', NULL)",
    "concat_ws(',', 'a', 'b')",
    "repeat('ab', 3)",
    "reverse('ab')",
    "lpad('a', 3)",
    "rpad('a', 3, 'x')",
    "split_part('a,b', ',', 2)",
    "regexp_replace('abc', 'b', 'x')",
    "regexp_match('abc', 'b')",
    "regexp_matches('abab', 'B', 'i')",
    "regexp_like('abc', 'B', 'i')",
    // Conditional
    "coalesce(NULL, 1)",
    "coalesce(NULL, 'a')",
    "nullif(1, 2)",
    "ifnull(NULL, 'a')",
    "iif(TRUE, 1, 2)",
    "iif(FALSE, 'a', 'b')",
    "greatest(1, 2.5)",
    "greatest(1, CAST(5 AS BIGINT))",
    "least(1, 2)",
    "least(1, 2.5)",
    // Type introspection
    "typeof(1)",
    "pg_typeof(1.5)",
    "quote('a')",
    // System
    "memory_stats()",
    "io_stats()",
    "clear_cache()",
    "nextval('s')",
    "currval('s')",
};

// Takes the text before the first parenthesis, so nested calls don't count: "abs(CAST(-2 AS
// BIGINT))" gives "abs". A name reached only as an argument therefore still needs an entry of its
// own in the list.
std::string function_name(std::string_view call) {
  return std::string(call.substr(0, call.find('(')));
}

// Works in two directions: first each listed call must evaluate to its declared type, then each
// catalogue entry must have been called. The second part makes a newly added function fail this
// test until a call for it is listed.
TEST(FunctionResultKinds, every_catalogue_function_yields_its_declared_type) {
  std::set<std::string> called;
  for (const char* call : kCalls) {
    // Recorded before the call runs, so a function that fails is reported for its error alone and
    // not a second time as never called.
    called.insert(function_name(call));
    const Outcome o = run_sql_expr(call);
    EXPECT_EQ(o.error, "") << call;
    // After a failure the type and value are only fillers, and the Null type would accept them.
    // Skipping here keeps the loop going, so one run reports all the failing calls.
    if (!o.error.empty()) continue;
    EXPECT_TRUE(value_has_type(o.value, o.type))
        << call << ": typed " << resolved_type_debug_text(o.type) << ", yields "
        << o.value.type_name();
  }
  for (const ScalarFunctionSignature& fn : ScalarFunctionCatalog::builtin().entries()) {
    // The set holds each name once, however many calls use it, so the count is 0 or 1. The
    // comparison is exact, so the list must spell names as the catalogue does, including their
    // case.
    EXPECT_EQ(called.count(std::string(fn.name)), 1u) << fn.name << " is not called";
  }
}

// The operators over a json_extract call see the TEXT its type promises.
TEST(FunctionResultKinds, json_extract_values_behave_as_text) {
  // Each JSON scalar must arrive as text before the outer operator sees it: the number 12345 has
  // length 5, and comparing with '1' works without a cast. The value 1.50 keeps its last zero,
  // which a trip through a floating-point number would lose.
  const std::pair<const char*, const char*> cases[] = {
      {"length(json_extract('[12345]', '$[0]'))", "5"},
      {"json_extract('[1]', '$[0]') = '1'", "true"},
      {"json_extract('[true]', '$[0]') || 'x'", "truex"},
      {"json_extract('{\"a\":1.50}', '$.a') || ''", "1.50"},
      {"typeof(json_extract('{\"a\":1}', '$.a'))", "text"},
      {"upper(json_extract('[\"ab\"]', '$[0]'))", "AB"},
  };
  for (const auto& [sql, expected] : cases) {
    const Outcome o = run_sql_expr(sql);
    // Stops at once on an error, since the value read below would be only a filler.
    ASSERT_EQ(o.error, "") << sql;
    // The outer operators return different kinds, a number from length and a BOOLEAN from the
    // comparison, so results are cast to TEXT to fit one table of expected strings. That is why
    // the comparison is expected as "true".
    auto text = cast_value(o.value, ResolvedType::text());
    // The cast result must be known to hold a value before it is dereferenced on the next line.
    ASSERT_TRUE(text.has_value()) << sql;
    EXPECT_EQ(text->get<SqlValueKind::Text>(), expected) << sql;
  }
}

}  // namespace
}  // namespace morvel::sql
