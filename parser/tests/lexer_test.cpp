// The lexer: kinds, texts and positions of tokens.

#include "parser/lexer.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <vector>

namespace morvel::parser::test {
namespace {

// "kind:text@line:col-line:col" for every token up to and including tkEof.
std::string lexed(std::string_view text, bool positions = false) {
  // The arena is made before the lexer that is given it, so it is destroyed after it. Each token's
  // text is copied into out before either of them goes.
  Arena arena;
  Lexer lx = initLexer(text, arena);
  std::string out;
  for (;;) {
    Token t = nextToken(lx);
    if (!out.empty()) out += " ";
    // substr(2) cuts the leading "tk" of a kind's name. It throws std::out_of_range on an empty
    // name, such as tokenKindName gives for 160, so tkMalformed is spelled by hand instead of
    // being looked up.
    out += (t.kind == tkMalformed ? std::string("Malformed")
                                  : std::string(tokenKindName(t.kind).substr(2))) +
           ":" + std::string(t.text);
    if (positions)
      out += "@" + std::to_string(t.span.startLine) + ":" + std::to_string(t.span.startCol) + "-" +
             std::to_string(t.span.endLine) + ":" + std::to_string(t.span.endCol);
    if (t.kind == tkEof) return out;
  }
}

TEST(Lexer, token_table) {
  struct Case {
    const char* input;
    const char* tokens;
  } cases[] = {
      {"SELECT select SeLeCt", "Select:SELECT Select:select Select:SeLeCt Eof:"},
      {"\"select\" 'it''s'", "Ident:select String:it's Eof:"},
      {"'abc", "Malformed:'abc Eof:"},
      {"\"a\"\"b", "Malformed:\"a\"\"b Eof:"},
      {"\"\"", "Ident: Eof:"},
      {"a<>b a!=b a<=>b",
       "Ident:a Neq:<> Ident:b Ident:a Neq:!= Ident:b Ident:a Le:<= Gt:> Ident:b Eof:"},
      {"x->>'k' x#>'{a}' x#>>'p' x->y",
       "Ident:x ArrowText:->> String:k Ident:x PathArrow:#> String:{a} Ident:x PathArrowText:#>> "
       "String:p Ident:x Arrow:-> Ident:y Eof:"},
      {"3.14 3.x 1. .5", "Float:3.14 Integer:3 Dot:. Ident:x Integer:1 Dot:. Dot:. Integer:5 Eof:"},
      {"1e5 2.5E-3 7e+2 1e 1ex",
       "Float:1e5 Float:2.5E-3 Float:7e+2 Malformed:1e Malformed:1ex Eof:"},
      {"0x42F 1_000 7days 1.5e3x 12",
       "Malformed:0x42F Malformed:1_000 Malformed:7days "
       "Malformed:1.5e3x Integer:12 Eof:"},
      {"$1 @ # !", "Ident:$ Integer:1 Ident:@ Ident:# Ident:! Eof:"},
      {"a<<b>>c||d|e&f^g~h",
       "Ident:a ShiftLeft:<< Ident:b ShiftRight:>> Ident:c PipePipe:|| Ident:d BitOr:| Ident:e "
       "BitAnd:& Ident:f BitXor:^ Ident:g BitNot:~ Ident:h Eof:"},
      {"== ::", "Eq:= Eq:= Colon:: Colon:: Eof:"},
      {"/* x", "Eof:"},
      {"/*/ 1 */2", "Integer:2 Eof:"},
      {"integer numeric INT", "Int:integer Decimal:numeric Int:INT Eof:"},
      {"caf\xc3\xa9", "Ident:caf Ident:\xc3 Ident:\xa9 Eof:"},
  };
  for (const Case& c : cases) EXPECT_EQ(lexed(c.input), c.tokens) << c.input;
}

TEST(Lexer, positions_count_bytes_and_lines) {
  EXPECT_EQ(lexed("a--x\nb", true), "Ident:a@1:1-1:1 Ident:b@2:1-2:1 Eof:@2:2-2:2");
  EXPECT_EQ(lexed("/**/1", true), "Integer:1@1:5-1:5 Eof:@1:6-1:6");
  EXPECT_EQ(
      lexed("SELECT 1,\n  2", true),
      "Select:SELECT@1:1-1:6 Integer:1@1:8-1:8 Comma:,@1:9-1:9 Integer:2@2:3-2:3 Eof:@2:4-2:4");
  EXPECT_EQ(lexed("", true), "Eof:@1:1-1:1");
  EXPECT_EQ(lexed("'a\nb' x", true), "String:a\nb@1:1-2:2 Ident:x@2:4-2:4 Eof:@2:5-2:5");
}

// The short paths of scanToken give what the general scanner gives, token for token (kind,
// bytes and span), over random texts of the bytes where they could part: numbers, points,
// exponents, signs, comments, arrows, glued word bytes, quotes and line feeds.
TEST(Lexer, short_paths_agree_with_the_general_scanner) {
  // Repeated characters are drawn more often: the three minus signs make "--" comments and "->"
  // arrows likely enough to turn up.
  const std::string_view alphabet = "0123456789..eeE+--->  \n/*x_,[]'\"#";
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(77);
  auto scan_all = [](std::string_view text, bool long_way) {
    Arena arena;
    Lexer lx = initLexer(text, arena);
    std::vector<std::tuple<int, size_t, size_t, int32_t, int32_t, int32_t, int32_t>> out;
    for (;;) {
      Token t;
      if (long_way) {
        scanTokenLongWay(lx, t);
      } else {
        scanToken(lx, t);
      }
      // The text is recorded as its offset from the start of the input and its length, not as an
      // address, so that two separate scans can be compared.
      out.emplace_back(t.kind, size_t(t.text.data() - lx.input.data()), t.text.size(),
                       t.span.startLine, t.span.startCol, t.span.endLine, t.span.endCol);
      if (t.kind == tkEof) return out;
    }
  };
  for (int i = 0; i < 40000; ++i) {
    std::string text;
    // Lengths run from 0 to 23, so the empty text is tried too.
    const size_t len = rng() % 24;
    for (size_t j = 0; j < len; ++j) text += alphabet[rng() % alphabet.size()];
    // ASSERT stops at the first text that differs, where EXPECT would go on through the rest of
    // the 40000.
    ASSERT_EQ(scan_all(text, false), scan_all(text, true)) << text;
  }
  const std::string vector_text = "[0.5, -1.25e-05, 3E+2, -7, 12.0625,-0.1, 1e9]";
  EXPECT_EQ(scan_all(vector_text, false), scan_all(vector_text, true));
  // A leading minus is a token of its own, while the minus after an e belongs to the number:
  // "-1.5e-3" gives Minus and Float:1.5e-3.
  EXPECT_EQ(lexed("[-1.5e-3, 2.0625,-7]"),
            "LBracket:[ Minus:- Float:1.5e-3 Comma:, Float:2.0625 Comma:, Minus:- Integer:7 "
            "RBracket:] Eof:");
}

TEST(Lexer, keyword_table_is_complete) {
  // The lookup ignores case and needs the whole word: "references" is found, but "transactions"
  // stays an identifier although it begins with a keyword.
  EXPECT_EQ(keywordKind("TRANSACTION"), tkTransaction);
  EXPECT_EQ(keywordKind("references"), tkReferences);
  EXPECT_EQ(keywordKind("l2"), tkL2);
  EXPECT_EQ(keywordKind("merge"), tkIdent);
  EXPECT_EQ(keywordKind("transactions"), tkIdent);
  // tkEof is number 159, the last with a name. The next number must give an empty name.
  EXPECT_EQ(tokenKindName(159), "tkEof");
  EXPECT_EQ(tokenKindName(160), "");
}

}  // namespace
}  // namespace morvel::parser::test
