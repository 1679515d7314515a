// The placeholder scan and the literal texts, checked against the real SQL parser: whatever a
// parameter holds, the bound statement parses with each parameter as exactly one literal of
// exactly the parameter's value, and floats read back bit for bit.
#include "embedded/sql_api/placeholders.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/float_text.h"
#include "sql/parse/parse_sql.h"
#include "sql/parse/sql_text_scan.h"

namespace morvel::embedded {
namespace placeholders_test {

using sql::ast::Expr;
using sql::ast::ExprKind;
using sql::ast::Literal;
using sql::text_scan::split_at_placeholders;

// The select items of a one-statement SELECT, or a test failure.
std::vector<const Expr*> select_items(const std::string& sql) {
  std::vector<const Expr*> out;
  // A static tree means the returned pointers hold only until the next call that parses one
  // statement, which replaces it. Finish with one result before asking for another.
  static std::vector<sql::ast::Statement> keep;  // the items view into the parsed tree
  auto parsed = sql::parse_sql(sql);
  if (!parsed) {
    ADD_FAILURE() << "does not parse: " << sql;
    return out;
  }
  // A parameter whose text broke out of its quotes with a semicolon could end the statement early,
  // so the count is checked before the tree is read.
  if (parsed->size() != 1) {
    ADD_FAILURE() << parsed->size() << " statements: " << sql;
    return out;
  }
  // The local result ends with this call, so the tree moves to the static vector first and the
  // pointers below are taken from there.
  keep = std::move(*parsed);
  const auto* select = std::get_if<sql::ast::Select>(&keep[0].kind.value);
  if (select == nullptr) {
    ADD_FAILURE() << "not a SELECT: " << sql;
    return out;
  }
  for (const auto& item : select->projection) {
    const auto* e = std::get_if<sql::ast::SelectItem::Expr>(&item.value);
    if (e == nullptr) {
      ADD_FAILURE() << "wildcard item: " << sql;
      // A skipped wildcard leaves the list shorter than the projection, so callers check the size
      // before they index it.
      continue;
    }
    out.push_back(&e->expr);
  }
  return out;
}

// Takes off at most one leading minus and reports it apart from the literal: -5 comes back as the
// literal 5 with negated set, while a doubly negated number gives null. Null also stands for any
// other kind of expression, and negated may already be set by then, so test the pointer first.
const Literal* literal_of(const Expr* e, bool* negated) {
  *negated = false;
  if (const auto* u = std::get_if<ExprKind::UnaryOp>(&e->kind.value)) {
    if (u->op != sql::ast::UnaryOperator::Minus) return nullptr;
    *negated = true;
    e = u->operand.get();
  }
  const auto* lit = std::get_if<ExprKind::Literal>(&e->kind.value);
  return lit == nullptr ? nullptr : &lit->literal;
}

// A count mismatch comes back as text too, so one table of expected strings covers both outcomes:
// one placeholder given two literals reads "<1 placeholders>".
std::string bind_text(std::string_view sql, std::vector<std::string> literals) {
  auto r = splice_placeholder_literals(sql, literals);
  if (!r) return "<" + std::to_string(r.error()) + " placeholders>";
  return *r;
}

TEST(PlaceholderSplice, splices_only_real_placeholders) {
  struct Case {
    const char* sql;
    std::vector<std::string> literals;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT ?", {"1"}, "SELECT 1"},
      {"?", {"1"}, "1"},
      {"SELECT '?', \"?\", ?", {"1"}, "SELECT '?', \"?\", 1"},
      {"SELECT 'a''?' ?", {"1"}, "SELECT 'a''?' 1"},
      {"-- ?\n?", {"1"}, "-- ?\n1"},
      {"/* ? /* ? */ ?", {"1"}, "/* ? /* ? */ 1"},
      {"SELECT ? /* unterminated ?", {"1"}, "SELECT 1 /* unterminated ?"},
      {"SELECT 'unterminated ?", {}, "SELECT 'unterminated ?"},
      {"SELECT ?-?", {"-1", "-2"}, "SELECT -1- -2"},
      {"SELECT --?\n?", {"-1"}, "SELECT --?\n-1"},
      {"SELECT ??", {"'a'", "'b'"}, "SELECT 'a' 'b'"},
      {"SELECT ???", {"'a'", "1", "'b'"}, "SELECT 'a'1'b'"},
      // Literals never run on into the text or literal beside them.
      {"SELECT ?1", {"7"}, "SELECT 7 1"},
      {"WHERE id = ?0", {"1"}, "WHERE id = 1 0"},
      {"SELECT ??", {"1", "2"}, "SELECT 1 2"},
      {"SELECT id?", {"0"}, "SELECT id 0"},
      {"SELECT ?able", {"NULL"}, "SELECT NULL able"},
      {"SELECT ?e5", {"1"}, "SELECT 1 e5"},
      {"SELECT ?.5", {"1"}, "SELECT 1 .5"},
      {"SELECT 1.?", {"5"}, "SELECT 1. 5"},
      {"SELECT 1e-?", {"5"}, "SELECT 1e- 5"},
      {"SELECT 1-?", {"5"}, "SELECT 1-5"},
      {"SELECT ?x", {"'a'"}, "SELECT 'a'x"},
      {"SELECT (?)", {"-1"}, "SELECT (-1)"},
      {"SELECT ?", {"1", "2"}, "<1 placeholders>"},
  };
  for (const Case& c : cases) EXPECT_EQ(bind_text(c.sql, c.literals), c.expected) << c.sql;
  // There is one piece more than there are placeholders, empty ones counted: three marks here make
  // four pieces. The tests below subtract one to get the number of literals they need.
  EXPECT_EQ(split_at_placeholders("a?b??").size(), 4u);
}

// The tokens of `t` as the parser's lexer cuts it: blanks and comments between tokens, quoted
// runs, words, numbers (a glued word byte makes one malformed token), the operators of two and
// three bytes, and every other byte alone.
std::vector<std::string_view> lex(std::string_view t) {
  using namespace sql::text_scan;
  // The first match wins, so a longer operator must stand before its own prefix: with "->" ahead
  // of "->>", the latter would be cut into "->" and ">".
  static const std::string_view kOps[] = {
      "->>", "#>>", "->", "#>", "<<", "<=", "<>", ">>", ">=", "||", "!="};
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < t.size()) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (is_blank(c)) {
      ++i;
      continue;
    }
    // Zero means that no comment starts here. This has to come before the operators and single
    // bytes, or "--" would pass as two minus tokens and a hyphen joined to a negative literal
    // would go unnoticed.
    if (const size_t end = comment_end(t, i)) {
      i = end;
      continue;
    }
    size_t e = i + 1;
    if (c == '\'' || c == '"') {
      e = quoted_end(t, i);
    } else if (is_word_start(c)) {
      e = word_end(t, i);
    } else if (is_digit(c)) {
      e = number_end(t, i);
      // Makes a lost blank visible: 7 spliced against x without one gives the single token "7x",
      // where the expected list has "7" and "x".
      if (e < t.size() && is_word_byte(static_cast<unsigned char>(t[e]))) e = word_end(t, e);
    } else {
      for (std::string_view op : kOps) {
        if (t.substr(i).starts_with(op)) {
          e = i + op.size();
          break;
        }
      }
    }
    // The tokens are views into the argument, so the text passed in must outlive the list.
    out.push_back(t.substr(i, e - i));
    i = e;
  }
  return out;
}

// Whatever text surrounds a placeholder, the bound text holds the template's own tokens with
// each placeholder's token replaced by exactly its literal's tokens: a parameter never joins
// a neighbour, never opens a comment or a string, and never changes what the rest says.
TEST(PlaceholderSplice, literals_keep_every_token_of_the_template) {
  std::mt19937_64 rng(74);
  // The placeholder stands three times so that it is drawn more often than any other piece. Lone
  // quotes and comment openers are there to swallow marks that follow them, which then must not
  // count as placeholders.
  static const char* const kPieces[] = {
      "?",  "?", "?", "1",  "7",  "x",  "e",  "E",  ".",   "+",  "-",    "'",  "''",
      "\"", "/", "*", " ",  "_",  "é",  "$",  "(",  ")",   ",",  ">",    "<",  "=",
      "|",  "#", ":", "\n", "--", "/*", "*/", "\\", "0.5", "1e", "NULL", "AS", "\t"};
  // Several of these are more than one token, as "-5" is a minus and a number, so a placeholder
  // may stand for a run of tokens in the expected list.
  std::vector<std::string> pool = {"0",
                                   "7",
                                   "-5",
                                   "1.5",
                                   "-0.25",
                                   "1000000000000000000000.0",
                                   "-9223372036854775808",
                                   "TRUE",
                                   "FALSE",
                                   "NULL",
                                   "DECIMAL '1.50'",
                                   "[1.0, -2.5]",
                                   quote_sql_text(""),
                                   quote_sql_text("it's -- /* ? \\"),
                                   quote_sql_text("\"x\" 日本 😀 ''")};
  std::uniform_int_distribution<size_t> len(0, 10);
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
  for (int round = 0; round < 20000; ++round) {
    std::string tpl;
    for (size_t i = len(rng); i > 0; --i) tpl += kPieces[piece(rng)];
    const size_t n = split_at_placeholders(tpl).size() - 1;
    std::vector<std::string> literals;
    for (size_t k = 0; k < n; ++k) literals.push_back(pool[pick(rng)]);
    auto bound = splice_placeholder_literals(tpl, literals);
    ASSERT_TRUE(bound);
    std::vector<std::string_view> expected;
    size_t k = 0;
    for (std::string_view tok : lex(tpl)) {
      if (tok != "?") {
        expected.push_back(tok);
        continue;
      }
      // Guards the index into the literals when the lexer sees more placeholders than the scan
      // did; the check after the loop catches the opposite case.
      ASSERT_LT(k, n) << tpl;
      for (std::string_view lit_tok : lex(literals[k++])) expected.push_back(lit_tok);
    }
    ASSERT_EQ(k, n) << "the lexer and the scan disagree on the placeholders of " << tpl;
    // Blanks are no tokens, so the ones the splice adds do not matter here. For "1-?" with -5 the
    // expected tokens are 1, -, - and 5; a bound text of "1--5" would lex to 1 alone, the rest
    // being a comment.
    EXPECT_EQ(lex(*bound), expected) << tpl << "\n -> " << *bound;
  }
}

TEST(PlaceholderSplice, float_text_is_positional_and_shortest) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},           {0.1, "0.1"},   {1e21, "1000000000000000000000.0"},
      {1.5e-7, "0.00000015"}, {-0.0, "-0.0"}, {0.0, "0.0"},
      {123.456, "123.456"},   {-2.5, "-2.5"}, {5e-324, nullptr},
  };
  for (const Case& c : cases) {
    if (c.text != nullptr) {
      EXPECT_EQ(format_float_literal(c.v), c.text);
    }
  }
  // The smallest positive double has the single shortest digit 5 at the 324th decimal place, hence
  // 323 zeros before it.
  EXPECT_EQ(format_float_literal(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(format_float_literal(1e300), "1" + std::string(300, '0') + ".0");
  // Against the general layout of the scientific digits, over every magnitude and sign, both
  // ends of the range and numbers of few digits.
  std::mt19937_64 rng(74);
  // Without a precision, to_chars writes the fewest digits that read back to the same double, 24
  // bytes at most, so the buffer is ample. The suffix keeps a whole number recognisable as a
  // float: 2 becomes "2.0".
  auto general = [](double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string out = positional_from_scientific(std::string_view(buf, end - buf));
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  };
  for (int i = 0; i < 200000; ++i) {
    double v = 0;
    switch (i % 4) {
      case 0:
        // Random bits reach every exponent, but also infinities and NaNs, which have no digits to
        // lay out and are drawn again.
        do {
          v = std::bit_cast<double>(rng());
        } while (!std::isfinite(v));
        break;
      case 1:
        // Eighths from -125000 to 125000 are exact in binary and need at most three decimals, such
        // as 0.125.
        v = static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) / 8;
        break;
      case 2:
        do {
          // Up to three digits scaled by powers of two from -1075 to 1024: the top overflows to
          // infinity and is redrawn, the bottom runs through the subnormals down to zero.
          v = std::ldexp(static_cast<double>(rng() % 1000), static_cast<int>(rng() % 2100) - 1075);
        } while (!std::isfinite(v));
        break;
      default:
        // One step inwards from either end of the range: the double just below DBL_MAX, or twice
        // DBL_TRUE_MIN, with a random sign.
        v = std::nextafter(i % 8 == 3 ? DBL_MAX : DBL_TRUE_MIN, 1.0) * (rng() % 2 ? 1 : -1);
    }
    // Prints the bits on failure, from which the value can be rebuilt exactly.
    ASSERT_EQ(format_float_literal(v), general(v)) << std::bit_cast<uint64_t>(v);
  }
}

// Random text from pieces that mean something to a lexer.
std::string random_text(std::mt19937_64& rng) {
  static const char* const kPieces[] = {
      "'", "''", "\"", "\\", "\\'", "--", "/*", "*/", "?", "$$", "$1", "\n", "\r", " ",
      "a", "é",  "日", "😀",  ";",   "-",  "/",  "*",  "%", "E'", "X'", "0",  "::",
  };
  std::uniform_int_distribution<size_t> len(0, 12);
  std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
  std::string s;
  for (size_t i = len(rng); i > 0; --i) s += kPieces[pick(rng)];
  return s;
}

TEST(PlaceholderSplice, string_parameters_never_leave_their_literal) {
  std::mt19937_64 rng(51);
  const char* const kShapes[] = {"SELECT ?",       "SELECT ??",        "SELECT ?'tail'",
                                 "SELECT 'head'?", "SELECT ?, ? -- ?", "SELECT /* ? */ ?\"x\"",
                                 "SELECT ?''?"};
  for (int round = 0; round < 4000; ++round) {
    const char* shape = kShapes[round % std::size(kShapes)];
    // Marks inside the shapes' comments do not count: "SELECT ?, ? -- ?" takes two values.
    const size_t n = split_at_placeholders(shape).size() - 1;
    std::vector<std::string> values, literals;
    for (size_t k = 0; k < n; ++k) {
      values.push_back(random_text(rng));
      literals.push_back(quote_sql_text(values.back()));
    }
    auto bound = splice_placeholder_literals(shape, literals);
    ASSERT_TRUE(bound);
    // Adjacent string literals are no valid select list: the shapes that put a quote beside a
    // placeholder must be refused by the parser, never read as one merged string.
    const std::string_view s(shape);
    // True for all shapes but "SELECT ?" and "SELECT ?, ? -- ?", which alone go on to the strict
    // checks at the end of the loop.
    const bool adjacent_quotes = s.find("??") != s.npos || s.find("?'") != s.npos ||
                                 s.find("'?") != s.npos || s.find("?\"") != s.npos;
    if (adjacent_quotes) {
      auto parsed = sql::parse_sql(*bound);
      if (parsed && parsed->size() == 1) {
        // Parsed: then every item is still its own token (an alias is a separate name).
        const auto* select = std::get_if<sql::ast::Select>(&(*parsed)[0].kind.value);
        ASSERT_NE(select, nullptr) << *bound;
        for (const auto& item : select->projection) {
          const auto* e = std::get_if<sql::ast::SelectItem::Expr>(&item.value);
          ASSERT_NE(e, nullptr) << *bound;
          bool neg = false;
          const Literal* lit = literal_of(&e->expr, &neg);
          ASSERT_NE(lit, nullptr) << *bound;
          // Empty text is accepted for the '' written in the last shape. A merged string matches
          // nothing here: 'head' run together with 'a' would read as head'a, and no random piece
          // contains "head".
          EXPECT_TRUE(lit->text == "tail" || lit->text == "head" || lit->text.empty() ||
                      std::find(values.begin(), values.end(), lit->text) != values.end())
              << *bound;
        }
      }
      continue;
    }
    std::vector<const Expr*> items = select_items(*bound);
    // A value that left its quotes would change the number of items, for instance by commenting
    // out the second one.
    ASSERT_EQ(items.size(), n) << *bound;
    for (size_t k = 0; k < n; ++k) {
      bool neg = false;
      const Literal* lit = literal_of(items[k], &neg);
      ASSERT_NE(lit, nullptr) << *bound;
      EXPECT_FALSE(neg);
      EXPECT_EQ(lit->kind, Literal::Kind::String) << *bound;
      // Compares with the raw value, not its quoted form, so quoting and the parser's unquoting
      // must cancel out exactly.
      EXPECT_EQ(lit->text, values[k]) << *bound;
    }
  }
}

TEST(PlaceholderSplice, numbers_read_back_exactly) {
  std::mt19937_64 rng(7);
  std::vector<double> doubles = {0.1, 1e300, 5e-324, -0.0, 1e21, -1.7976931348623157e308};
  for (int i = 0; i < 500; ++i) {
    // Infinities and NaNs are dropped, not redrawn, so the list may grow by fewer than 500.
    double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) doubles.push_back(d);
  }
  std::vector<std::string> literals;
  for (double d : doubles) literals.push_back(format_float_literal(d));
  const std::vector<std::string> ints = {"-9223372036854775807", "9223372036854775807", "0",
                                         "-9223372036854775808"};
  for (size_t i = 0; i < doubles.size(); ++i) {
    // "1-?" puts each literal right after a hyphen: a negative one must not start a comment.
    auto bound =
        splice_placeholder_literals("SELECT 1-?, ?", std::vector{literals[i], ints[i % 4]});
    ASSERT_TRUE(bound);
    std::vector<const Expr*> items = select_items(*bound);
    ASSERT_EQ(items.size(), 2u) << *bound;
    // The hyphen of the template must remain a subtraction with the whole literal on its right:
    // -2.5 gives 1 minus a negated 2.5.
    const auto* sub = std::get_if<ExprKind::BinaryOp>(&items[0]->kind.value);
    ASSERT_NE(sub, nullptr) << *bound;
    bool neg = false;
    const Literal* lit = literal_of(sub->right.get(), &neg);
    ASSERT_NE(lit, nullptr) << *bound;
    ASSERT_EQ(lit->kind, Literal::Kind::Number);
    double back = std::strtod(lit->text.c_str(), nullptr);
    // The sign is applied after reading, since the parser keeps it outside the literal. For -0.0
    // this turns 0.0 into negative zero.
    if (neg) back = -back;
    // Bits are compared because 0.0 == -0.0 holds for doubles and would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(doubles[i])) << *bound;
    const Literal* int_lit = literal_of(items[1], &neg);
    ASSERT_NE(int_lit, nullptr);
    // Compared as text because the parser hands over the magnitude alone, and 9223372036854775808
    // does not fit a signed 64-bit integer without its minus.
    EXPECT_EQ((neg ? "-" : "") + int_lit->text, ints[i % 4]);
  }
}

}  // namespace placeholders_test
}  // namespace morvel::embedded
