// The wire conventions every decoder shares, checked on spans, locations and small records:
// map and array forms, key forms, duplicates, missing fields, trailing elements, scalars, and
// the texts of found values.
#include "gtest/gtest.h"
#include "sql/tests/ast/test_util.h"

namespace morvel::sql::ast {
namespace wire_conventions_test {

using test::decode_message;
using test::decode_ok;

// One row of a table: a value in the builder's text and the whole result expected for it, either
// "ok" or the exact message. The messages are compared in full, so a changed word in a decoder's
// wording fails the row.
struct Case {
  const char* input;
  const char* expected;
};

TEST(WireConventions, span_and_location_from_buffered_values) {
  // A record may be a map or an array. Unknown keys are skipped with their whole value, so "Start"
  // is passed over and `start` is then missing. With several fields absent, the first declared one
  // is named: {} reports `start`, not `end`. A repeated key fails even when both values are equal.
  // Number keys give the field's position, but just as plain, u8 or u64 integers; the same 0 as
  // u16 or i8 is refused. Arrays have two length messages, one for too few elements and one for
  // too many.
  Case cases[] = {
      {"{end: [3, 4], start: [1, 2]}", "ok"},
      {"[[1, 2], [3, 4]]", "ok"},
      {"{start: [1, 2], end: [3, 4], note: {deep: [1, 2, x\"c0\"]}}", "ok"},
      {"{start: [1, 2]}", "missing field `end`"},
      {"{}", "missing field `start`"},
      {"{start: [1, 2], start: [1, 2], end: [3, 4]}", "duplicate field `start`"},
      {"[[1, 2], [3, 4], 5]", "invalid length 3, expected 2 elements in sequence"},
      {"[[1, 2]]", "invalid length 1, expected struct Span with 2 elements"},
      {"{0: [1, 2], 1: [3, 4]}", "ok"},
      {"{u8:0: [1, 2], u64:1: [3, 4]}", "ok"},
      {"{u16:0: [1, 2], 1: [3, 4]}", "invalid type: integer `0`, expected field identifier"},
      {"{i8:0: [1, 2]}", "invalid type: integer `0`, expected field identifier"},
      {"{true: 1}", "invalid type: boolean `true`, expected field identifier"},
      {"{bin\"start\": [1, 2], bin\"end\": [3, 4]}", "ok"},
      {"{\"Start\": [1, 2]}", "missing field `start`"},
      {"\"span\"", "invalid type: string \"span\", expected struct Span"},
      {"nil", "invalid type: unit value, expected struct Span"},
      {"[[i8:5, 1], [1, 1]]", "ok"},
      {"[[i8:-1, 1], [1, 1]]", "invalid value: integer `-1`, expected u64"},
      {"[[f64:1.5, 1], [1, 1]]", "invalid type: floating point `1.5`, expected u64"},
      {"[[\"1\", 1], [1, 1]]", "invalid type: string \"1\", expected u64"},
      {"[[1], [1, 1]]", "invalid length 1, expected struct Location with 2 elements"},
      {"[[1, 2, 3], [1, 1]]", "invalid length 3, expected 2 elements in sequence"},
      {"[{line: 1}, [1, 1]]", "missing field `column`"},
      {"[{column: 1}, [1, 1]]", "missing field `line`"},
      {"[{line: 1, line: 2, column: 1}, [1, 1]]", "duplicate field `line`"},
      {"[ext, [1, 1]]", "invalid type: newtype struct, expected struct Location"},
      {"[bin[3, 9], [1, 1]]", "invalid type: byte array, expected struct Location"},
      // Near misses of the shape the parser writes fall back to the general rules.
      {"{start: {line: 1, column: 2}, end: {line: 3, column: 4}}", "ok"},
      {"{start: {line: u64:1, column: u16:2}, end: {line: u32:3, column: u8:4}}", "ok"},
      {"{start: {line: 1, column: 2, x: 1}, end: {line: 3, column: 4}}", "ok"},
      {"{start: {line: i8:-1, column: 2}, end: {line: 3, column: 4}}",
       "invalid value: integer `-1`, expected u64"},
      {"{start: {line: 1, column: 2}, end: {line: 3}}", "missing field `column`"},
      {"{start: {line: 1, column: 2}, end: {line: 3, line: 3}}", "duplicate field `line`"},
      {"{start: {line: 1, column: 2}, start: {line: 3, column: 4}}", "duplicate field `start`"},
      {"{start: {line: 1, column: \"2\"}, end: {line: 3, column: 4}}",
       "invalid type: string \"2\", expected u64"},
  };
  // The input is printed on failure because all rows share this one line.
  for (const Case& c : cases) EXPECT_EQ(decode_message<Span>(c.input), c.expected) << c.input;

  // Checks the values and not just success: keys come in reverse order at both levels, so fields
  // filled by arrival order would give {4, 3} for `end` instead of {3, 4}. The explicit widths u64
  // and i16 must not change the numbers read.
  const Span s = decode_ok<Span>("{end: {column: 4, line: 3}, start: [u64:1, i16:2]}");
  EXPECT_EQ(s, (Span{{1, 2}, {3, 4}}));
  // The map form with numbers of several sizes: 200 does not fit a one-byte msgpack integer, 70000
  // does not fit 16 bits, and 5 is sent in 64 bits though it is small.
  EXPECT_EQ(decode_ok<Span>("{start: {line: 1, column: 200}, end: {line: 70000, column: u64:5}}"),
            (Span{{1, 200}, {70000, 5}}));
}

// A string that is not valid UTF-8 is named a byte array, like real binary data. Whole floats keep
// a fraction, so 3 is shown as `3.0`, and large ones are written out without an exponent. An f32
// is widened to double before printing, which is why 0.1 shows as `0.10000000149011612`. The u64
// row is 2^64 - 1, which would come out as -1 if it passed through a signed integer.
TEST(WireConventions, found_values_are_described_in_the_contract_wording) {
  // Every kind of value given to a boolean shows how messages name what they found.
  Case cases[] = {
      {"nil", "invalid type: unit value, expected a boolean"},
      {"1", "invalid type: integer `1`, expected a boolean"},
      {"i64:-7", "invalid type: integer `-7`, expected a boolean"},
      {"u64:18446744073709551615",
       "invalid type: integer `18446744073709551615`, expected a boolean"},
      {"f64:2.5", "invalid type: floating point `2.5`, expected a boolean"},
      {"f64:3", "invalid type: floating point `3.0`, expected a boolean"},
      {"f64:1e20", "invalid type: floating point `100000000000000000000.0`, expected a boolean"},
      {"f64:-0.000001", "invalid type: floating point `-0.000001`, expected a boolean"},
      {"f32:0.1", "invalid type: floating point `0.10000000149011612`, expected a boolean"},
      {"\"a\\\"b\\\\c\"", "invalid type: string \"a\\\"b\\\\c\", expected a boolean"},
      {"\"tab\\x09\"", "invalid type: string \"tab\\t\", expected a boolean"},
      {"\"\\x01\"", "invalid type: string \"\\u{1}\", expected a boolean"},
      {"\"\\xff\"", "invalid type: byte array, expected a boolean"},
      {"bin\"x\"", "invalid type: byte array, expected a boolean"},
      {"[]", "invalid type: sequence, expected a boolean"},
      {"{}", "invalid type: map, expected a boolean"},
      {"ext", "invalid type: newtype struct, expected a boolean"},
      {"false", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_message<bool>(c.input), c.expected) << c.input;
  // Values without digits are checked on the formatter directly; they take neither the `.0` ending
  // nor backquotes, which belong to the message around the number.
  EXPECT_EQ(float_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(float_text(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(WireConventions, texts_integers_and_lists) {
  using test::with_spans;
  // ContinuousAggregateOption: key text, spans, value text.
  const std::string opt = "{key: %s, key_span: S, value: \"v\", value_span: S, span: S}";
  // Builds one option record with the given key text and returns its decode result. The template
  // is copied on each call, so the placeholder is still there for the next one. The key goes in
  // before the spans are expanded, so a lone S in a key would be expanded too.
  auto option = [&](const char* key) {
    std::string s = opt;
    s.replace(s.find("%s"), 2, key);
    return decode_message<ContinuousAggregateOption>(with_spans(s));
  };
  // An empty string is a valid text, not a missing one.
  EXPECT_EQ(option("\"\""), "ok");
  // Binary data is taken as text when its bytes are valid UTF-8.
  EXPECT_EQ(option("bin\"ok\""), "ok");
  // Bad UTF-8 is an "invalid value" here, since the kind fits and just the content is wrong. For a
  // boolean the same string is an "invalid type". The string form and the binary form must give
  // the same message.
  EXPECT_EQ(option("bin\"\\xff\""), "invalid value: byte array, expected a string");
  EXPECT_EQ(option("\"\\xff\""), "invalid value: byte array, expected a string");
  // A value of another kind is an "invalid type"; numbers are not turned into text, and nil does
  // not stand for an empty one.
  EXPECT_EQ(option("5"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(option("nil"), "invalid type: unit value, expected a string");

  // DataType fields of other widths.
  Case widths[] = {
      {"{variant: \"Decimal\", precision: i64:255, scale: u16:0}", "ok"},
      {"{variant: \"Decimal\", precision: 300, scale: 2}",
       "invalid value: integer `300`, expected u8"},
      {"{variant: \"Decimal\", precision: -1, scale: 2}",
       "invalid value: integer `-1`, expected u8"},
      {"{variant: \"Decimal\", precision: nil, scale: 2}", "invalid type: unit value, expected u8"},
      {"{variant: \"Vector\", dimension: i64:4294967296}",
       "invalid value: integer `4294967296`, expected u32"},
      {"{variant: \"Vector\", dimension: u32:4294967295}", "ok"},
      {"{variant: \"Vector\", dimension: \"3\"}", "invalid type: string \"3\", expected u32"},
      {"{variant: \"Struct\", fields: nil}", "invalid type: unit value, expected a sequence"},
      {"{variant: \"Struct\", fields: {}}", "invalid type: map, expected a sequence"},
  };
  // The number decides, not the width it was sent in: 255 in 64 bits fits u8, while 300 does not.
  // The u32 limit is tested from both sides, with 4294967295 accepted and 4294967296, which is
  // 2^32, refused. Nil is neither zero nor an empty list.
  for (const Case& c : widths) EXPECT_EQ(decode_message<DataType>(c.input), c.expected) << c.input;
}

TEST(WireConventions, plain_name_choices) {
  // A plain name is a string, or a map with exactly one entry whose key is the name or its
  // position and whose value is nil or an empty map. The operator has 19 names, so position 19 is
  // the first one refused. Names are case-sensitive. In an unknown name a bad byte is shown as the
  // replacement character, EF BF BD in UTF-8; that literal is split before "d" because C++ would
  // otherwise read the letter as one more hex digit.
  Case cases[] = {
      {"\"Add\"", "ok"},
      {"{Add: nil}", "ok"},
      {"{Add: {}}", "ok"},
      {"{0: nil}", "ok"},
      {"{bin\"Add\": nil}", "ok"},
      {"{Add: 1}", "invalid type: integer `1`, expected unit"},
      {"{Add: []}", "invalid type: sequence, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"{Add: nil, Sub: nil}", "invalid value: map, expected map with a single key"},
      {"{19: nil}", "invalid value: integer `19`, expected variant index 0 <= i < 19"},
      {"{u16:1: nil}", "invalid type: integer `1`, expected variant identifier"},
      {"{true: nil}", "invalid type: boolean `true`, expected variant identifier"},
      // A bare integer is no plain name, whatever its value.
      {"2", "invalid type: integer `2`, expected string or map"},
      {"7", "invalid type: integer `7`, expected string or map"},
      {"bin\"Add\"", "invalid type: byte array, expected string or map"},
      {"\"\\xff\"", "invalid type: byte array, expected string or map"},
      {"nil", "invalid type: unit value, expected string or map"},
      {"[\"Add\"]", "invalid type: sequence, expected string or map"},
      {"\"add\"",
       "unknown variant `add`, expected one of `Add`, `Sub`, `Mul`, `Div`, `Mod`, `Eq`, `Neq`, "
       "`Lt`, `Gt`, `LtEq`, `GtEq`, `And`, `Or`, `StringConcat`, `BitAnd`, `BitOr`, `BitXor`, "
       "`ShiftLeft`, `ShiftRight`"},
      {"{bin\"A\\xffd\": nil}",
       "unknown variant `A\xEF\xBF\xBD"
       "d`, expected one of `Add`, `Sub`, `Mul`, `Div`, `Mod`, `Eq`, `Neq`, "
       "`Lt`, `Gt`, `LtEq`, `GtEq`, `And`, `Or`, `StringConcat`, `BitAnd`, `BitOr`, `BitXor`, "
       "`ShiftLeft`, `ShiftRight`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_message<BinaryOperator>(c.input), c.expected) << c.input;
  }
  // The last position gives the last operator, so the order of the names must match the order of
  // the enumerators.
  EXPECT_EQ(decode_ok<BinaryOperator>("{18: nil}"), BinaryOperator::ShiftRight);
  EXPECT_EQ(decode_ok<BinaryOperator>("\"StringConcat\""), BinaryOperator::StringConcat);
  // With two names the message joins them by "or"; the "one of" list appears for three names and
  // more.
  EXPECT_EQ(decode_message<Quantifier>("\"Some\""),
            "unknown variant `Some`, expected `Any` or `All`");
  // Position 0 counts as a choice just when it is the key of a map, so the bare number is refused
  // for this type as well.
  EXPECT_EQ(decode_message<UnaryOperator>("0"),
            "invalid type: integer `0`, expected string or map");
  EXPECT_EQ(decode_ok<TruthValue>("\"Unknown\""), TruthValue::Unknown);
  EXPECT_EQ(decode_message<TruthValue>("\"unknown\""),
            "unknown variant `unknown`, expected one of `True`, `False`, `Unknown`");
  EXPECT_EQ(decode_message<LikeKind>("\"ilike\""),
            "unknown variant `ilike`, expected one of `Like`, `ILike`, `Glob`, `SimilarTo`");
  // Each table brings its own limit into the message: the first refused position equals the number
  // of names, 3 here and 2 for the next type.
  EXPECT_EQ(decode_message<SetOperator>("{3: nil}"),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(decode_message<ExplainFormat>("{2: nil}"),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(decode_message<VectorMetric>("{3: nil}"),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

// Variant names are looked up through an index built from them: every name gives its position,
// and a name that is none of them, alike in length and first and last byte or not, gives the
// unknown-variant message with all the names.
template <class D>
void check_names(const D& d) {
  // The descriptor's own list drives the test, so a newly added name is covered without a change
  // here.
  for (uint32_t i = 0; i < d.names.size(); ++i) {
    const std::string name(d.names[i]);
    auto r = match_variant_name(name, d);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(*r, i) << name;
    std::string alike = name;
    // Changes the second byte and keeps the length and both end bytes: "Add" becomes "Azd". A
    // second byte that is already z becomes y, so the result differs from the name. Names of one
    // or two bytes stay unchanged, because there the second byte would be the last one.
    if (alike.size() > 2) alike[1] = alike[1] == 'z' ? 'y' : 'z';
    // Repeats the last byte, so "Add" becomes "Addd": both ends agree and the length alone differs
    // at the end. The call to back() needs a name that is not empty.
    std::string longer = name + name.back();
    for (const std::string& wrong : {alike, longer, std::string(name.size(), '?')}) {
      // Reached when a short name was left unchanged above; it is a real name and must not be
      // expected to miss.
      if (wrong == name) continue;
      auto miss = match_variant_name(wrong, d);
      // A failed ASSERT leaves this helper only, so the caller still goes on to the next table.
      ASSERT_FALSE(miss) << wrong;
      EXPECT_EQ(miss.error().message,
                unknown_variant(wrong, d.names.data(), d.names.size()).message);
    }
  }
}

TEST(WireConventions, every_variant_name_is_found_at_its_position) {
  check_names(PlainChoice<BinaryOperator>::desc);
  check_names(PlainChoice<IsolationLevel>::desc);
  check_names(PlainChoice<JoinType>::desc);
  check_names(PlainChoice<IndexMethod>::desc);
  // These types carry data in their variants and have their descriptor picked by overload. The
  // null pointer passes just the type; there is no object behind it.
  check_names(choice_desc(DescTag{}, static_cast<const ExprKind*>(nullptr)));
  check_names(choice_desc(DescTag{}, static_cast<const DataType*>(nullptr)));
  check_names(choice_desc(DescTag{}, static_cast<const StatementKind*>(nullptr)));
  check_names(choice_desc(DescTag{}, static_cast<const FromItem*>(nullptr)));
  check_names(choice_desc(DescTag{}, static_cast<const AlterTableAction*>(nullptr)));
  // An empty name has no first or last byte to look up by and must still end as an ordinary miss.
  EXPECT_FALSE(match_variant_name("", PlainChoice<JoinType>::desc));
}

}  // namespace wire_conventions_test
}  // namespace morvel::sql::ast
