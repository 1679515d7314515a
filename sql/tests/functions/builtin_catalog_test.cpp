// The built-in scalar catalogue as the type checker uses it: lookup, argument counts, argument
// checks and result types, with the messages the user sees; and the SQL names of types.
#include <gtest/gtest.h>

#include "sql/functions/argument_checks.h"
#include "sql/functions/scalar_function_catalog.h"
#include "sql/functions/sql_type_name.h"

namespace morvel::sql {
namespace {

using K = ResolvedType::Kind;

// Covers kinds that need no further data. Decimals, vectors, arrays, maps and structs carry
// parameters and are built by their own functions in the cases.
ResolvedType T(K k) { return ResolvedType::simple(k); }

// An argument of type `t` at line 1, column `column`; a string literal when `literal` is set.
// Cases hold this description, not the typed expression, whose construction and copies in every
// case's list would be most of the test's object code.
struct Arg {
  ResolvedType type;
  // Error messages quote this column. A case that sets it on one argument shows which argument the
  // message points at.
  uint64_t column = 1;
  // The pointer decides between literal and column, so an empty string would still be a literal.
  // Null means that the value is unknown while types are checked.
  const char* literal = nullptr;
};

Arg arg(ResolvedType t, uint64_t column = 1, const char* literal = nullptr) {
  return Arg{std::move(t), column, literal};
}

// Builds the smallest expression the checks can work on: a kind, a type and a start position. The
// type comes from the description and is not derived from the kind, so a case may pair them
// freely.
TypedExpr typed_arg(const Arg& a) {
  TypedExpr e;
  if (a.literal != nullptr) {
    ast::Literal lit;
    lit.kind = ast::Literal::Kind::String;
    lit.text = a.literal;
    e.kind.value = TypedExprKind::Literal{std::move(lit)};
  } else {
    // Every non-literal argument is the same column reference. Checks that need the value itself,
    // such as a STRUCT_PACK field name, must refuse it even when its type is Text.
    e.kind.value = TypedExprKind::ColumnRef{"t", "c", 0};
  }
  e.resolved_type = a.type;
  e.span.start = {1, a.column};
  return e;
}

// What the type checker makes of a call: the result type's SQL name or the error's message.
std::string type_call(std::string_view name, const std::vector<Arg>& specs) {
  std::vector<TypedExpr> args;
  for (const Arg& a : specs) args.push_back(typed_arg(a));
  const ScalarFunctionSignature* fn =
      lookup_scalar_function(ScalarFunctionCatalog::builtin(), name);
  // The stages run in a fixed order and the first failure is the answer: lookup, argument count,
  // argument checks, result type. Later stages may therefore rely on a valid number of arguments.
  if (fn == nullptr) return "not found";
  // The name is passed as the caller wrote it and not as the catalogue spells it, which is why a
  // call to "PI" is reported as 'PI'.
  if (auto a = check_function_arity(fn->arity, name, args.size()); !a) return a.error().message();
  // The checker is optional: an entry without one goes straight from the count to the result type.
  if (fn->check_arguments != nullptr) {
    if (auto c = fn->check_arguments(args); !c) return c.error().message();
  }
  // This step can fail as well, so its message is returned in the same way as those of the earlier
  // steps.
  auto t = scalar_function_result_type(*fn, args);
  if (!t) return t.error().message();
  return sql_type_name(*t);
}

// The built-in catalogue's slot table finds what reading every entry in turn finds, for each
// name in several spellings and for near misses around each; a repeated name finds its first.
TEST(BuiltinCatalog, lookup_by_slots_matches_reading_every_entry) {
  const auto& indexed = ScalarFunctionCatalog::builtin();
  // Built over the same entries but without slots, this catalogue gives the expected answers. Both
  // must refer to the same array, because the lookups are compared by address.
  const ScalarFunctionCatalog plain{indexed.entries()};
  // With an empty slot table both catalogues would be searched in the same way, and the comparison
  // below would show nothing.
  ASSERT_FALSE(indexed.name_slots().empty());
  // Starting names that do not come from the entries: empty and one-character strings, and bytes
  // outside ASCII, which the hash and the comparison must handle like others.
  std::vector<std::string> names = {"", "a", "~", "\xff", "zzzzzz", "UPPER\xc3\x89"};
  for (const auto& fn : indexed.entries()) {
    std::string upper(fn.name), mixed(fn.name);
    for (size_t i = 0; i < upper.size(); ++i) {
      // Only ASCII letters are changed, by their distance of 32. The upper-case letter has to be
      // stored first, since the next line copies it into the mixed spelling at even indexes: "abs"
      // gives "ABS" and "AbS".
      if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<char>(upper[i] - 32);
      if (i % 2 == 0) mixed[i] = upper[i];
    }
    const std::string name(fn.name);
    // Besides three spellings, this tries the name with its last or first character dropped and
    // with one added at either end. A variant may happen to be another function's name; that does
    // no harm, as the expected result comes from the plain catalogue. The substr(1) call needs a
    // non-empty name and would throw on an empty one.
    for (const std::string& n : {name, upper, mixed, name.substr(0, name.size() - 1), name + "_",
                                 name + "\x80", "_" + name, name.substr(1)}) {
      names.push_back(n);
    }
  }
  for (const auto& n : names) {
    // Equal means the same entry or null on both sides, so names that are absent count as much as
    // those that are found.
    EXPECT_EQ(lookup_scalar_function(indexed, n), lookup_scalar_function(plain, n)) << n;
  }
  // The last entry, in mixed case, shows that the slots reach the end of the list.
  EXPECT_EQ(lookup_scalar_function(indexed, "CurrVal"), &indexed.entries().back());

  static constexpr ScalarFunctionSignature kRepeated[] = {{"b", FunctionArity::exact(1)},
                                                          {"a", FunctionArity::exact(1)},
                                                          {"b", FunctionArity::exact(1)},
                                                          {"Ab", FunctionArity::exact(1)}};
  // The slots are computed at compile time from the four entries, so the array has to be a
  // constant too. The catalogue is then given both, and they must belong together.
  static constexpr auto kSlots = scalar_function_name_slots<8>(kRepeated);
  const ScalarFunctionCatalog repeated{kRepeated, kSlots};
  // "b" stands at indexes 0 and 2. The first has to win, as it would when reading from the front.
  EXPECT_EQ(lookup_scalar_function(repeated, "B"), &kRepeated[0]);
  EXPECT_EQ(lookup_scalar_function(repeated, "a"), &kRepeated[1]);
  // The entry spelled "Ab" is not found even by its own letters: the name asked for is folded to
  // lower case, while the entry is compared as it stands. Catalogue names therefore have to be
  // written in lower case.
  EXPECT_EQ(lookup_scalar_function(repeated, "ab"), nullptr);
  EXPECT_EQ(lookup_scalar_function(repeated, "c"), nullptr);
}

TEST(BuiltinCatalog, lookup_ignores_ascii_case_only) {
  const auto& c = ScalarFunctionCatalog::builtin();
  // The size and both ends are fixed here, so adding or removing a function, or moving the first
  // or last one, means changing these expectations.
  EXPECT_EQ(c.entries().size(), 161u);
  EXPECT_EQ(c.entries().front().name, "to_tsvector");
  EXPECT_EQ(c.entries().back().name, "currval");
  EXPECT_NE(lookup_scalar_function(c, "Upper"), nullptr);
  // Compares addresses: both spellings must lead to one entry, not to two that look alike.
  EXPECT_EQ(lookup_scalar_function(c, "UPPER"), lookup_scalar_function(c, "upper"));
  EXPECT_EQ(lookup_scalar_function(c, "no_such_fn"), nullptr);
  EXPECT_EQ(lookup_scalar_function(c, "upp\xc3\x89r"), nullptr);
  // Flags: pattern C for the clock, E for sequences, A otherwise.
  EXPECT_EQ(lookup_scalar_function(c, "now")->flags, (std::array<uint8_t, 6>{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(lookup_scalar_function(c, "nextval")->flags,
            (std::array<uint8_t, 6>{0, 1, 1, 0, 0, 0}));
  EXPECT_EQ(lookup_scalar_function(c, "abs")->flags, (std::array<uint8_t, 6>{1, 0, 0, 1, 1, 1}));
}

TEST(BuiltinCatalog, argument_counts) {
  // The message has three forms: a range such as 0..=1, an open minimum such as "1 or more", and a
  // single number. The count is tested before the types, so the Integer arguments here have no
  // influence.
  EXPECT_EQ(type_call("now", {arg(T(K::Integer)), arg(T(K::Integer))}),
            "error[MORVEL-T007]: invalid expression: function 'now' expects 0..=1 argument(s), "
            "got 2");
  EXPECT_EQ(type_call("coalesce", {}),
            "error[MORVEL-T007]: invalid expression: function 'coalesce' expects 1 or more "
            "argument(s), got 0");
  EXPECT_EQ(type_call("PI", {arg(T(K::Integer))}),
            "error[MORVEL-T007]: invalid expression: function 'PI' expects 0 argument(s), got 1");
  for (const char* name : {"concat", "json_object", "jsonb_build_array", "array_value"}) {
    EXPECT_NE(type_call(name, {}).find("argument(s)"), 0u) << name;
  }
  // Zero arguments are a valid count for both of these: no name/value pairs give a struct without
  // fields.
  EXPECT_EQ(type_call("struct_pack", {}), "STRUCT<>");
  EXPECT_EQ(type_call("make_interval", {}), "INTERVAL");
  EXPECT_EQ(type_call("datetime", {arg(T(K::Text)), arg(T(K::Text)), arg(T(K::Text))}),
            "TIMESTAMP");
}

TEST(BuiltinCatalog, argument_checks_and_result_types) {
  // The two vectors differ in dimension alone, so the mismatch case can fail for no other reason.
  const ResolvedType vec3 = ResolvedType::vector(3, VectorMetric::Cosine);
  const ResolvedType vec4 = ResolvedType::vector(4, VectorMetric::Cosine);
  // Having "a" as its one field, this struct serves the found subscript "a", the unknown "b" and
  // the refusal of a subscript that is not a string literal.
  const ResolvedType st = ResolvedType::structure({{"a", T(K::Integer)}});
  // The cases share one table because a valid and a refused call differ only in the expected text.
  const struct {
    const char* name;
    // Mixed numerics widen to a common type, and a Null takes the others' type: Integer, Null and
    // Float give FLOAT. The result may be wider than both sides, as appending a Float to an array
    // of BigInt gives ARRAY<DOUBLE>. NULLIF keeps its first argument's type, so Integer and Double
    // give INTEGER.
    std::vector<Arg> args;
    // Holds a type name or the full message with code and column, so any change of wording shows
    // up here. Decimals of different scale are refused although the message names both simply as
    // Decimal.
    const char* expected;
  } cases[] = {
      {"abs",
       {arg(ResolvedType::decimal(10, 2), 5)},
       "error[MORVEL-T001]: type mismatch at line 1, column 5: expected Numeric, found Decimal"},
      {"abs", {arg(T(K::BigInt))}, "BIGINT"},
      {"greatest",
       {arg(T(K::Text)), arg(T(K::Text))},
       "error[MORVEL-T001]: type mismatch at line 1, column 1: expected Numeric, found Text"},
      {"greatest", {arg(T(K::Integer)), arg(T(K::Null)), arg(T(K::Float))}, "FLOAT"},
      {"extract",
       {arg(T(K::Text)), arg(T(K::Date), 9)},
       "error[MORVEL-T001]: type mismatch at line 1, column 9: expected Timestamp, found Date"},
      {"json_extract",
       {arg(T(K::Json)), arg(T(K::Text))},
       "error[MORVEL-T001]: type mismatch at line 1, column 1: expected Text, found Json"},
      {"jsonb_extract", {arg(T(K::Json)), arg(T(K::Integer))}, "JSON"},
      {"hamming_distance",
       {arg(T(K::Integer)), arg(T(K::BigInt))},
       "error[MORVEL-T001]: type mismatch at line 1, column 1: expected BigInt, found Integer"},
      {"array_value", {arg(T(K::Integer)), arg(T(K::Double))}, "ARRAY<DOUBLE>"},
      {"array_value",
       {arg(T(K::Integer)), arg(T(K::Text))},
       "error[MORVEL-T007]: invalid expression: nested values require a common element type"},
      {"array_value", {}, "ARRAY<NULL>"},
      {"array_append", {arg(ResolvedType::array(T(K::BigInt))), arg(T(K::Float))}, "ARRAY<DOUBLE>"},
      {"array_append",
       {arg(T(K::Integer)), arg(T(K::Integer))},
       "error[MORVEL-T007]: invalid expression: expected ARRAY, found INTEGER"},
      {"array_subscript",
       {arg(ResolvedType::array(T(K::Text))), arg(T(K::Text))},
       "error[MORVEL-T007]: invalid expression: ARRAY subscript must be INTEGER"},
      {"array_subscript",
       {arg(vec3), arg(T(K::Integer))},
       "error[MORVEL-T007]: invalid expression: cannot subscript VECTOR(3, Cosine)"},
      {"array_subscript",
       {arg(st), arg(T(K::Text), 1, "b")},
       "error[MORVEL-T007]: invalid expression: unknown struct field 'b'"},
      {"array_subscript", {arg(st), arg(T(K::Text), 1, "a")}, "INTEGER"},
      {"array_subscript",
       {arg(st), arg(T(K::Null))},
       "error[MORVEL-T007]: invalid expression: cannot subscript STRUCT<a INTEGER>"},
      {"array_subscript",
       {arg(ResolvedType::map(T(K::Text), ResolvedType::array(T(K::Integer)))), arg(T(K::Text))},
       "ARRAY<INTEGER>"},
      {"struct_pack",
       {arg(T(K::Text), 1, "x"), arg(T(K::Integer)), arg(T(K::Text), 1, "y")},
       "error[MORVEL-T007]: invalid expression: STRUCT_PACK expects name/value pairs"},
      {"struct_pack",
       {arg(T(K::Text)), arg(T(K::Integer))},
       "error[MORVEL-T007]: invalid expression: STRUCT_PACK field names must be string literals"},
      {"struct_pack",
       {arg(T(K::Text), 1, "a"), arg(T(K::Integer)), arg(T(K::Text), 1, "b"), arg(T(K::Text))},
       "STRUCT<a INTEGER,b TEXT>"},
      {"json_set",
       {arg(T(K::Text)), arg(T(K::Text)), arg(T(K::Text)), arg(T(K::Text))},
       "error[MORVEL-T007]: invalid expression: JSON update expects JSON followed by path/value "
       "pairs"},
      {"jsonb_build_object",
       {arg(T(K::Text))},
       "error[MORVEL-T007]: invalid expression: JSON_OBJECT expects label/value pairs"},
      {"vector_similarity", {arg(vec3), arg(vec3), arg(T(K::Text), 1, "COSINE")}, "DOUBLE"},
      {"vector_similarity",
       {arg(vec3), arg(vec3), arg(T(K::Text), 7, "dot")},
       "error[MORVEL-T005]: invalid metric 'dot' at line 1, column 7. Valid options: cosine, l2, "
       "inner"},
      {"vector_similarity",
       {arg(vec3), arg(vec3), arg(T(K::Null), 7)},
       "error[MORVEL-T001]: type mismatch at line 1, column 7: expected Text (metric), found "
       "Null"},
      {"vector_distance",
       {arg(vec3), arg(vec4, 4), arg(T(K::Text))},
       "error[MORVEL-T004]: vector dimension mismatch at line 1, column 4: expected 3, found 4"},
      {"age",
       {arg(T(K::Date)), arg(T(K::Timestamp), 3)},
       "error[MORVEL-T001]: type mismatch at line 1, column 3: expected Date, found Timestamp"},
      // coalesce, ifnull and iif over mixed numerics take the widest type.
      {"coalesce", {arg(T(K::Integer)), arg(T(K::Double))}, "DOUBLE"},
      {"ifnull", {arg(T(K::BigInt)), arg(T(K::Integer))}, "BIGINT"},
      {"coalesce",
       {arg(T(K::Integer)), arg(T(K::Text), 4)},
       "error[MORVEL-T001]: type mismatch at line 1, column 4: expected Integer, found Text"},
      {"coalesce", {arg(T(K::Null)), arg(T(K::Text)), arg(T(K::Text))}, "TEXT"},
      {"coalesce",
       {arg(ResolvedType::decimal(10, 2)), arg(ResolvedType::decimal(10, 3), 2)},
       "error[MORVEL-T001]: type mismatch at line 1, column 2: expected Decimal, found Decimal"},
      {"nullif", {arg(T(K::Integer)), arg(T(K::Double))}, "INTEGER"},
      {"iif", {arg(T(K::Boolean)), arg(T(K::Integer)), arg(T(K::Integer))}, "INTEGER"},
      {"iif", {arg(T(K::Boolean)), arg(T(K::Integer)), arg(T(K::Double))}, "DOUBLE"},
      {"iif",
       {arg(T(K::Integer)), arg(T(K::Integer)), arg(T(K::Integer))},
       "error[MORVEL-T001]: type mismatch at line 1, column 1: expected Boolean, found Integer"},
      {"date_add", {arg(T(K::Time)), arg(T(K::Interval))}, "TIME"},
      {"typeof", {arg(T(K::Blob))}, "TEXT"},
      {"to_timestamp",
       {arg(T(K::Blob))},
       "error[MORVEL-T001]: type mismatch at line 1, column 1: expected Numeric or Text, found "
       "Blob"},
      {"map",
       {arg(ResolvedType::array(T(K::Text))), arg(ResolvedType::array(T(K::Integer)))},
       "MAP<TEXT,INTEGER>"},
      {"array_slice",
       {arg(ResolvedType::array(T(K::Text))), arg(T(K::Text)), arg(T(K::Integer))},
       "error[MORVEL-T007]: invalid expression: ARRAY slice bounds must be INTEGER"},
  };
  // The function name labels a failure; where several cases share a name, the expected text tells
  // them apart.
  for (const auto& c : cases) EXPECT_EQ(type_call(c.name, c.args), c.expected) << c.name;
}

TEST(SqlTypeName, forms) {
  // Parameters are joined by a bare comma for DECIMAL, but by a comma and a space for VECTOR,
  // whose metric keeps its mixed case. These names also appear in error messages, as in "cannot
  // subscript VECTOR(3, Cosine)".
  EXPECT_EQ(sql_type_name(ResolvedType::decimal(10, 2)), "DECIMAL(10,2)");
  EXPECT_EQ(sql_type_name(ResolvedType::vector(3, VectorMetric::Cosine)), "VECTOR(3, Cosine)");
  EXPECT_EQ(sql_type_name(ResolvedType::map(T(K::Text), ResolvedType::array(T(K::Integer)))),
            "MAP<TEXT,ARRAY<INTEGER>>");
  EXPECT_EQ(sql_type_name(ResolvedType::structure({})), "STRUCT<>");
  // A struct field is written as its name, a space and its type, with no space after the comma
  // between fields.
  EXPECT_EQ(sql_type_name(ResolvedType::structure({{"a", T(K::Integer)}, {"b", T(K::Text)}})),
            "STRUCT<a INTEGER,b TEXT>");
  // Element types are written by the same rules at each level, so nesting closes with one ">" for
  // each type opened.
  EXPECT_EQ(sql_type_name(ResolvedType::array(ResolvedType::array(T(K::Text)))),
            "ARRAY<ARRAY<TEXT>>");
  EXPECT_EQ(sql_type_name(T(K::Null)), "NULL");
  EXPECT_EQ(sql_type_name(ResolvedType::vector(8, VectorMetric::Inner)), "VECTOR(8, Inner)");
}

}  // namespace
}  // namespace morvel::sql
