/*
 * Runs the operator, plain and web search syntaxes through one helper that turns either a parsed
 * query or its error into text, so that a table can compare them. Further cases walk up to the
 * limits on nesting, terms and bytes, and show which limit is reported first. The last test
 * formats random trees, parses the text and formats again, which ties the formatter and the
 * operator parser to each other.
 */
#include "sql/fts/tsquery.h"

#include <gtest/gtest.h>

#include <random>

namespace morvel::sql {
namespace {

enum class QuerySyntaxKind { Operators, Plain, Web };

// Formats the parsed tree, so expectations are in normalised form: folded or stemmed terms, one
// space around binary operators, and parentheses where grouping needs them. The "error: " prefix
// keeps a refusal apart from a query.
std::string run_query(QuerySyntaxKind syntax, std::string_view config, std::string_view text) {
  auto q = syntax == QuerySyntaxKind::Operators ? TsQuery::parse(config, text)
           : syntax == QuerySyntaxKind::Plain   ? parse_plain_tsquery(config, text)
                                                : parse_websearch_tsquery(config, text);
  return q ? format_tsquery(*q) : "error: " + q.error();
}

struct QueryCase {
  QuerySyntaxKind syntax;
  std::string config;
  std::string text;
  std::string expected;
};

constexpr QuerySyntaxKind kOps = QuerySyntaxKind::Operators, kPlain = QuerySyntaxKind::Plain,
                          kWeb = QuerySyntaxKind::Web;

TEST(Tsquery, syntaxes_and_text_form) {
  // In the operator syntax "!" binds tightest, then "<->", "&" and "|". Parentheses are printed
  // where dropping them would change the meaning: "(a | b) & c" keeps them, while "a & (b & c)"
  // prints flat. A group under "!" or inside a phrase keeps them as well.
  const QueryCase cases[] = {
      {kOps, "simple", "Fat & (Rat | Cat:*)", "fat & (rat | cat:*)"},
      {kOps, "simple", "!(a | b) <-> c", "!(a | b) <-> c"},
      {kOps, "simple", "a & (b & c)", "a & b & c"},
      {kOps, "simple", "a <-> (b <-> c)", "a <-> b <-> c"},
      {kOps, "simple", "(a | b) & c", "(a | b) & c"},
      {kOps, "simple", "a | b & c", "a | b & c"},
      {kOps, "simple", "(a & b) <-> c", "(a & b) <-> c"},
      {kOps, "simple", "!!a", "!!a"},
      {kOps, "simple", "!(a <-> b)", "!(a <-> b)"},
      {kOps, "english", "Running <-> Dogs", "runn <-> dog"},
      {kOps, "simple", "caf\xC3\xA9:* & x", "caf\xC3\xA9:* & x"},
      {kOps, "simple", "a b", "error: TSQUERY contains an unexpected token"},
      {kOps, "simple", "a)", "error: TSQUERY contains an unexpected token"},
      {kOps, "simple", "a &", "error: TSQUERY expects a term"},
      {kOps, "simple", "& a", "error: TSQUERY expects a term"},
      {kOps, "simple", "()", "error: TSQUERY expects a term"},
      {kOps, "simple", "(a", "error: TSQUERY is missing ')'"},
      {kOps, "simple", "a:", "error: TSQUERY contains unsupported character ':'"},
      {kOps, "simple", "a < b", "error: TSQUERY contains unsupported character '<'"},
      {kOps, "simple", "a <- b", "error: TSQUERY contains unsupported character '<'"},
      {kOps, "simple", "a-b", "error: TSQUERY contains unsupported character '-'"},
      {kOps, "simple", "'a'", "error: TSQUERY contains unsupported character '''"},
      {kOps, "simple", "a \xE2\x82\xAC",
       "error: TSQUERY contains unsupported character '\xE2\x82\xAC'"},
      {kOps, "simple", "   ", "error: TSQUERY is empty"},
      {kOps, "simple", "", "error: TSQUERY is empty"},
      {kOps, "French", "a", "error: unsupported text search configuration 'French'"},
      {kPlain, "simple", "The Fat & Rats!", "the & fat & rats"},
      {kPlain, "english", "Running dogs", "runn & dog"},
      {kPlain, "simple", "a a", "a & a"},
      {kPlain, "simple", "!!!", "error: TSQUERY is empty"},
      {kPlain, "klingon", "a", "error: unsupported text search configuration 'klingon'"},
      {kWeb, "simple", "\"sad cat\" or fat -rat", "sad <-> cat | fat & !rat"},
      {kWeb, "simple", "cat OR dog", "cat | dog"},
      {kWeb, "simple", "orange", "orange"},
      {kWeb, "simple", "cat or", "cat"},
      {kWeb, "simple", "or cat", "error: TSQUERY has an empty OR branch"},
      {kWeb, "simple", "cat or or dog", "error: TSQUERY has an empty OR branch"},
      {kWeb, "simple", "cat -", "error: TSQUERY has a dangling '-'"},
      {kWeb, "simple", "cat - dog", "cat & !dog"},
      {kWeb, "simple", "cat \"dog", "error: TSQUERY has an unterminated quote"},
      {kWeb, "simple", "\"\"", "error: TSQUERY phrase is empty"},
      {kWeb, "simple", "cat &", "error: TSQUERY is empty"},
      {kWeb, "simple", "don't stop", "don & t & stop"},
      {kWeb, "simple", "-\"a b\"", "!(a <-> b)"},
      {kWeb, "simple", "a --b", "a & !b"},
      {kWeb, "simple", "a\"b c\"", "a & b & c"},
      {kWeb, "english", "Running \"jumped dogs\"", "runn & jump <-> dog"},
      {kWeb, "simple", "  ", "error: TSQUERY is empty"},
      {kWeb, "klingon", "a", "error: unsupported text search configuration 'klingon'"},
  };
  // In the web syntax a quoted part becomes a phrase, neighbours are joined by "&", and "or"
  // splits branches: "sad cat" in quotes, then or fat -rat, gives "sad <-> cat | fat & !rat". A
  // trailing "or" is dropped but a leading or doubled one is an error. One written word may yield
  // several terms, as "don't" gives "don & t", and one that yields none, such as "&", is reported
  // as an empty query.
  for (const QueryCase& c : cases)
    EXPECT_EQ(run_query(c.syntax, c.config, c.text), c.expected) << c.text;
}

std::string repeat_text(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Tsquery, bounds) {
  // Nesting: each parenthesis pair costs four levels and each "!" one.
  EXPECT_EQ(run_query(kOps, "simple", repeat_text("(", 15) + "a" + repeat_text(")", 15)), "a");
  // A term takes three levels of its own, as the "!" cases below show, so 15 pairs reach 4 * 15 +
  // 3 = 63 and 16 pairs reach 67.
  EXPECT_EQ(run_query(kOps, "simple", repeat_text("(", 16) + "a" + repeat_text(")", 16)),
            "error: TSQUERY exceeds nesting depth 64");
  // 61 negations and the term's three levels come to exactly 64, which is allowed; one more "!"
  // gives 65.
  EXPECT_EQ(run_query(kOps, "simple", repeat_text("!", 61) + "a"), repeat_text("!", 61) + "a");
  EXPECT_EQ(run_query(kOps, "simple", repeat_text("!", 62) + "a"),
            "error: TSQUERY exceeds nesting depth 64");
  // A deep opening that never closes stops at the limit, not at the stack's end.
  EXPECT_EQ(run_query(kOps, "simple", repeat_text("(", 1000)),
            "error: TSQUERY exceeds nesting depth 64");
  // The first "a" and 1023 repeats make 1024 terms in 2047 bytes. The term cases here stay near
  // 2050 bytes, so the 4096-byte limit cannot answer in their place.
  const std::string terms1024 = "a" + repeat_text("|a", 1023);
  EXPECT_TRUE(TsQuery::parse("simple", terms1024));
  EXPECT_EQ(run_query(kOps, "simple", terms1024 + "|a"), "error: TSQUERY exceeds 1024 terms");
  EXPECT_EQ(run_query(kPlain, "simple", repeat_text("a ", 1024)), "a" + repeat_text(" & a", 1023));
  EXPECT_EQ(run_query(kPlain, "simple", repeat_text("a ", 1025)),
            "error: TSQUERY exceeds 1024 terms");
  EXPECT_EQ(run_query(kWeb, "simple", repeat_text("a ", 1025)),
            "error: TSQUERY exceeds 1024 terms");
  for (QuerySyntaxKind s : {kOps, kPlain, kWeb}) {
    // Blank text separates the two checks: at 4097 bytes the length is reported, and at 4096 the
    // same text gets as far as being found empty.
    EXPECT_EQ(run_query(s, "simple", std::string(4097, ' ')), "error: TSQUERY exceeds 4096 bytes");
    EXPECT_EQ(run_query(s, "simple", std::string(4096, ' ')), "error: TSQUERY is empty");
  }
  // The plain syntax tests the length before the configuration, the others after it.
  EXPECT_EQ(run_query(kPlain, "klingon", std::string(4097, 'a')),
            "error: TSQUERY exceeds 4096 bytes");
  EXPECT_EQ(run_query(kWeb, "klingon", std::string(4097, 'a')),
            "error: unsupported text search configuration 'klingon'");
}

TEST(Tsquery, counts_terms_under_not) {
  EXPECT_EQ(count_tsquery_terms(*TsQuery::parse("simple", "!(a | b) <-> c:*")), 3u);
}

// Random trees: their text parses back to a tree with the same text.
TsQuery random_tsquery(std::mt19937& rng, int depth) {
  // Each word is lower-case and tokenizes to itself as one term under "simple"; otherwise the
  // parsed query would print differently from the generated one.
  static const char* const kWords[] = {"a", "cat", "b_2", "x9", "dog"};
  // At depth 0 the choice is forced to a leaf, which ends the recursion. Above that, two picks in
  // six give a leaf, one a negation and three a binary node.
  const int pick = depth <= 0 ? 0 : int(rng() % 6);
  switch (pick) {
    case 0:
    case 1:
      return TsQuery::term(kWords[rng() % 5], rng() % 4 == 0);
    case 2:
      return TsQuery::unary_not(random_tsquery(rng, depth - 1));
    default: {
      const TsQuery::Kind kinds[] = {TsQuery::Kind::And, TsQuery::Kind::Or, TsQuery::Kind::Phrase};
      // Separate statements draw the left subtree before the right. As nested arguments of one
      // call, their order of evaluation would be the compiler's choice.
      TsQuery left = random_tsquery(rng, depth - 1);
      TsQuery right = random_tsquery(rng, depth - 1);
      return TsQuery::binary(kinds[rng() % 3], std::move(left), std::move(right));
    }
  }
}

TEST(Tsquery, format_parse_format_gives_one_text) {
  std::mt19937 rng(26);
  for (int i = 0; i < 2000; ++i) {
    // Depth 5 allows at most 32 terms, so no tree comes near the limit of 1024.
    const std::string text = format_tsquery(random_tsquery(rng, 5));
    auto parsed = TsQuery::parse("simple", text);
    // The streamed message is evaluated only on failure, so error() is not called on a parsed
    // query.
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    // Texts are compared and not trees, because grouping can be lost: "a & (b & c)" and "(a & b) &
    // c" both print as "a & b & c".
    EXPECT_EQ(format_tsquery(*parsed), text);
  }
}

}  // namespace
}  // namespace morvel::sql
