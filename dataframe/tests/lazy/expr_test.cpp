/*
 * Pins how FrameExpr trees are printed, keyed and walked. Most tests are tables that pair an
 * expression with its exact text, built through small helpers for literals and function nodes.
 * cache_key needs a schema, because a column's key carries its type and nullability, and it gives
 * nullopt where a node can't be keyed. Finding shared keys takes two passes in order:
 * count_cache_keys over every expression first, then collect_shared_keys, which reads those
 * counts.
 */
#include "dataframe/lazy/expr.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace morvel::dataframe {
namespace {

using B = FrameBinaryOperator;

FrameExpr i64(int64_t v) { return lit(FrameLiteral::of_i64(v)); }
FrameExpr f64(double v) { return lit(FrameLiteral::of_f64(v)); }
FrameExpr utf8(std::string v) { return lit(FrameLiteral::of_utf8(std::move(v))); }
// A string, datetime or list function converts to FrameFunction at the call, so the tables below
// can pass each family directly.
FrameExpr fn(FrameExpr input, FrameFunction f) {
  return {FrameExpr::Function{std::move(input), std::move(f)}};
}

// Whole strings are compared, so field order, spacing and escapes all count. Doubles stay
// recognisable as doubles: 1.0 keeps its ".0", 1e16 and 1.5e-5 use an exponent, 0.25 doesn't, and
// -0.0 keeps its sign.
TEST(FrameExprText, EveryVariantWritesItsCompactForm) {
  // Two details matter when adding rows. Expected text that contains )" needs the R"~( delimiter,
  // as in the Extract row, or the literal would end early. A string with an embedded NUL needs its
  // length, since the const char* constructor would stop after "a".
  const std::vector<std::pair<FrameExpr, std::string>> cases = {
      {binary(col("a"), B::Add, i64(1)),
       R"(BinaryOp { left: Column("a"), op: Add, right: Literal(Int64(1)) })"},
      {f64(1.0), "Literal(Float64(1.0))"},
      {f64(1e20), "Literal(Float64(1e20))"},
      {f64(1e16), "Literal(Float64(1e16))"},
      {f64(1.5e-5), "Literal(Float64(1.5e-5))"},
      {f64(0.25), "Literal(Float64(0.25))"},
      {f64(-0.0), "Literal(Float64(-0.0))"},
      {f64(std::nan("")), "Literal(Float64(NaN))"},
      {f64(-std::numeric_limits<double>::infinity()), "Literal(Float64(-inf))"},
      {lit(FrameLiteral::null()), "Literal(Null)"},
      {lit(FrameLiteral::of_bool(true)), "Literal(Boolean(true))"},
      {i64(-5), "Literal(Int64(-5))"},
      {utf8("q\"\\\t\n\r"), R"(Literal(Utf8("q\"\\\t\n\r")))"},
      {utf8(std::string("a\0b", 3)), R"(Literal(Utf8("a\0b")))"},
      {utf8("\x7f"), R"(Literal(Utf8("\u{7f}")))"},
      {not_(col("f")), R"(UnaryOp { op: Not, expr: Column("f") })"},
      {{FrameExpr::Agg{FrameAggFunc::Sum, col("x")}}, R"(Agg { func: Sum, expr: Column("x") })"},
      {fn(col("s"), FrameStringFunction{FrameStringFunction::Contains{"ab"}}),
       R"(Function { input: Column("s"), function: String(Contains { pattern: "ab" }) })"},
      {fn(col("s"), FrameStringFunction{FrameStringFunction::ToLowercase{}}),
       R"(Function { input: Column("s"), function: String(ToLowercase) })"},
      {fn(col("s"), FrameStringFunction{FrameStringFunction::StripChars{"x"}}),
       R"(Function { input: Column("s"), function: String(StripChars { chars: Some("x") }) })"},
      {fn(col("s"), FrameStringFunction{FrameStringFunction::Extract{"(a)", 1}}),
       R"~(Function { input: Column("s"), function: String(Extract { pattern: "(a)", capture_group: 1 }) })~"},
      {fn(col("t"),
          FrameDatetimeFunction{FrameDatetimeFunction::ConvertTimeZone{"+00:00", "+09:00"}}),
       R"(Function { input: Column("t"), function: Datetime(ConvertTimeZone { from_offset: "+00:00", to_offset: "+09:00" }) })"},
      {fn(col("l"), FrameListFunction{FrameListFunction::Join{",", std::nullopt}}),
       R"(Function { input: Column("l"), function: List(Join { separator: ",", null_value: None }) })"},
      {alias(col("a"), "b"), R"(Alias { expr: Column("a"), name: "b" })"},
      {concat_str({col("a"), utf8("-")}, "", NullBehavior::ignore()),
       R"(ConcatStr { inputs: [Column("a"), Literal(Utf8("-"))], separator: "", null_behavior: Ignore })"},
      {concat_str({}, "-", NullBehavior::replace("?")),
       R"(ConcatStr { inputs: [], separator: "-", null_behavior: Replace("?") })"},
      {{FrameExpr::Wildcard{}}, "Wildcard"},
  };
  for (const auto& [expr, text] : cases) EXPECT_EQ(expr.to_string(), text);
}

// Renames a column inside the copy and prints the original. If the copy shared its child nodes,
// the original would print Column("z").
TEST(FrameExprText, CopyIsDeep) {
  FrameExpr a = binary(col("a"), B::Add, i64(1));
  FrameExpr b = a;
  b.as<FrameExpr::BinaryOp>()->left->as<FrameExpr::Column>()->name = "z";
  EXPECT_EQ(a.to_string(), R"(BinaryOp { left: Column("a"), op: Add, right: Literal(Int64(1)) })");
}

// The two fields named "n" differ in both type and nullability, so a key shows which of them was
// picked. "t" passes no flag and takes Arrow's default, nullable.
std::shared_ptr<arrow::Schema> key_schema() {
  return arrow::schema({arrow::field("a", arrow::utf8(), true),
                        arrow::field("n", arrow::int64(), false),
                        arrow::field("n", arrow::utf8(), true),
                        arrow::field("t", arrow::timestamp(arrow::TimeUnit::MICRO, "+09:00"))});
}

// One part without a key leaves the whole expression without one: a missing column inside a binary
// or concat_str gives nullopt at the top. Aggregations and wildcards have no key either. Aliases
// vanish from the key, so a renamed column and the plain column share one.
TEST(FrameExprKey, CanonicalTextOrNone) {
  const auto schema = key_schema();
  // Doubles are keyed by their bits in hex, without leading zeros, which keeps 0.0 ("0") apart
  // from -0.0 ("8000000000000000"). The value 8000000000000000.0 looks like that second text in
  // decimal, yet its key is 433c6bf526340000. Inputs of concat_str are embedded as quoted, escaped
  // strings, so a comma or quote within one input can't be taken for list structure.
  const std::vector<std::pair<FrameExpr, std::optional<std::string>>> cases = {
      {col("a"), R"(column(name="a",type=Utf8,nullable=true))"},
      // A repeated name keys by its first field.
      {col("n"), R"(column(name="n",type=Int64,nullable=false))"},
      {col("t"), R"(column(name="t",type=Timestamp(Microsecond, Some("+09:00")),nullable=true))"},
      {binary(col("n"), B::Add, i64(1)),
       R"(binary(Add,column(name="n",type=Int64,nullable=false),literal(i64=1)))"},
      {f64(1.0), "literal(f64=3ff0000000000000)"},
      {f64(0.0), "literal(f64=0)"},
      {f64(-0.0), "literal(f64=8000000000000000)"},
      {f64(8000000000000000.0), "literal(f64=433c6bf526340000)"},
      {i64(1), "literal(i64=1)"},
      {lit(FrameLiteral::null()), "literal(null)"},
      {lit(FrameLiteral::of_bool(false)), "literal(bool=false)"},
      {utf8("a\"b"), R"(literal(utf8="a\"b"))"},
      {alias(alias(col("a"), "b"), "c"), R"(column(name="a",type=Utf8,nullable=true))"},
      {not_(col("a")), R"(unary(Not,column(name="a",type=Utf8,nullable=true)))"},
      {concat_str({col("a"), utf8("x")}, "-", NullBehavior::propagate()),
       R"~(concat_str("-",Propagate,["column(name=\"a\",type=Utf8,nullable=true)", "literal(utf8=\"x\")"]))~"},
      {concat_str({}, "-", NullBehavior::propagate()), R"(concat_str("-",Propagate,[]))"},
      {fn(col("a"), FrameStringFunction{FrameStringFunction::Replace{"a", "b"}}),
       R"(function(String(Replace { pattern: "a", replacement: "b" }),column(name="a",type=Utf8,nullable=true)))"},
      {col("missing"), std::nullopt},
      {binary(col("missing"), B::Add, i64(1)), std::nullopt},
      {concat_str({col("a"), col("missing")}, "", NullBehavior::ignore()), std::nullopt},
      {{FrameExpr::Agg{FrameAggFunc::Count, col("a")}}, std::nullopt},
      {{FrameExpr::Wildcard{}}, std::nullopt},
  };
  for (const auto& [expr, key] : cases) EXPECT_EQ(expr.cache_key(*schema), key) << expr.to_string();
}

// With e0 = (a + 1) * 2 and e1 = (a + 1) * 3, both a + 1 and a occur twice, while each product
// occurs once. Only a + 1 is collected, because the walk stops at the first repeated node it meets
// on the way down.
TEST(FrameExprKey, SharedKeysAreTheOutermostRepeatedNodes) {
  const auto schema = arrow::schema({arrow::field("a", arrow::int64())});
  const FrameExpr a1 = binary(col("a"), B::Add, i64(1));
  const std::vector<FrameExpr> exprs = {binary(a1, B::Mul, i64(2)), binary(a1, B::Mul, i64(3))};
  std::unordered_map<std::string, uint64_t> counts;
  // Every expression must be counted before any is collected: after e0 alone, a + 1 would stand at
  // 1 and not look shared.
  for (const FrameExpr& e : exprs) e.count_cache_keys(*schema, counts);
  std::unordered_set<std::string> shared;
  for (const FrameExpr& e : exprs) e.collect_shared_keys(*schema, counts, shared);
  EXPECT_EQ(shared, std::unordered_set<std::string>{*a1.cache_key(*schema)});
  // Column a does reach a count of 2, so its absence from the shared set comes from stopping at a
  // + 1, not from a low count.
  EXPECT_EQ(counts.at(*col("a").cache_key(*schema)), 2u);

  // An alias is not counted itself; an aggregation is not entered.
  counts.clear();
  alias(col("a"), "b").count_cache_keys(*schema, counts);
  FrameExpr{FrameExpr::Agg{FrameAggFunc::Sum, col("a")}}.count_cache_keys(*schema, counts);
  EXPECT_EQ(counts.size(), 1u);
  // An alias has the same key as its child, so counting it as well would show up here as 2 and not
  // as another entry. Entering the Sum would raise the same count.
  EXPECT_EQ(counts.begin()->second, 1u);
}

// Unlike key counting, this walk does enter aggregations: x is found below both Count and Not. The
// alias name "z" is an output name and stays out, and a wildcard adds nothing. Results accumulate
// in the one set over the three calls.
TEST(FrameExprColumns, CollectsEveryColumnReferenceAggregationsIncluded) {
  std::unordered_set<std::string> cols;
  concat_str({alias(col("a"), "z"), fn(col("b"), FrameListFunction{FrameListFunction::Len{}})}, "",
             NullBehavior::ignore())
      .collect_columns(cols);
  FrameExpr{FrameExpr::Agg{FrameAggFunc::Count, not_(col("x"))}}.collect_columns(cols);
  FrameExpr{FrameExpr::Wildcard{}}.collect_columns(cols);
  EXPECT_EQ(cols, (std::unordered_set<std::string>{"a", "b", "x"}));
}

// The builders nest their operands in the order given and simplify nothing, which the predicate
// tests of the optimizer rely on when they compare texts.
TEST(FrameExprBuilders, EqAndAndBuildBinaryNodes) {
  EXPECT_EQ(
      FrameExpr::and_(FrameExpr::eq(col("a"), i64(1)), col("b")).to_string(),
      R"(BinaryOp { left: BinaryOp { left: Column("a"), op: Eq, right: Literal(Int64(1)) }, op: And, right: Column("b") })");
}

}  // namespace
}  // namespace morvel::dataframe
