// PromQL through morvel_parse_promql: node maps with spans and offsets, durations, precedence,
// lexical and syntax errors, and the input and tree bounds.

#include <gtest/gtest.h>

#include <string>

#include "parser/morvel_sql_parser.h"
#include "parser/tests/msgpack_text.h"

namespace morvel::parser::test {
namespace {

// The reply as text (spans dropped unless asked), or the error text.
std::string promql(const std::string& text, bool withSpans = false) {
  ParserResult r = morvel_parse_promql(text.data(), static_cast<int32_t>(text.size()));
  std::string out = r.is_error ? std::string(r.error_msg, r.error_len)
                               : msgpackToText(std::string_view(reinterpret_cast<char*>(r.data),
                                                                static_cast<size_t>(r.data_len)),
                                               withSpans);
  // Both buffers go back whichever branch ran. This has to come after out is built, because the
  // branches read directly from them while out keeps its own copy.
  morvel_free_buffer(r.data);
  morvel_free_buffer(r.error_msg);
  return out;
}

// One row of a table-driven test. std::string rather than const char* lets a row hold text put
// together by the err and at helpers below. The durations test stores only the duration in text,
// and only its milliseconds or the error in expected.
struct PromqlCase {
  std::string text;
  std::string expected;
};

TEST(PromQl, spans_and_offsets) {
  // Ends are exclusive: up covers bytes 0 and 1, so it ends at column 3, offset 2.
  EXPECT_EQ(
      promql("up", true),
      "{kind: {variant: \"VectorSelector\", metric: \"up\", matchers: [], offset: nil}, span: "
      "{start: {line: 1, column: 1, offset: 0}, end: {line: 1, column: 3, offset: 2}}}");
  // The matcher's span runs from the label name to the closing quote and leaves the braces out:
  // job="api" is 9 bytes from offset 3, so it ends at 12. The selector's own span takes in the
  // closing brace and ends at 13.
  EXPECT_EQ(promql("up{job=\"api\"}", true),
            "{kind: {variant: \"VectorSelector\", metric: \"up\", matchers: [{name: \"job\", op: "
            "\"Equal\", value: \"api\", span: {start: {line: 1, column: 4, offset: 3}, end: "
            "{line: 1, column: 13, offset: 12}}}], offset: nil}, span: {start: {line: 1, column: "
            "1, offset: 0}, end: {line: 1, column: 14, offset: 13}}}");
  // Lines count line feeds (inside strings too); the offset counts bytes from the start.
  EXPECT_EQ(promql("foo +\n  'a\nb'", true),
            "{kind: {variant: \"BinaryOp\", left: {kind: {variant: \"VectorSelector\", metric: "
            "\"foo\", matchers: [], offset: nil}, span: {start: {line: 1, column: 1, offset: 0}, "
            "end: {line: 1, column: 4, offset: 3}}}, op: \"Add\", right: {kind: {variant: "
            "\"StringLiteral\", value: \"a\nb\"}, span: {start: {line: 2, column: 3, offset: 8}, "
            "end: {line: 3, column: 3, offset: 13}}}}, span: {start: {line: 1, column: 1, offset: "
            "0}, end: {line: 3, column: 3, offset: 13}}}");
  // An offset's span reaches up to the next token.
  EXPECT_NE(promql("x offset 5m  + 1", true)
                .find("offset: {raw: \"5m\", milliseconds: 300000}}, span: {start: {line: 1, "
                      "column: 1, offset: 0}, end: {line: 1, column: 14, offset: 13}}}"),
            std::string::npos);
}

TEST(PromQl, node_records) {
  // Several rows set near forms apart. sum(x) has grouping nil, while sum by () (x) has an empty
  // list. topk(5, 1.50) is a FunctionCall, not an Aggregate, and its numbers keep their source
  // spelling. A backtick string keeps its backslash, while 'it\'s' drops it. An offset after a
  // range belongs to the MatrixSelector and leaves the inner selector's offset nil. The keyword by
  // also serves as a label name and as a metric name.
  PromqlCase cases[] = {
      {"rate(requests_total[5m])",
       "{kind: {variant: \"FunctionCall\", name: \"rate\", args: [{kind: {variant: "
       "\"MatrixSelector\", selector: {kind: {variant: \"VectorSelector\", metric: "
       "\"requests_total\", matchers: [], offset: nil}}, range: {raw: \"5m\", milliseconds: "
       "300000}, offset: nil}}]}}"},
      {"x offset -1h",
       "{kind: {variant: \"VectorSelector\", metric: \"x\", matchers: [], offset: "
       "{raw: \"-1h\", milliseconds: -3600000}}}"},
      {"x[5s5ms] offset +1h30m",
       "{kind: {variant: \"MatrixSelector\", selector: {kind: {variant: \"VectorSelector\", "
       "metric: \"x\", matchers: [], offset: nil}}, range: {raw: \"5s5ms\", milliseconds: 5005}, "
       "offset: {raw: \"+1h30m\", milliseconds: 5400000}}}"},
      {"{a=~`x\\n`, by!~'y', \"q\"!=\"z\",}",
       "{kind: {variant: \"VectorSelector\", metric: nil, matchers: [{name: \"a\", op: "
       "\"Regex\", value: \"x\\\\n\"}, {name: \"by\", op: \"NotRegex\", value: \"y\"}, {name: "
       "\"q\", op: \"NotEqual\", value: \"z\"}], offset: nil}}"},
      {"foo{}",
       "{kind: {variant: \"VectorSelector\", metric: \"foo\", matchers: [], offset: nil}}"},
      {"sum(x)",
       "{kind: {variant: \"Aggregate\", op: \"sum\", expr: {kind: {variant: "
       "\"VectorSelector\", metric: \"x\", matchers: [], offset: nil}}, grouping: nil, "
       "without: false}}"},
      {"sum by () (x)",
       "{kind: {variant: \"Aggregate\", op: \"sum\", expr: {kind: {variant: "
       "\"VectorSelector\", metric: \"x\", matchers: [], offset: nil}}, "
       "grouping: [], without: false}}"},
      {"count(x) without (a, b,)",
       "{kind: {variant: \"Aggregate\", op: \"count\", expr: {kind: {variant: \"VectorSelector\", "
       "metric: \"x\", matchers: [], offset: nil}}, grouping: [\"a\", \"b\"], without: true}}"},
      {"topk(5, 1.50)",
       "{kind: {variant: \"FunctionCall\", name: \"topk\", args: [{kind: "
       "{variant: \"NumberLiteral\", value: \"5\"}}, {kind: {variant: "
       "\"NumberLiteral\", value: \"1.50\"}}]}}"},
      {"(1e3)",
       "{kind: {variant: \"Paren\", expr: {kind: {variant: \"NumberLiteral\", value: "
       "\"1e3\"}}}}"},
      {"'it\\'s' + \"a'b\"",
       "{kind: {variant: \"BinaryOp\", left: {kind: {variant: \"StringLiteral\", value: "
       "\"it's\"}}, op: \"Add\", right: {kind: {variant: \"StringLiteral\", value: \"a'b\"}}}}"},
      {"\"\"", "{kind: {variant: \"StringLiteral\", value: \"\"}}"},
      {"by offset 1m",
       "{kind: {variant: \"VectorSelector\", metric: \"by\", matchers: [], "
       "offset: {raw: \"1m\", milliseconds: 60000}}}"},
  };
  for (const PromqlCase& c : cases) EXPECT_EQ(promql(c.text), c.expected) << c.text;
  // The two grouping positions give the same node.
  EXPECT_EQ(promql("sum without (instance) (rate(x[1m]))"),
            promql("sum(rate(x[1m])) without (instance)"));
}

// Operators as a compact tree: the op names of the nested BinaryOp/UnaryOp maps in order.
std::string shape(const std::string& text) {
  // The search works on the printed reply, so it would also pick up the op of a label matcher or
  // an aggregate. Callers pass expressions made of plain numbers, which have neither.
  std::string reply = promql(text);
  std::string out;
  // The searched text is five characters long, so a name starts at at + 5 and runs to the next
  // quote. For 1 + 2 * 3 the hits are Add and then Mul, which gives "Add Mul " with its trailing
  // space.
  for (size_t at = reply.find("op: \""); at != std::string::npos;
       at = reply.find("op: \"", at + 1)) {
    size_t start = at + 5;
    out += reply.substr(start, reply.find('"', start) - start) + " ";
  }
  return out;
}

TEST(PromQl, precedence_and_associativity) {
  // Operators in the order their names appear in the reply (left operand first).
  EXPECT_EQ(shape("1 + 2 * 3"), "Add Mul ");
  EXPECT_EQ(shape("10 - 4 - 3"), "Sub Sub ");
  // The names alone read "Sub Sub " for (10 - 4) - 3 and 10 - (4 - 3) alike, so the grouping is
  // checked by which operand holds the nested BinaryOp. Subtraction groups to the left, meaning 3
  // and not 9.
  EXPECT_NE(promql("10 - 4 - 3").find("left: {kind: {variant: \"BinaryOp\""), std::string::npos);
  // Powers group to the right, as 2 ^ (3 ^ 2). An error reply would also lack a nested left
  // operand, so the next check confirms that the right one is a Pow with 3 on its left.
  EXPECT_EQ(promql("2 ^ 3 ^ 2").find("left: {kind: {variant: \"BinaryOp\""), std::string::npos);
  EXPECT_NE(promql("2 ^ 3 ^ 2")
                .find("right: {kind: {variant: \"BinaryOp\", left: {kind: "
                      "{variant: \"NumberLiteral\", value: \"3\"}}, op: \"Pow\""),
            std::string::npos);
  EXPECT_EQ(shape("-2 ^ 2"), "Minus Pow ");
  EXPECT_EQ(shape("-2 * 3"), "Minus Mul ");
  EXPECT_EQ(shape("- - 1 % 2 / 3"), "Minus Minus Mod Div ");
}

TEST(PromQl, durations) {
  // Wraps the duration as the range of x and cuts out what stands between "milliseconds: ", which
  // is 14 characters, and the closing brace. Without that key the whole reply comes back, which is
  // how the error rows below get their message through the same helper.
  auto ms = [](const std::string& d) {
    std::string reply = promql("x[" + d + "]");
    size_t at = reply.find("milliseconds: ");
    return at == std::string::npos ? reply : reply.substr(at + 14, reply.find('}', at) - at - 14);
  };
  // Parts are converted and added: 1y1w1d is 365 + 7 + 1 = 373 days of 86400000 ms, or
  // 32227200000, which does not fit in 32 bits. Digits may be missing on either side of the point.
  // 0.0001ms passes and gives 0, though a written 0s is refused below.
  PromqlCase cases[] = {{"5m", "300000"},  {"1h30m", "5400000"},      {"1.5h", "5400000"},
                        {"5s5ms", "5005"}, {"1y1w1d", "32227200000"}, {"0.0001ms", "0"},
                        {".5s", "500"},    {"1h5.s", "3605000"}};
  for (const PromqlCase& c : cases) EXPECT_EQ(ms(c.text), c.expected) << c.text;
  auto err = [](const std::string& d, const std::string& message) {
    return "PromQL parse error at line 1, col 3, offset 2 near '" + d + "': " + message;
  };
  // A unit must be smaller than the one before it, so 5ms5s fails on order and 5m5m on the repeat.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
  PromqlCase errors[] = {
      {"5ms5s", err("5ms5s", "duration units must be unique and descending")},
      {"5m5m", err("5m5m", "duration units must be unique and descending")},
      {"1h5x", err("1h5x", "duration units must be unique and descending")},
      {"0s", err("0s", "duration must be positive and in range")},
      {"9223372036854775808ms",
       err("9223372036854775808ms", "duration must be positive and in range")},
      {"5mfoo", err("5mfoo", "invalid duration")},
      {"1h30", err("1h30", "invalid duration")},
  };
  for (const PromqlCase& c : errors) EXPECT_EQ(ms(c.text), c.expected) << c.text;
  EXPECT_EQ(promql("foo[5m5m]"),
            "PromQL parse error at line 1, col 5, offset 4 near '5m5m': duration units must be "
            "unique and descending");
}

TEST(PromQl, errors) {
  auto at = [](int col, const std::string& near, const std::string& message) {
    return "PromQL parse error at line 1, col " + std::to_string(col) + ", offset " +
           std::to_string(col - 1) + " near '" + near + "': " + message;
  };
  // near shows <eof> at the end of input, and also for an empty string literal: "" "" is refused
  // at column 4, where the second literal starts. Errors inside a string point at its opening
  // quote while near shows the bad part, so "a\q" gives column 1 and \q. In 1ex only 1e is quoted,
  // since the exponent has no digits.
  PromqlCase cases[] = {
      {"", at(1, "<eof>", "no expression found in input")},
      {"   ", at(4, "<eof>", "no expression found in input")},
      {"x y", at(3, "y", "unexpected token after expression")},
      {"\"\" \"\"", at(4, "<eof>", "unexpected token after expression")},
      {"5m", at(1, "5m", "expected expression")},
      {"f(a,)", at(5, ")", "expected expression")},
      {".5.5", at(5, "<eof>", "invalid numeric literal")},
      {"x[-5m]", at(3, "-", "expected duration")},
      {"{}", at(3, "<eof>", "selector without a metric must contain at least one matcher")},
      {"{a=1}", at(4, "1", "expected string literal after matcher operator")},
      {"{a}", at(3, "}", "expected label matcher operator (=, !=, =~, !~)")},
      {"{1=\"a\"}", at(2, "1", "expected label name")},
      {"x{a=\"b\"", at(8, "<eof>", "expected '}' after label matchers")},
      {"sum by (a) (x) by (b)", at(16, "by", "aggregation may contain only one grouping modifier")},
      {"count(5, x)", at(8, ",", "aggregation operator accepts exactly one expression")},
      {"sum x", at(5, "x", "expected '(' after aggregation operator")},
      {"sum by a (x)", at(8, "a", "expected '(' after grouping modifier")},
      {"sum by (1) (x)", at(9, "1", "expected grouping label")},
      {"sum(x", at(6, "<eof>", "expected ')' after aggregation expression")},
      {"f(x", at(4, "<eof>", "expected ')' after function arguments")},
      {"(x", at(3, "<eof>", "expected ')' after expression")},
      {"1[5m]", at(2, "[", "ranges are only allowed for vector selectors")},
      {"x offset 5m [5m]", at(13, "[", "offset must follow a range selector")},
      {"x[5m][5m]", at(6, "[", "ranges are only allowed for vector selectors")},
      {"x offset 1m offset 2m", at(13, "offset", "duplicate offset modifier")},
      {"1 offset 1m", at(3, "offset", "offset is only allowed for vector and range selectors")},
      {"x[5m", at(5, "<eof>", "expected ']' after range duration")},
      {"up{a!b}", at(5, "!", "expected '=' or '~'")},
      {"1e", at(1, "1e", "invalid numeric exponent")},
      {"1e+", at(1, "1e+", "invalid numeric exponent")},
      {"1ex", at(1, "1e", "invalid numeric exponent")},
      {"\"a\\q\"", at(1, "\\q", "unsupported escape sequence")},
      {"'abc", at(1, "'", "unterminated string literal")},
      {"\"a\\", at(1, "\\", "unterminated escape sequence")},
      {"`abc", at(1, "`", "unterminated raw string literal")},
      {"x . 1", at(3, ".", "unexpected character")},
      {"5.", at(2, ".", "unexpected character")},
      {"a # b", at(3, "#", "unexpected character")},
      {"a \x80", at(3, "\x80", "unexpected character")},
  };
  for (const PromqlCase& c : cases) EXPECT_EQ(promql(c.text), c.expected) << c.text;
  // Keywords are lower case only; OFFSET is a name.
  EXPECT_EQ(promql("x OFFSET"), at(3, "OFFSET", "unexpected token after expression"));
  EXPECT_EQ(promql("5M"), at(2, "M", "unexpected token after expression"));
}

TEST(PromQl, nesting_and_tree_bounds) {
  auto parens = [](int n) { return std::string(n, '(') + "1" + std::string(n, ')'); };
  // The innermost 1 takes a level of its own: 63 parentheses plus the literal make 64, which is
  // the limit. With 64 parentheses the literal is level 65, and the error names it at column 65.
  EXPECT_EQ(promql(parens(63)).find("error"), std::string::npos);
  EXPECT_EQ(promql(parens(64)),
            "PromQL parse error at line 1, col 65, offset 64 near '1': expression nesting exceeds "
            "limit 64");
  std::string pow = "1";
  for (int i = 0; i < 64; ++i) pow += "^1";
  EXPECT_NE(promql(pow).find("expression nesting exceeds limit 64"), std::string::npos);
  // Flat chains do not nest the parse but still stack tree levels: bounded with a clear error.
  auto chain = [](int n) {
    std::string s = "1";
    for (int i = 0; i < n; ++i) s += "+1";
    return s;
  };
  // A chain of n additions groups left into n BinaryOp levels plus a leaf, so 998 gives 999 levels
  // and 1000 gives 1001, just past the bound.
  EXPECT_EQ(promql(chain(998)).find("error"), std::string::npos);
  const std::string tooTall = "PromQL expression too deeply nested: syntax tree depth exceeds 1000";
  EXPECT_EQ(promql(chain(1000)), tooTall);
  EXPECT_EQ(promql(chain(500000)), tooTall);
  // Chains inside nested levels add up: caught by the height check after the parse.
  std::string nested = chain(900);
  // substr(1) drops the leading 1, so the bracketed text becomes the first operand of the next
  // chain. Four chains of 900 stack about 3600 levels, though each is under 1000 and the
  // parentheses go only three deep, far below 64.
  for (int i = 0; i < 3; ++i) nested = "(" + nested + ")" + chain(900).substr(1);
  EXPECT_EQ(promql(nested), tooTall);
}

}  // namespace
}  // namespace morvel::parser::test
