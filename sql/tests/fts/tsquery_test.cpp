#include "sql/fts/tsquery.h"

#include <gtest/gtest.h>

#include <random>

namespace morvel::sql {
namespace {

enum class Syntax { Operators, Plain, Web };

std::string run(Syntax syntax, std::string_view config, std::string_view text) {
  auto q = syntax == Syntax::Operators ? TsQuery::parse(config, text)
           : syntax == Syntax::Plain   ? parse_plain_tsquery(config, text)
                                       : parse_websearch_tsquery(config, text);
  return q ? format_tsquery(*q) : "error: " + q.error();
}

struct Case {
  Syntax syntax;
  std::string config;
  std::string text;
  std::string expected;
};

constexpr Syntax O = Syntax::Operators, P = Syntax::Plain, W = Syntax::Web;

TEST(Tsquery, syntaxes_and_text_form) {
  const Case cases[] = {
      {O, "simple", "Fat & (Rat | Cat:*)", "fat & (rat | cat:*)"},
      {O, "simple", "!(a | b) <-> c", "!(a | b) <-> c"},
      {O, "simple", "a & (b & c)", "a & b & c"},
      {O, "simple", "a <-> (b <-> c)", "a <-> b <-> c"},
      {O, "simple", "(a | b) & c", "(a | b) & c"},
      {O, "simple", "a | b & c", "a | b & c"},
      {O, "simple", "(a & b) <-> c", "(a & b) <-> c"},
      {O, "simple", "!!a", "!!a"},
      {O, "simple", "!(a <-> b)", "!(a <-> b)"},
      {O, "english", "Running <-> Dogs", "runn <-> dog"},
      {O, "simple", "caf\xC3\xA9:* & x", "caf\xC3\xA9:* & x"},
      {O, "simple", "a b", "error: TSQUERY contains an unexpected token"},
      {O, "simple", "a)", "error: TSQUERY contains an unexpected token"},
      {O, "simple", "a &", "error: TSQUERY expects a term"},
      {O, "simple", "& a", "error: TSQUERY expects a term"},
      {O, "simple", "()", "error: TSQUERY expects a term"},
      {O, "simple", "(a", "error: TSQUERY is missing ')'"},
      {O, "simple", "a:", "error: TSQUERY contains unsupported character ':'"},
      {O, "simple", "a < b", "error: TSQUERY contains unsupported character '<'"},
      {O, "simple", "a <- b", "error: TSQUERY contains unsupported character '<'"},
      {O, "simple", "a-b", "error: TSQUERY contains unsupported character '-'"},
      {O, "simple", "'a'", "error: TSQUERY contains unsupported character '''"},
      {O, "simple", "a \xE2\x82\xAC",
       "error: TSQUERY contains unsupported character '\xE2\x82\xAC'"},
      {O, "simple", "   ", "error: TSQUERY is empty"},
      {O, "simple", "", "error: TSQUERY is empty"},
      {O, "French", "a", "error: unsupported text search configuration 'French'"},
      {P, "simple", "The Fat & Rats!", "the & fat & rats"},
      {P, "english", "Running dogs", "runn & dog"},
      {P, "simple", "a a", "a & a"},
      {P, "simple", "!!!", "error: TSQUERY is empty"},
      {P, "klingon", "a", "error: unsupported text search configuration 'klingon'"},
      {W, "simple", "\"sad cat\" or fat -rat", "sad <-> cat | fat & !rat"},
      {W, "simple", "cat OR dog", "cat | dog"},
      {W, "simple", "orange", "orange"},
      {W, "simple", "cat or", "cat"},
      {W, "simple", "or cat", "error: TSQUERY has an empty OR branch"},
      {W, "simple", "cat or or dog", "error: TSQUERY has an empty OR branch"},
      {W, "simple", "cat -", "error: TSQUERY has a dangling '-'"},
      {W, "simple", "cat - dog", "cat & !dog"},
      {W, "simple", "cat \"dog", "error: TSQUERY has an unterminated quote"},
      {W, "simple", "\"\"", "error: TSQUERY phrase is empty"},
      {W, "simple", "cat &", "error: TSQUERY is empty"},
      {W, "simple", "don't stop", "don & t & stop"},
      {W, "simple", "-\"a b\"", "!(a <-> b)"},
      {W, "simple", "a --b", "a & !b"},
      {W, "simple", "a\"b c\"", "a & b & c"},
      {W, "english", "Running \"jumped dogs\"", "runn & jump <-> dog"},
      {W, "simple", "  ", "error: TSQUERY is empty"},
      {W, "klingon", "a", "error: unsupported text search configuration 'klingon'"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.syntax, c.config, c.text), c.expected) << c.text;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Tsquery, bounds) {
  // Nesting: each parenthesis pair costs four levels and each "!" one.
  EXPECT_EQ(run(O, "simple", repeat("(", 15) + "a" + repeat(")", 15)), "a");
  EXPECT_EQ(run(O, "simple", repeat("(", 16) + "a" + repeat(")", 16)),
            "error: TSQUERY exceeds nesting depth 64");
  EXPECT_EQ(run(O, "simple", repeat("!", 61) + "a"), repeat("!", 61) + "a");
  EXPECT_EQ(run(O, "simple", repeat("!", 62) + "a"), "error: TSQUERY exceeds nesting depth 64");
  // A deep opening that never closes stops at the limit, not at the stack's end.
  EXPECT_EQ(run(O, "simple", repeat("(", 1000)), "error: TSQUERY exceeds nesting depth 64");
  const std::string terms1024 = "a" + repeat("|a", 1023);
  EXPECT_TRUE(TsQuery::parse("simple", terms1024));
  EXPECT_EQ(run(O, "simple", terms1024 + "|a"), "error: TSQUERY exceeds 1024 terms");
  EXPECT_EQ(run(P, "simple", repeat("a ", 1024)), "a" + repeat(" & a", 1023));
  EXPECT_EQ(run(P, "simple", repeat("a ", 1025)), "error: TSQUERY exceeds 1024 terms");
  EXPECT_EQ(run(W, "simple", repeat("a ", 1025)), "error: TSQUERY exceeds 1024 terms");
  for (Syntax s : {O, P, W}) {
    EXPECT_EQ(run(s, "simple", std::string(4097, ' ')), "error: TSQUERY exceeds 4096 bytes");
    EXPECT_EQ(run(s, "simple", std::string(4096, ' ')), "error: TSQUERY is empty");
  }
  // The plain syntax tests the length before the configuration, the others after it.
  EXPECT_EQ(run(P, "klingon", std::string(4097, 'a')), "error: TSQUERY exceeds 4096 bytes");
  EXPECT_EQ(run(W, "klingon", std::string(4097, 'a')),
            "error: unsupported text search configuration 'klingon'");
}

TEST(Tsquery, counts_terms_under_not) {
  EXPECT_EQ(count_tsquery_terms(*TsQuery::parse("simple", "!(a | b) <-> c:*")), 3u);
}

// Random trees: their text parses back to a tree with the same text.
TsQuery random_query(std::mt19937& rng, int depth) {
  static const char* const kWords[] = {"a", "cat", "b_2", "x9", "dog"};
  const int pick = depth <= 0 ? 0 : int(rng() % 6);
  switch (pick) {
    case 0:
    case 1:
      return TsQuery::term(kWords[rng() % 5], rng() % 4 == 0);
    case 2:
      return TsQuery::unary_not(random_query(rng, depth - 1));
    default: {
      const TsQuery::Kind kinds[] = {TsQuery::Kind::And, TsQuery::Kind::Or, TsQuery::Kind::Phrase};
      TsQuery left = random_query(rng, depth - 1);
      TsQuery right = random_query(rng, depth - 1);
      return TsQuery::binary(kinds[rng() % 3], std::move(left), std::move(right));
    }
  }
}

TEST(Tsquery, format_parse_format_gives_one_text) {
  std::mt19937 rng(26);
  for (int i = 0; i < 2000; ++i) {
    const std::string text = format_tsquery(random_query(rng, 5));
    auto parsed = TsQuery::parse("simple", text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(format_tsquery(*parsed), text);
  }
}

}  // namespace
}  // namespace morvel::sql
