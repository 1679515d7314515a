// The JSON form of syntax trees: exact texts, the agreement of the text writer and the tree
// builder, and the round trip SQL -> tree -> JSON -> tree over the statement corpus.
#include "sql/ast/json/ast_json.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "parser/morvel_sql_parser.h"
#include "sql/ast/ast_text.h"
#include "sql/ast/decode.h"
#include "sql/tests/ast/parse_one.h"

namespace morvel::sql::ast {
namespace ast_json_test {

using json_test_support::parse_one;

// Checks the JSON form of syntax trees from several sides: literal expected texts, agreement
// between write_ast_json and the tree of build_ast_json written by write_json, reading back, and
// exact error messages. Trees come from parse_one, or from expr_of where a test needs a chosen
// value such as NaN. They are compared by their to_text form or by writing them again, not member
// by member. The text_of helpers record a failed write as a non-fatal failure and still return
// what was written, so a test that expects a refusal calls write_ast_json itself.
std::string text_of(const Statement& s) {
  std::string out;
  auto r = write_ast_json(s, out);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return out;
}

// The default form accepts NaN and deep nesting, which the stored form refuses; the tests of the
// reader's own refusals depend on that to get their input text.
std::string text_of(const Expr& e, JsonForm form = JsonForm::Plain) {
  std::string out;
  auto r = write_ast_json(e, out, form);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return out;
}

// The projection's first expression of a SELECT.
const Expr& first_item(const Statement& s) {
  // A statement of another kind makes std::get throw, and an empty projection makes at(0) throw.
  // The result refers into `s`, so the caller must keep the statement in a variable for as long as
  // it uses the expression.
  const auto& select = std::get<Select>(s.kind.value);
  return std::get<SelectItem::Expr>(select.projection.at(0).value).expr;
}

// Each expression built here gets the same one-line span, 1:1 to 1:2, which is why the expected
// texts below all end in those locations.
Expr expr_of(ExprKind::Value kind) {
  Expr e;
  e.kind.value = std::move(kind);
  e.span = Span{{1, 1}, {1, 2}};
  return e;
}

TEST(AstJsonText, exact_texts_of_statements_and_expressions) {
  // The end column is inclusive: the six letters of COMMIT run from column 1 to column 6.
  EXPECT_EQ(text_of(parse_one("COMMIT")),
            "{\"kind\":{\"variant\":\"Commit\"},\"span\":{\"start\":{\"line\":1,\"column\":1},"
            "\"end\":{\"line\":1,\"column\":6}}}");
  const Statement select = parse_one("SELECT 42, NULL");
  // A number literal keeps its digits as a JSON string, "42", not a JSON number. It starts at
  // column 8, after "SELECT ", and its second digit gives the inclusive end, 9.
  EXPECT_EQ(text_of(first_item(select)),
            "{\"kind\":{\"variant\":\"Literal\",\"literal\":{\"variant\":\"Number\",\"value\":"
            "\"42\"}},\"span\":{\"start\":{\"line\":1,\"column\":8},\"end\":{\"line\":1,"
            "\"column\":9}}}");
  const auto& items = std::get<Select>(select.kind.value).projection;
  EXPECT_NE(text_of(std::get<SelectItem::Expr>(items.at(1).value).expr)
                .find("\"literal\":{\"variant\":\"Null\"}}"),
            std::string::npos);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The values sit in pairs on both sides of each change of notation: 1e15 is written out in full
  // and 1e16 with an exponent, 1e-5 as 0.00001 and 1e-6 with an exponent. Whole numbers keep ".0",
  // negative zero keeps its sign, and NaN and infinity both become null.
  EXPECT_EQ(text_of(expr_of(ExprKind::VectorLiteral{
                {1.0, 1e15, 1e16, 1e-5, 1e-6, -0.0, 0.00012, 1.2345e20, nan, -INFINITY}})),
            "{\"kind\":{\"variant\":\"VectorLiteral\",\"values\":[1.0,1000000000000000.0,1e+16,"
            "0.00001,1e-6,-0.0,0.00012,1.2345e+20,null,null]},\"span\":{\"start\":{\"line\":1,"
            "\"column\":1},\"end\":{\"line\":1,\"column\":2}}}");
  // The largest 64-bit index must be written as an integer: passed through a double it would round
  // up to 18446744073709551616.
  EXPECT_EQ(text_of(expr_of(ExprKind::Parameter{UINT64_MAX})),
            "{\"kind\":{\"variant\":\"Parameter\",\"index\":18446744073709551615},\"span\":{"
            "\"start\":{\"line\":1,\"column\":1},\"end\":{\"line\":1,\"column\":2}}}");
  // Full-range integers and every float form read back to the same values.
  for (const Expr& e : {expr_of(ExprKind::Parameter{UINT64_MAX}),
                        expr_of(ExprKind::VectorLiteral{{1.0, 1e15, 1e16, 1e-5, 1e-6, -0.0, 5e-324,
                                                         1.7976931348623157e308}})}) {
    auto back = read_expr_json(text_of(e));
    ASSERT_TRUE(back) << back.error().message;
    // Texts are compared rather than values because -0.0 == 0.0 holds for doubles, so a lost sign
    // would go unnoticed; "-0.0" and "0.0" differ as text.
    EXPECT_EQ(text_of(*back), text_of(e));
  }

  // Names with every escape class.
  Expr column = expr_of(ExprKind::ColumnRef{std::nullopt, "q\"b\\t\tn\n\x01\x7f\xc3\xa9"});
  EXPECT_NE(
      text_of(column).find("\"table\":null,\"column\":\"q\\\"b\\\\t\\tn\\n\\u0001\x7f\xc3\xa9\""),
      std::string::npos);
}

TEST(AstJsonText, key_lists_and_null_members) {
  // A bare SELECT: "variant" and the 16 keys of the block, in order.
  auto tree = build_ast_json(parse_one("SELECT 1"));
  ASSERT_TRUE(tree);
  // Member 0 of the statement object is "kind", written ahead of "span"; the chain of pointers
  // stays valid because `tree` owns the nodes.
  const auto& kind = tree->get_if<JsonObject>()->members().at(0).node;
  std::vector<std::string> keys;
  for (const auto& m : kind.get_if<JsonObject>()->members()) keys.push_back(m.key);
  // Comparing vectors checks the order as well as the names. The final "span" is the select
  // block's own, inside "kind", not the statement's.
  EXPECT_EQ(keys, (std::vector<std::string>{"variant", "with", "distinct", "distinct_on",
                                            "projection", "from", "selection", "group_by", "having",
                                            "windows", "qualify", "set_operations", "order_by",
                                            "limit", "offset", "limit_with_ties", "span"}));

  // `part` is a fragment to be found in the text, so a row pins one detail and ignores the rest.
  // Absent lists differ by statement: INSERT without columns gives null, CREATE VIEW gives [].
  struct Case {
    const char* sql;
    const char* part;
  } cases[] = {
      {"ALTER TABLE t ALTER COLUMN a DROP DEFAULT", "\"action\":{\"variant\":\"DropDefault\"}"},
      {"INSERT INTO t VALUES (1)", "\"table\":\"t\",\"columns\":null,"},
      {"CREATE VIEW v AS SELECT 1", "\"name\":\"v\",\"columns\":[],\"query\":{\"kind\":"},
      {"DELETE FROM t", "\"using\":[],\"selection\":null,"},
      {"BEGIN", "{\"variant\":\"Begin\",\"isolation_level\":null,\"access_mode\":null}"},
      {"PRAGMA cache_size = 1000",
       "{\"variant\":\"Pragma\",\"name\":\"cache_size\",\"value\":1000}"},
      {"PRAGMA journal = 'wal'", "\"value\":\"wal\"}"},
      {"PRAGMA cache_size", "\"value\":null}"},
      {"CREATE INDEX i ON t (a)", "\"column\":\"a\",\"method\":null,\"options\":[]"},
      {"SELECT sum(a) OVER (ORDER BY a ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM t",
       "\"frame\":{\"units\":\"Rows\",\"start_bound\":{\"variant\":\"Preceding\",\"value\":2},"
       "\"end_bound\":{\"variant\":\"CurrentRow\"}}"},
      {"SELECT CAST(a AS DECIMAL(10, 2)) FROM t",
       "\"target_type\":{\"variant\":\"Decimal\",\"precision\":10,\"scale\":2}"},
      {"SELECT count(*) FROM t",
       "\"args\":[],\"distinct\":false,\"star\":true,\"order_by\":[],\"within_group\":[],"
       "\"filter\":null,\"over\":null"},
  };
  for (const Case& c : cases) {
    const std::string text = text_of(parse_one(c.sql));
    EXPECT_NE(text.find(c.part), std::string::npos) << c.sql << "\n" << text;
  }
}

TEST(AstJsonText, continuous_aggregate_query_has_twelve_keys_and_refuses_rollup) {
  const Statement ok = parse_one(
      "CREATE CONTINUOUS AGGREGATE ca AS SELECT a, count(*) FROM t GROUP BY a, b WITH "
      "(retention = '30d', refresh_interval = '1h')");
  auto tree = build_ast_json(ok);
  ASSERT_TRUE(tree);
  const std::string text = text_of(ok);
  EXPECT_EQ(write_json(*tree), text);
  // "distinct" directly after "variant" already shows that no "with" key stands between them,
  // unlike in a plain SELECT.
  const size_t query = text.find("\"query\":{\"variant\":\"Select\",\"distinct\":false,");
  ASSERT_NE(query, std::string::npos) << text;
  // The closing quote in the pattern matters: the text of count(*) holds "within_group", which a
  // search for the bare letters would match.
  EXPECT_EQ(text.find("\"with\""), std::string::npos);
  EXPECT_EQ(text.find("\"limit_with_ties\""), std::string::npos);
  EXPECT_NE(text.find("\"group_by\":[{\"kind\":{\"variant\":\"ColumnRef\""), std::string::npos);
  auto back = read_statement_json(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(to_text(*back, true), to_text(ok, true));

  // A ROLLUP after plain items still refuses the whole record.
  Statement rollup = parse_one(
      "CREATE CONTINUOUS AGGREGATE ca AS SELECT a, count(*) FROM t GROUP BY a WITH "
      "(retention = '30d', refresh_interval = '1h')");
  auto& aggregate = std::get<CreateContinuousAggregate>(rollup.kind.value);
  // The item is added to the parsed tree by hand. The statement must have a GROUP BY, as this one
  // does, for group_by to hold a list to append to.
  aggregate.query->group_by->push_back(GroupByItem{GroupByItem::Rollup{}});
  std::string out;
  auto refused = write_ast_json(rollup, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "staged continuous-aggregate queries cannot carry ROLLUP/CUBE/GROUPING SETS");
  // The tree builder must refuse the same statement as the text writer, or the two would disagree
  // on what has a JSON form.
  EXPECT_FALSE(build_ast_json(rollup));
}

// SQL -> tree -> JSON -> tree gives the same tree; JSON -> tree -> JSON the same bytes; the
// tree builder's value written as text is the text writer's output.
TEST(AstJsonText, corpus_round_trips_through_both_writers) {
  const auto lines = json_test_support::corpus_statements();
  // Without this floor an empty corpus would pass with nothing checked. It also keeps the
  // subtraction after the loop from wrapping below zero.
  ASSERT_GE(lines.size(), 300u);
  size_t checked = 0;
  for (const std::string& sql : lines) {
    const Statement s = parse_one(sql);
    std::string text;
    auto written = write_ast_json(s, text);
    if (!written) {
      // Only a continuous aggregate grouping by ROLLUP, CUBE or GROUPING SETS has no form.
      EXPECT_EQ(written.error().message, continuous_aggregate_grouping_error()) << sql;
      continue;
    }
    auto tree = build_ast_json(s);
    ASSERT_TRUE(tree) << sql;
    ASSERT_EQ(write_json(*tree), text) << sql;
    auto back = read_statement_json(text);
    ASSERT_TRUE(back) << sql << "\n" << back.error().message << "\n" << text;
    EXPECT_EQ(to_text(*back, true), to_text(s, true)) << sql;
    EXPECT_EQ(text_of(*back), text) << sql;
    ++checked;
  }
  // At most ten statements may take the refusal branch: of 300 lines, at least 290 must make the
  // full round trip.
  EXPECT_GE(checked, lines.size() - 10);
}

TEST(AstJsonRead, stored_json_reads_with_the_reply_rules_and_messages) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {"{\"kind\":{\"variant\":\"Commit\"},\"span\":", "invalid JSON: unexpected end of input"},
      {"{\"kind\":{\"variant\":\"Commit\"}}", "missing field `span`"},
      {"{\"kind\":{\"variant\":\"Nope\"},\"span\":{\"start\":{\"line\":1,\"column\":1},\"end\":"
       "{\"line\":1,\"column\":6}}}",
       "unknown variant `Nope`"},
      {"{\"kind\":{\"variant\":\"Commit\"},\"span\":{\"start\":{\"line\":\"1\",\"column\":1},"
       "\"end\":{\"line\":1,\"column\":6}}}",
       "invalid type: string \"1\", expected u64"},
      {"{\"kind\":{\"variant\":\"Commit\"},\"span\":{\"start\":{\"line\":-1,\"column\":1},"
       "\"end\":{\"line\":1,\"column\":6}}}",
       "invalid value: integer `-1`, expected u64"},
      {"{\"kind\":{\"variant\":\"Commit\"},\"span\":{\"start\":{\"line\":1e999,\"column\":1},"
       "\"end\":{\"line\":1,\"column\":6}}}",
       "number `1e999` is out of range"},
      {"[1]", "invalid type"},
      // Past u64 a number is a float, which no location takes.
      {"{\"kind\":{\"variant\":\"Commit\"},\"span\":{\"start\":{\"line\":18446744073709551616,"
       "\"column\":1},\"end\":{\"line\":1,\"column\":6}}}",
       "invalid type: floating point"},
  };
  for (const Case& c : cases) {
    auto r = read_statement_json(c.json);
    ASSERT_FALSE(r) << c.json;
    // Just the beginning of the message is compared, as long as the expected text, so a row may
    // leave out what follows, such as a position.
    EXPECT_EQ(r.error().message.substr(0, std::string_view(c.message).size()), c.message)
        << r.error().message;
  }
  // Whitespace before and after the document is accepted.
  auto ok = read_statement_json(
      " {\"kind\":{\"variant\":\"Commit\"},\"span\":{\"start\":{\"line\":1,\"column\":1},"
      "\"end\":{\"line\":1,\"column\":6}}} \n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(to_text(*ok), "Commit");
}

TEST(AstJsonStored, stored_form_refuses_what_would_not_read_back) {
  Expr nan_vector = expr_of(ExprKind::VectorLiteral{{1.0, std::nan("")}});
  std::string out;
  // The finite 1.0 comes first, so the refusal shows that elements after the first are checked
  // too.
  auto refused = write_ast_json(nan_vector, out, JsonForm::Stored);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "vector element NaN has no JSON number");
  // The plain form writes null, which no reader takes as a float.
  auto back = read_expr_json(text_of(nan_vector));
  ASSERT_FALSE(back);
  EXPECT_NE(back.error().message.find("expected f64"), std::string::npos);

  // Each NOT adds two levels (the expression object and its kind object).
  auto nested = [](int nots) {
    // The innermost operand is a NULL literal, and each pass of the loop moves the expression so
    // far into the operand of a new NOT.
    Expr e = expr_of(ExprKind::Literal{Literal{Literal::Kind::Null, "", false}});
    for (int i = 0; i < nots; ++i)
      e = expr_of(ExprKind::UnaryOp{UnaryOperator::Not, make_box(std::move(e))});
    return e;
  };
  // Under n NOTs the literal object and the innermost span's locations are at level 2n + 3.
  constexpr int kDeepest = (kStoredTreeMaxDepth - 3) / 2;
  // With the limit of 4096, kDeepest is (4096 - 3) / 2 = 2046 after integer division. That tree
  // reaches level 2 * 2046 + 3 = 4095; one more NOT reaches 4097, so the limit falls between the
  // two.
  const Expr deepest = nested(kDeepest);
  std::string text;
  ASSERT_TRUE(write_ast_json(deepest, text, JsonForm::Stored));
  // What the stored form accepts must read back, so the writer's limit may not be looser than the
  // reader's.
  ASSERT_TRUE(read_expr_json(text));
  std::string one_more;
  auto too_deep = write_ast_json(nested(kDeepest + 1), one_more, JsonForm::Stored);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message,
            "the tree nests deeper than 4096 levels of JSON arrays and objects");
  // The text comes from the plain form, which writes this depth without complaint, so it is the
  // reader's own limit that is tested here.
  auto unread = read_expr_json(text_of(nested(kDeepest + 1)));
  ASSERT_FALSE(unread);
  EXPECT_TRUE(unread.error().message.starts_with("invalid JSON: nesting exceeds 4096 levels"))
      << unread.error().message;
}

}  // namespace ast_json_test
}  // namespace morvel::sql::ast
