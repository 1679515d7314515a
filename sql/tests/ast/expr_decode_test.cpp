// Expressions, literals, data types, set operations and sort keys decoded from buffered values:
// one table per record with the contract's messages.
#include <algorithm>

#include "gtest/gtest.h"
#include "sql/ast/ast_text.h"
#include "sql/tests/ast/test_util.h"

namespace morvel::sql::ast {
namespace expr_decode_test {

using test::decode_message;
using test::decode_ok;
using test::with_spans;

// `expected` is either "ok" or the exact error message. `input` is a std::string because most rows
// are put together from kCol, kLit and kind() when the table is built.
struct Case {
  std::string input;
  const char* expected;
};

// Builder texts of small expressions.
const std::string kLit =
    with_spans("{kind: {variant: \"Literal\", literal: {variant: \"Null\"}}, span: S}");
// The span is already filled in, so this text can go straight into inputs that don't pass through
// with_spans, such as the sort key row `[[kCol, true, false]]`. `table` is nil, so to_text prints
// it as ColumnRef{column="a"}.
const std::string kCol =
    with_spans("{kind: {variant: \"ColumnRef\", table: nil, column: \"a\"}, span: S}");

// Puts a kind into an otherwise valid Expr record. A row built with it can fail only because of
// the kind, not because of a missing or bad span.
std::string kind(const std::string& kind_text) {
  return with_spans("{kind: " + kind_text + ", span: S}");
}

TEST(ExprDecode, expr_record_and_kind_tag) {
  // Leaves out `table`, which the map form allows for an optional field. The array form has no
  // such gap: ["ColumnRef", "a"] is one element short and fails, while ["ColumnRef", nil, "a"]
  // decodes.
  const std::string k = "{variant: \"ColumnRef\", column: \"a\"}";
  // Length messages differ by direction: too few elements name the struct and its size, too many
  // give the full count found. In a kind array the tag is not counted, so ["Literal"] has length 0
  // and ["UnaryOp", "Not", x, 1] has length 3. Integers can stand for names by position: with 21
  // kinds the valid indexes are 0 to 20, and 2 is BinaryOp. Integer keys name fields too, so `1:
  // S` is the span of an Expr, but key 0 is never taken for the tag.
  Case cases[] = {
      {with_spans("{span: S, kind: " + k + "}"), "ok"},
      {with_spans("{kind: " + k + ", span: S, extra: {x: [1, {y: 2}]}}"), "ok"},
      {with_spans("[" + k + ", S]"), "ok"},
      {with_spans("[" + k + ", S, 1]"), "invalid length 3, expected 2 elements in sequence"},
      {"[" + k + "]", "invalid length 1, expected struct Expr with 2 elements"},
      {"[]", "invalid length 0, expected struct Expr with 2 elements"},
      {with_spans("{span: S}"), "missing field `kind`"},
      {"{kind: " + k + "}", "missing field `span`"},
      // Near misses of the parser's {kind, span} shape: read by the general rules.
      {"{kind: " + k + ", spam: 1}", "missing field `span`"},
      {"{kind: " + k + ", kind: " + k + "}", "duplicate field `kind`"},
      {with_spans("{kind: " + k + ", 1: S}"), "ok"},
      {with_spans("{kind: {variant: \"ColumnRef\", column: 5}, span: S}"),
       "invalid type: integer `5`, expected a string"},
      {"{kind: " + k + ", span: nil}", "invalid type: unit value, expected struct Span"},
      {"5", "invalid type: integer `5`, expected struct Expr"},
      {kind("\"Literal\""),
       "invalid type: string \"Literal\", expected internally tagged enum ExprKind"},
      {kind("{variant: 21}"), "invalid value: integer `21`, expected variant index 0 <= i < 21"},
      {kind("{variant: u16:1, column: \"a\"}"),
       "invalid type: integer `1`, expected variant identifier"},
      {kind("{variant: \"binaryOp\"}"),
       "unknown variant `binaryOp`, expected one of `Literal`, `ColumnRef`, `BinaryOp`, `UnaryOp`, "
       "`Case`, `FunctionCall`, `Cast`, `TryCast`, `Between`, `Like`, `InList`, `IsNull`, `Row`, "
       "`TruthPredicate`, `IsDistinctFrom`, `VectorLiteral`, `ScalarSubquery`, `InSubquery`, "
       "`Exists`, `Quantified`, `Parameter`"},
      {kind("{0: \"ColumnRef\", column: \"a\"}"), "missing field `variant`"},
      {kind("[]"), "missing field `variant`"},
      {kind("{variant: \"ColumnRef\", variant: \"ColumnRef\", column: \"a\"}"),
       "duplicate field `variant`"},
      // The second tag wins over a failure in a field met before it.
      {kind("{variant: \"ColumnRef\", column: 5, variant: \"ColumnRef\"}"),
       "duplicate field `variant`"},
      // An unknown name fails before fields that would not decode.
      {kind("{column: 5, variant: \"Nope\"}"),
       "unknown variant `Nope`, expected one of `Literal`, `ColumnRef`, `BinaryOp`, `UnaryOp`, "
       "`Case`, `FunctionCall`, `Cast`, `TryCast`, `Between`, `Like`, `InList`, `IsNull`, `Row`, "
       "`TruthPredicate`, `IsDistinctFrom`, `VectorLiteral`, `ScalarSubquery`, `InSubquery`, "
       "`Exists`, `Quantified`, `Parameter`"},
      {kind("{variant: \"ColumnRef\", column: 5}"), "invalid type: integer `5`, expected a string"},
      {kind("[\"Literal\"]"),
       "invalid length 0, expected struct variant ExprKind::Literal with 1 element"},
      {kind("[\"UnaryOp\", \"Not\", " + kLit + ", 1]"),
       "invalid length 3, expected 2 elements in sequence"},
      {kind("[\"ColumnRef\", \"a\"]"),
       "invalid length 1, expected struct variant ExprKind::ColumnRef with 2 elements"},
      {kind("[\"ColumnRef\", nil, \"a\"]"), "ok"},
      {kind("{variant: \"ColumnRef\", table: nil, table: \"t\", column: \"a\"}"),
       "duplicate field `table`"},
      {kind("[2, " + kCol + ", \"Add\", " + kCol + "]"), "ok"},
      {kind("{op: \"Add\", right: " + kCol + ", left: " + kCol + ", variant: \"BinaryOp\"}"), "ok"},
      {kind("{variant: \"UnaryOp\", 0: \"Not\", 1: " + kCol + ", 2: {junk: 1}}"), "ok"},
      {kind("{variant: \"BinaryOp\", left: " + kCol + "}"), "missing field `op`"},
      {kind("{variant: \"Case\", branches: []}"), "ok"},
      {kind("{variant: \"Case\", branches: nil}"), "invalid type: unit value, expected a sequence"},
      {kind("{variant: \"Case\", branches: [5]}"),
       "invalid type: integer `5`, expected struct CaseWhen"},
      {kind("{variant: \"Case\", branches: [[" + kCol + ", " + kLit + "]]}"), "ok"},
      {kind("{variant: \"Case\", branches: [{then: " + kLit + "}]}"), "missing field `when`"},
  };
  // A mismatch doesn't stop the loop, so one run reports all rows that differ, each with its
  // input.
  for (const Case& c : cases) EXPECT_EQ(decode_message<Expr>(c.input), c.expected) << c.input;

  // Keys in any order and the variant last give the same tree as the parser's order.
  const std::string a =
      kind("{variant: \"BinaryOp\", left: " + kCol + ", op: \"Mul\", right: " + kLit + "}");
  // The tag comes last and as index 2, BinaryOp, so the fields before it have to be held until
  // their types are known. `op` is spelled as a map with a single key, {Mul: nil}, another
  // accepted form of the plain name "Mul".
  const std::string b =
      kind("{right: " + kLit + ", op: {Mul: nil}, left: " + kCol + ", variant: 2}");
  // Spans are included, so both spellings must agree on positions too.
  EXPECT_EQ(to_text(decode_ok<Expr>(a), true), to_text(decode_ok<Expr>(b), true));
  // Two equal trees could still both be wrong, for instance with left and right swapped, so one of
  // them is also checked against a fixed text.
  EXPECT_EQ(to_text(decode_ok<Expr>(a)),
            "BinaryOp{left=ColumnRef{column=\"a\"} op=Mul right=Literal{literal=Null}}");
}

// A literal keeps its tag and its content side by side under `variant` and `value`, so its rules
// differ from those of ExprKind, where the tag sits among the variant's own fields.
TEST(ExprDecode, literal_adjacent_tagging) {
  // Null may leave out `value` in the map form, but the array form needs both places: ["Null"]
  // fails and ["Null", nil] decodes. An index works as the tag in an array, as in [1, "x"], but
  // not in a map, where `variant: 1` is refused and {String: nil} is accepted. Unknown string keys
  // such as `note` are skipped, while the u16 key is an error. A Number takes only text, so 42
  // without quotes is refused.
  Case cases[] = {
      {"{variant: \"Null\"}", "ok"},
      {"{variant: \"Number\"}", "missing field `value`"},
      {"[\"Null\"]", "invalid length 1, expected adjacently tagged enum Literal"},
      {"[]", "invalid length 0, expected adjacently tagged enum Literal"},
      {"[\"Null\", nil]", "ok"},
      {"{value: \"12.50\", variant: \"Number\"}", "ok"},
      {"{variant: \"Number\", value: \"1\", variant: \"Number\"}", "duplicate field `variant`"},
      {"{value: \"1\", value: \"2\", variant: \"Number\"}", "duplicate field `value`"},
      {"{value: \"1\"}", "missing field `variant`"},
      {"{}", "missing field `variant`"},
      {"{variant: {String: nil}, value: \"x\"}", "ok"},
      {"{variant: 1, value: \"x\"}", "invalid type: integer `1`, expected string or map"},
      {"[1, \"x\"]", "ok"},
      {"[5, \"x\"]", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"{variant: \"Boolean\", value: \"true\"}",
       "invalid type: string \"true\", expected a boolean"},
      {"{variant: \"Number\", value: 42}", "invalid type: integer `42`, expected a string"},
      {"{variant: \"Null\", value: false}",
       "invalid type: boolean `false`, expected unit variant Literal::Null"},
      {"{variant: \"Interval\", value: \"1 day\", note: [1, 2]}", "ok"},
      {"[\"Number\", \"1\", \"2\"]", "invalid length 3, expected 2 elements in sequence"},
      {"{variant: \"Number\", u16:1: \"x\"}",
       "invalid type: integer `1`, expected \"variant\", \"value\", or other ignored fields"},
      {"\"Null\"", "invalid type: string \"Null\", expected adjacently tagged enum Literal"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_message<Literal>(c.input), c.expected) << c.input;
  // The value comes before its tag here. The final zero must survive, since the digits are kept as
  // text and not turned into a number.
  const Literal n = decode_ok<Literal>("{value: \"12.50\", variant: \"Number\"}");
  EXPECT_EQ(n.kind, Literal::Kind::Number);
  EXPECT_EQ(n.text, "12.50");
}

TEST(ExprDecode, function_calls_casts_and_predicates) {
  // Left open on purpose: rows append further fields and then the closing brace. It holds the four
  // fields a call can't do without, so `fc + "}"` decodes, and a row such as `fc + ", over: 5}"`
  // tests just the field it adds.
  const std::string fc =
      "{variant: \"FunctionCall\", name: \"f\", args: [], distinct: false, star: false";
  // Array forms may stop early for some kinds. FunctionCall has 8 fields and accepts the first 4,
  // refuses 3, and refuses 9 as too many; Like has 5 and accepts 4. An optional field in the
  // middle still needs its nil, as the Like rows show. When several fields are missing, the first
  // in declared order is named, so Between without bounds reports `low`. For Parameter, the width
  // of the integer doesn't matter: i8:5 and u32:5 both decode, -1 is an invalid value and 1.5 an
  // invalid type.
  Case cases[] = {
      {kind("[\"FunctionCall\", \"f\", [], false, true]"), "ok"},
      {kind("[\"FunctionCall\", \"f\", [], false]"),
       "invalid length 3, expected struct variant ExprKind::FunctionCall with 8 elements"},
      {kind("[\"FunctionCall\", \"f\", [], false, true, [], [], nil, nil, 1]"),
       "invalid length 9, expected 8 elements in sequence"},
      {kind("[\"FunctionCall\", \"f\", [], false, true, nil, [], " + kLit + "]"),
       "invalid type: unit value, expected a sequence"},
      {kind("{variant: \"FunctionCall\", name: \"f\", args: [], star: false}"),
       "missing field `distinct`"},
      {kind(fc + "}"), "ok"},
      {kind(fc + ", filter: nil, over: nil}"), "ok"},
      {kind(fc + ", filter: nil, filter: nil}"), "duplicate field `filter`"},
      {kind("{variant: \"FunctionCall\", name: \"f\", args: nil, distinct: false, star: false}"),
       "invalid type: unit value, expected a sequence"},
      {kind(fc + ", order_by: nil}"), "invalid type: unit value, expected a sequence"},
      {kind("{variant: \"FunctionCall\", name: \"f\", args: [], distinct: 1, star: false}"),
       "invalid type: integer `1`, expected a boolean"},
      {kind(fc + ", over: {}}"), "ok"},
      {kind(fc + ", over: 5}"), "invalid type: integer `5`, expected struct WindowSpec"},
      {kind("{variant: \"Like\", expr: " + kCol + ", pattern: " + kLit + ", negated: false}"),
       "ok"},
      {kind("[\"Like\", " + kCol + ", " + kLit + ", nil, false]"), "ok"},
      {kind("[\"Like\", " + kCol + ", " + kLit + ", nil]"),
       "invalid length 3, expected struct variant ExprKind::Like with 5 elements"},
      {kind("{variant: \"Cast\", expr: " + kCol + "}"), "missing field `target_type`"},
      {kind("{variant: \"TryCast\", expr: " + kCol + ", target_type: {variant: \"Int\"}}"), "ok"},
      {kind("{variant: \"InList\", expr: " + kCol + ", list: [], negated: true}"), "ok"},
      {kind("{variant: \"InList\", expr: " + kCol + ", 1: [], negated: true, 3: 0, span: 1}"),
       "ok"},
      {kind("{variant: \"Between\", expr: " + kCol + ", expr: " + kCol + "}"),
       "duplicate field `expr`"},
      {kind("{variant: \"Between\", expr: " + kCol + ", negated: true}"), "missing field `low`"},
      {kind("[\"IsNull\", " + kCol + "]"),
       "invalid length 1, expected struct variant ExprKind::IsNull with 2 elements"},
      {kind("[\"Quantified\", " + kCol + ", \"Eq\", \"Any\"]"),
       "invalid length 3, expected struct variant ExprKind::Quantified with 4 elements"},
      {kind("[\"Parameter\", 3, 4]"), "invalid length 2, expected 1 element in sequence"},
      {kind("[\"Parameter\", 3]"), "ok"},
      {kind("{variant: \"Parameter\", index: -1}"), "invalid value: integer `-1`, expected usize"},
      {kind("{variant: \"Parameter\", index: i8:5}"), "ok"},
      {kind("{variant: \"Parameter\", index: u32:5}"), "ok"},
      {kind("{variant: \"Parameter\", index: f64:1.5}"),
       "invalid type: floating point `1.5`, expected usize"},
      {kind("{variant: \"VectorLiteral\", values: [1, f64:2.5, -3]}"), "ok"},
      {kind("{variant: \"VectorLiteral\", values: []}"), "ok"},
      {kind("{variant: \"VectorLiteral\", values: [true]}"),
       "invalid type: boolean `true`, expected f64"},
      {kind("{variant: \"VectorLiteral\", values: {}}"), "invalid type: map, expected a sequence"},
      {kind("{variant: \"VectorLiteral\", values: nil}"),
       "invalid type: unit value, expected a sequence"},
      {kind("{variant: \"Row\", items: []}"), "ok"},
      {kind("{variant: \"Row\", items: nil}"), "invalid type: unit value, expected a sequence"},
      {kind("{variant: \"Exists\", subquery: 1}"),
       "invalid type: integer `1`, expected struct Statement"},
      {kind("{variant: \"Exists\", negated: false}"), "missing field `subquery`"},
      {kind("{variant: \"IsNull\", expr: " + kCol + ", negated: 1}"),
       "invalid type: integer `1`, expected a boolean"},
      {kind("{variant: \"IsNull\", expr: " + kCol + ", negated: nil}"),
       "invalid type: unit value, expected a boolean"},
      {kind("{variant: \"Quantified\", expr: " + kCol + ", quantifier: \"Any\"}"),
       "missing field `op`"},
      {kind("{variant: \"Quantified\", op: \"Eq\", op: \"Eq\"}"), "duplicate field `op`"},
      {kind("{variant: \"TruthPredicate\", expr: " + kCol +
            ", value: \"Unknown\", negated: false}"),
       "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_message<Expr>(c.input), c.expected) << c.input;

  // `distinct` and `star` are neighbours of the same type, so the input gives them different
  // values; if the two were swapped, the text would change. The four fields left off the array
  // don't appear.
  EXPECT_EQ(to_text(decode_ok<Expr>(kind("[\"FunctionCall\", \"f\", [], false, true]"))),
            "FunctionCall{name=\"f\" args=[] distinct=false star=true}");
  // Integers are accepted as vector elements and become floating point: 1 prints as 1.0 and -3 as
  // -3.0.
  EXPECT_EQ(
      to_text(decode_ok<Expr>(kind("{variant: \"VectorLiteral\", values: [1, f64:2.5, -3]}"))),
      "VectorLiteral{values=[1.0, 2.5, -3.0]}");
  // Shows that the nil was taken by the optional field before `negated` and not by `negated`
  // itself, which still reads false.
  EXPECT_EQ(to_text(decode_ok<Expr>(kind("[\"Like\", " + kCol + ", " + kLit + ", nil, false]"))),
            "Like{expr=ColumnRef{column=\"a\"} pattern=Literal{literal=Null} negated=false}");
}

TEST(ExprDecode, data_types) {
  // Extra data is judged by form: Int skips an unknown `precision` key in a map but refuses a
  // second array element. Vector may omit `metric` in a map, while its array form needs the nil,
  // as in ["Vector", 3, nil]. Indexes run from 0 to 21, and 16 is Decimal, which is why that row
  // supplies precision and scale. Unlike the tag of a literal, this one can't be written as a map:
  // {Int: nil} is refused.
  Case cases[] = {
      {"{variant: \"Int\"}", "ok"},
      {"{variant: \"Int\", precision: 5}", "ok"},
      {"[\"Int\"]", "ok"},
      {"[\"Int\", 5]", "invalid length 1, expected 0 elements in sequence"},
      {"{variant: \"Decimal\", precision: 10, scale: 2}", "ok"},
      {"{variant: \"Decimal\", precision: 10}", "missing field `scale`"},
      {"[\"Decimal\", 10]",
       "invalid length 1, expected struct variant DataType::Decimal with 2 elements"},
      {"[\"Decimal\", 10, 2, 0]", "invalid length 3, expected 2 elements in sequence"},
      {"{variant: \"Vector\", dimension: 3}", "ok"},
      {"[\"Vector\", 3]",
       "invalid length 1, expected struct variant DataType::Vector with 2 elements"},
      {"[\"Vector\", 3, nil]", "ok"},
      {"[\"Vector\", 3, \"L2\"]", "ok"},
      {"{variant: \"Vector\", dimension: 3, metric: nil, metric: \"L2\"}",
       "duplicate field `metric`"},
      {"{variant: \"Array\", element: {variant: \"Array\", element: {variant: \"Int\"}}}", "ok"},
      {"{variant: \"Array\"}", "missing field `element`"},
      {"{variant: \"Map\"}", "missing field `key`"},
      {"[\"Map\", {variant: \"Text\"}]",
       "invalid length 1, expected struct variant DataType::Map with 2 elements"},
      {"{variant: \"Struct\", fields: []}", "ok"},
      {"{variant: \"Struct\", fields: [[\"a\", [\"Int\"]], {data_type: [\"Text\"], name: \"b\"}]}",
       "ok"},
      {"{variant: \"Struct\", fields: [[\"a\"]]}",
       "invalid length 1, expected struct StructField with 2 elements"},
      {"{variant: \"Struct\", fields: [{name: \"a\"}]}", "missing field `data_type`"},
      {"{variant: 16, precision: 1, scale: 0}", "ok"},
      {"{variant: 22}", "invalid value: integer `22`, expected variant index 0 <= i < 22"},
      {"{variant: {Int: nil}}", "invalid type: map, expected variant identifier"},
      {"{variant: \"decimal\"}",
       "unknown variant `decimal`, expected one of `Integer`, `Int`, `BigInt`, `SmallSerial`, "
       "`Serial`, `BigSerial`, `Float`, `Double`, `Text`, `Blob`, `Boolean`, `Bool`, `Timestamp`, "
       "`Date`, `Time`, `Interval`, `Decimal`, `Json`, `Array`, `Map`, `Struct`, `Vector`"},
      {"{precision: 10, scale: 2, variant: \"Decimal\"}", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_message<DataType>(c.input), c.expected) << c.input;
  // Array-form types nested inside a map-form one, to show that the form is chosen separately at
  // each level. Key and value have different types, so swapping them would change the text.
  EXPECT_EQ(to_text(decode_ok<DataType>(
                "{variant: \"Map\", key: [\"Text\"], value: [\"Array\", [\"Int\"]]}")),
            "Map{key=Text value=Array{element=Int}}");
  // The metric is a plain name, so the single-key map is accepted for it even though the type's
  // own tag refuses that spelling.
  EXPECT_EQ(to_text(decode_ok<DataType>("[\"Vector\", 3, {L2: nil}]")),
            "Vector{dimension=3 metric=L2}");
}

TEST(ExprDecode, set_operations_and_order_by) {
  // The smallest Select body these rows use: it gives the lists as empty and leaves out every
  // optional clause and its span. Rows that expect another message can therefore rely on `right`
  // being fine.
  const std::string body =
      with_spans("{variant: \"Select\", distinct: false, projection: [], from: [], order_by: []}");
  // A set operation has 4 fields but decodes from 3 array elements, because its span may be left
  // off; 2 are too few and 5 too many. The operator can't be a bare index, yet the index is
  // accepted as the key of a map: `2` fails and {2: nil} decodes. The query body under `right`
  // does take an index as its tag, with 0 and 1 as the valid ones.
  Case set_ops[] = {
      {"[{operator: \"Union\", all: false, right: " + body + "}]", "ok"},
      {"[[\"Union\", false, " + body + "]]", "ok"},
      {"[[\"Union\", false]]", "invalid length 2, expected struct SetOperation with 4 elements"},
      {"[[\"Union\", false, " + body + ", " + std::string(test::kS) + ", 1]]",
       "invalid length 5, expected 4 elements in sequence"},
      {"[{operator: \"Union\", all: 1, right: " + body + "}]",
       "invalid type: integer `1`, expected a boolean"},
      {"[{operator: \"union\", all: false, right: " + body + "}]",
       "unknown variant `union`, expected one of `Union`, `Intersect`, `Except`"},
      // A bare integer is refused as a plain name here as everywhere.
      {"[{operator: 2, all: false, right: " + body + "}]",
       "invalid type: integer `2`, expected string or map"},
      {"[{operator: {2: nil}, all: false, right: " + body + "}]", "ok"},
      {with_spans("[{operator: \"Union\", all: false, span: S}]"), "missing field `right`"},
      {"[{right: " + body + "}]", "missing field `operator`"},
      {"[\"x\"]", "invalid type: string \"x\", expected struct SetOperation"},
      {"[]", "ok"},
      {"[{operator: \"Union\", all: false, right: {variant: \"Values\", rows: []}}]", "ok"},
      {"[{operator: \"Union\", all: false, right: {variant: 2}}]",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
  };
  for (const Case& c : set_ops) {
    // The list type is decoded, not a single record, so the rows also cover the empty list and an
    // element that isn't a record at all.
    EXPECT_EQ(decode_message<std::vector<SetOperation>>(c.input), c.expected) << c.input;
  }
  const auto ops = decode_ok<std::vector<SetOperation>>(
      "[{operator: \"Except\", all: true, right: " + body + "}]");
  // ops[0] is read next, so a wrong size has to end the test here.
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].op, SetOperator::Except);
  // The input has no span, and the field must then hold the default value rather than something
  // left undefined.
  EXPECT_EQ(ops[0].span, Span{});

  // In contrast to set operations, a sort key must have its span: the map without it fails, and so
  // does the array with 3 of the 4 elements. `asc` and `nulls_first` may be nil or absent in a
  // map. In the last row the first key is valid and the second isn't, and the whole list fails
  // with the second one's message.
  Case order[] = {
      {with_spans("[{expr: " + kCol + ", span: S}]"), "ok"},
      {with_spans("[{expr: " + kCol + ", asc: nil, nulls_first: nil, span: S}]"), "ok"},
      {with_spans("[[" + kCol + ", nil, nil, S]]"), "ok"},
      {"[[" + kCol + ", true, false]]",
       "invalid length 3, expected struct OrderByExpr with 4 elements"},
      {with_spans("[{expr: " + kCol + ", asc: \"desc\", span: S}]"),
       "invalid type: string \"desc\", expected a boolean"},
      {with_spans("[{span: S}]"), "missing field `expr`"},
      {"[{expr: " + kCol + "}]", "missing field `span`"},
      {"[\"x\"]", "invalid type: string \"x\", expected struct OrderByExpr"},
      {with_spans("[{expr: " + kCol + ", span: S}, {expr: 5, span: S}]"),
       "invalid type: integer `5`, expected struct Expr"},
  };
  for (const Case& c : order) {
    EXPECT_EQ(decode_message<std::vector<OrderByExpr>>(c.input), c.expected) << c.input;
  }
}

}  // namespace expr_decode_test
}  // namespace morvel::sql::ast

namespace morvel::sql::ast {
namespace expr_decode_test {

// The deepest expression the pre-scan lets through decodes, and its release does not recurse
// without bound either.
TEST(ExprDecode, deepest_nesting_the_scan_allows_decodes) {
  // Gives builder text for `depth` Not operators around one column. Each operator adds two maps,
  // the expression record and its kind, so nesting grows by two per step. The second loop closes
  // both maps and adds the span in between, which means the bytes after the inner level aren't
  // empty.
  auto text = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "{kind: {variant: \"UnaryOp\", op: \"Not\", operand: ";
    s += "{kind: {variant: \"ColumnRef\", column: \"a\"}, span: [[1, 1], [1, 2]]}";
    for (int i = 0; i < depth; ++i) s += "}, span: [[1, 1], [1, 2]]}";
    return s;
  };
  // Each level is the same bytes before and after the level inside it, so a message of any
  // depth is put together from those two pieces: building every probe's text (the builder's
  // cost grows with the square of the depth) was nearly all of this test's time.
  const Bytes leaf = test::mp(text(0));
  const Bytes one = test::mp(text(1));
  // Looks for the innermost expression inside the message one level deep. What stands before it
  // becomes `head` and what follows becomes `tail`. This works at any depth because MessagePack
  // maps and arrays store a count of entries, not a length in bytes, so the outer bytes don't
  // change with what they enclose.
  const auto inner = std::search(one.begin(), one.end(), leaf.begin(), leaf.end());
  // If the leaf weren't found, `tail` would start beyond the end of `one`.
  ASSERT_NE(inner, one.end());
  const Bytes head(one.begin(), inner);
  const Bytes tail(inner + static_cast<std::ptrdiff_t>(leaf.size()), one.end());
  // For depth 3 the result is three heads, the leaf and three tails. The size is known beforehand,
  // so the buffer is reserved once and the copies don't cause it to grow.
  auto nested = [&](int depth) {
    Bytes out;
    out.reserve(leaf.size() + static_cast<size_t>(depth) * (head.size() + tail.size()));
    for (int i = 0; i < depth; ++i) out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), leaf.begin(), leaf.end());
    for (int i = 0; i < depth; ++i) out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // Compares the assembled bytes with the builder's own at a depth where the builder is cheap. The
  // results below mean something only if the two agree.
  ASSERT_EQ(nested(3), test::mp(text(3)));
  // Largest depth the pre-scan passes, by bisection.
  int depth = 0;
  int refused = kMaxNesting / 2 + 8;  // just past the bound, within the builder's stack
  // prescan_reply returns a value when it refuses the message, so has_value() here means "too
  // deep". The bisection needs this upper end to be refused before it starts.
  ASSERT_TRUE(prescan_reply(nested(refused)).has_value());
  // Throughout the loop `depth` is the passing end and `refused` the failing one, and the gap
  // shrinks until they are neighbours. The starting depth 0 isn't probed, but the decode after the
  // loop confirms whichever depth is found.
  while (refused - depth > 1) {
    // Lies strictly between the two ends while they are more than 1 apart, so each turn makes
    // progress. With 0 and 9 it is 4; if that passes, the next probe is 4 + 5 / 2 = 6. The
    // statement below assigns it to whichever end the probe's answer selects.
    const int mid = depth + (refused - depth) / 2;
    (prescan_reply(nested(mid)).has_value() ? refused : depth) = mid;
  }
  // The limit must leave room for trees at least twice as high as kParserTreeHeight, so lowering
  // kMaxNesting too far fails here.
  EXPECT_GE(depth, static_cast<int>(2 * kParserTreeHeight));
  // Kept outside the call because the tree is walked below. It is destroyed at the end of the
  // test, which is where releasing a tree of this depth gets exercised.
  Expr e;
  EXPECT_EQ(test::decode_bytes_message<Expr>(nested(depth), &e), "ok");
  // One level more must give the nesting message, so the scan's limit is what stops the decode and
  // not some other failure.
  EXPECT_EQ(test::decode_bytes_message<Expr>(nested(depth + 1)),
            "MessagePack nesting exceeds " + std::to_string(kMaxNesting) + " levels");
  // Follows the operands with a loop and a borrowed pointer into `e`, so the walk itself uses no
  // stack per level. get_if returns null at the column reference, which ends it.
  const Expr* at = &e;
  int levels = 0;
  while (const auto* u = std::get_if<ExprKind::UnaryOp>(&at->kind.value)) {
    at = u->operand.get();
    ++levels;
  }
  // An "ok" alone wouldn't show that the whole tree was built; the count proves that no operator
  // was dropped on the way.
  EXPECT_EQ(levels, depth);
}

}  // namespace expr_decode_test
}  // namespace morvel::sql::ast
