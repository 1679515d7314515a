/*
 * Pins the exact wording, codes and positions of planner errors, together with the type equality
 * and text helpers that sit beside them. The planner part is one table: a row pairs a built error
 * with the strings and numbers its accessors must return, and a single loop checks them all.
 * Expected strings are written out in full rather than assembled, so a change of punctuation in a
 * message fails here. The remaining tests call their helpers directly, and no state passes from
 * one test to another.
 */
#include "sql/errors/planner_error.h"

#include <gtest/gtest.h>

#include "sql/errors/debug_text.h"
#include "sql/values/resolved_type.h"

namespace morvel::sql {
namespace {

using RT = ResolvedType;

// Most unequal pairs differ in a single payload, so a comparison that skipped that payload would
// fail on its own line. Precision, scale, vector dimension, metric, element type and map value
// type each get such a pair.
TEST(ResolvedType, structural_equality_compares_payloads_and_field_order) {
  EXPECT_EQ(RT::decimal(10, 2), RT::decimal(10, 2));
  EXPECT_NE(RT::decimal(10, 2), RT::decimal(10, 3));
  EXPECT_NE(RT::decimal(10, 2), RT::decimal(12, 2));
  EXPECT_NE(RT::vector(3, VectorMetric::Cosine), RT::vector(3, VectorMetric::L2));
  EXPECT_NE(RT::vector(3, VectorMetric::Cosine), RT::vector(4, VectorMetric::Cosine));
  // Equality has to descend into the element type: both sides are arrays, and just the inner
  // INTEGER against BIGINT tells them apart.
  EXPECT_NE(RT::array(RT::integer()), RT::array(RT::big_int()));
  EXPECT_NE(RT::map(RT::text(), RT::integer()), RT::map(RT::text(), RT::big_int()));
  auto ab = RT::structure({{"a", RT::integer()}, {"b", RT::text()}});
  EXPECT_EQ(ab, RT::structure({{"a", RT::integer()}, {"b", RT::text()}}));
  // The same two fields in the other order make a different struct type, so fields are compared by
  // position and not as a set.
  EXPECT_NE(ab, RT::structure({{"b", RT::text()}, {"a", RT::integer()}}));
  // Field names are compared with case: "A" and "a" differ even though the field types match.
  EXPECT_NE(ab, RT::structure({{"A", RT::integer()}, {"b", RT::text()}}));
  // The empty struct and the null type equal themselves. This is type equality, so the rule that
  // SQL NULL = NULL yields NULL has no place here.
  EXPECT_EQ(RT::structure({}), RT::structure({}));
  EXPECT_EQ(RT::null(), RT::null());
  EXPECT_NE(RT::integer(), RT::big_int());
  // Copies are deep.
  RT nested = RT::array(RT::map(RT::text(), ab));
  RT copy = nested;
  // The type nests a struct in a map in an array, so this comparison has to walk three levels
  // before it can answer.
  EXPECT_EQ(copy, nested);
}

// Payloads are dropped from the name: decimal(38, 10) gives plain "Decimal" and an array gives
// "Array" without its element type. Error texts built from type_name() therefore cannot tell
// DECIMAL(10,2) from DECIMAL(12,2).
TEST(ResolvedType, type_name_shows_only_the_variant) {
  EXPECT_EQ(RT::decimal(38, 10).type_name(), "Decimal");
  EXPECT_EQ(RT::array(RT::structure({})).type_name(), "Array");
  EXPECT_EQ(RT::vector(1536, VectorMetric::Inner).type_name(), "Vector");
  EXPECT_EQ(RT::simple(RT::Kind::Timestamp).type_name(), "Timestamp");
  EXPECT_EQ(RT::null().type_name(), "Null");
}

// One row: the error, then what code(), message(), short_message(), line() and column() must
// return. Line and column are 0 for errors built without a position, such as IndexNotFound.
struct PlannerCase {
  PlannerError error;
  std::string code;
  std::string message;
  std::string short_message;
  uint64_t line;
  uint64_t column;
};

TEST(PlannerError, texts_codes_and_positions) {
  // Rows are aggregates, so values must follow the member order of PlannerCase. In the
  // AmbiguousColumn row the table name b"c comes out as "b\"c", which shows that the list of names
  // goes through quoting and escaping.
  const std::vector<PlannerCase> cases = {
      {PlannerError::type_mismatch("Boolean", "Integer", 3, 14), "MORVEL-T001",
       "error[MORVEL-T001]: type mismatch at line 3, column 14: expected Boolean, found Integer",
       "type mismatch: expected Boolean, found Integer", 3, 14},
      {PlannerError::type_mismatch("INTEGER", "TEXT", 0, 0), "MORVEL-T001",
       "error[MORVEL-T001]: type mismatch at line 0, column 0: expected INTEGER, found TEXT",
       "type mismatch: expected INTEGER, found TEXT", 0, 0},
      {PlannerError::TableNotFound{"t", 1, 15}, "MORVEL-C001",
       "error[MORVEL-C001]: table 't' not found at line 1, column 15", "table 't' not found", 1,
       15},
      {PlannerError::AmbiguousColumn{"id", {"a", "b\"c"}, 1, 8}, "MORVEL-C004",
       "error[MORVEL-C004]: ambiguous column 'id' found in tables: [\"a\", \"b\\\"c\"] at line 1, "
       "column 8",
       "ambiguous column 'id' found in tables: [\"a\", \"b\\\"c\"]", 1, 8},
      {PlannerError::ValuesRowWidthMismatch{3, 3, 2, 1, 1}, "MORVEL-T011",
       "error[MORVEL-T011]: VALUES row 3 has 2 columns but row 1 has 3 at line 1, column 1",
       "VALUES row 3 has 2 columns but row 1 has 3", 1, 1},
      {PlannerError::InvalidMetric{"dot", 2, 5}, "MORVEL-T005",
       "error[MORVEL-T005]: invalid metric 'dot' at line 2, column 5. Valid options: cosine, l2, "
       "inner",
       "invalid metric 'dot' (valid: cosine, l2, inner)", 2, 5},
      {PlannerError::unsupported_in_future("FILTER on a window function call", 4, 9), "MORVEL-F001",
       "error[MORVEL-F001]: feature 'FILTER on a window function call' is not supported in this "
       "version. Expected in future",
       "feature 'FILTER on a window function call' is not supported (expected in future)", 4, 9},
      {PlannerError::InvalidExpression{"CASE expression requires at least one WHEN branch"},
       "MORVEL-T007",
       "error[MORVEL-T007]: invalid expression: CASE expression requires at least one WHEN branch",
       "CASE expression requires at least one WHEN branch", 0, 0},
      {PlannerError::InvalidPragma{"cache_size", "bad"}, "MORVEL-F002",
       "invalid PRAGMA 'cache_size': bad", "invalid PRAGMA 'cache_size': bad", 0, 0},
      {PlannerError::VectorDimensionMismatch{3, 4, 1, 2}, "MORVEL-T004",
       "error[MORVEL-T004]: vector dimension mismatch at line 1, column 2: expected 3, found 4",
       "vector dimension mismatch: expected 3, found 4", 1, 2},
      {PlannerError::IndexNotFound{"i"}, "MORVEL-C006", "error[MORVEL-C006]: index 'i' not found",
       "index 'i' not found", 0, 0},
      {PlannerError::LateralJoinNotAllowed{"RIGHT", 7, 3}, "MORVEL-T015",
       "error[MORVEL-T015]: RIGHT JOIN cannot have a LATERAL right side at line 7, column 3",
       "RIGHT JOIN cannot have a LATERAL right side", 7, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    // Codes have a fixed width: "MORVEL-" is 7 characters, then one letter and three digits make
    // 11.
    EXPECT_EQ(c.error.code().size(), 11u);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.short_message(), c.short_message);
    // The code is printed on failure because two bare numbers would not say which row is wrong;
    // the string checks above show enough by themselves.
    EXPECT_EQ(c.error.line(), c.line) << c.code;
    EXPECT_EQ(c.error.column(), c.column) << c.code;
  }
}

TEST(DebugText, quoted_names_escape_quotes_controls_and_non_printables) {
  EXPECT_EQ(debug_name_list({"a", "b"}), "[\"a\", \"b\"]");
  EXPECT_EQ(debug_name_list({}), "[]");
  // The length 8 is required: the text holds a NUL as its seventh character, and building a string
  // from the bare literal would stop there and lose the x. Quote and backslash get a backslash,
  // tab, CR and LF their letter escapes, and NUL becomes \0.
  EXPECT_EQ(debug_name_list({std::string("q\"\\\t\r\n\0x", 8)}), "[\"q\\\"\\\\\\t\\r\\n\\0x\"]");
  EXPECT_EQ(debug_name_list({"\x01\x7f"}), "[\"\\u{1}\\u{7f}\"]");
  // Printable non-ASCII text stays as it is. The two-byte UTF-8 letters must come through whole,
  // which an escape working byte by byte would break.
  EXPECT_EQ(debug_name_list({"\xc3\xa9t\xc3\xa9"}), "[\"\xc3\xa9t\xc3\xa9\"]");
  EXPECT_EQ(debug_optional_text(std::nullopt), "None");
  // The optional's text is quoted like a list entry, so a present value stays distinct from the
  // bare None.
  EXPECT_EQ(debug_optional_text("42"), "Some(\"42\")");
  // Unlike debug_name_list, this form puts the names in parentheses without quotes.
  EXPECT_EQ(format_name_list("t", {"a", "b"}), "t(a, b)");
}

}  // namespace
}  // namespace morvel::sql
