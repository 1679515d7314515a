/*
 * Evaluates parsed queries against tokenized text in three ways: as a rank, as a set of matching
 * positions, and as a headline with the wanted words marked. The rank and headline helpers use one
 * configuration for both document and query, because terms meet only after the same folding and
 * stemming. The position sets explain the ranks: an empty set means no match and rank 0, and
 * position 0 stands for a match that rests on an absent term.
 */
#include "sql/fts/fts_match.h"

#include <gtest/gtest.h>

#include "sql/fts/tsvector.h"

namespace morvel::sql {
namespace {

// Unwraps the result without a test, so it suits texts known to stay within the tokenizer's
// limits.
std::vector<FtsToken> match_tokens(std::string_view config, std::string_view text) {
  return *fts_tokenize(config, text);
}

double rank_of(std::string_view document, std::string_view query) {
  return match_tsquery(match_tokens("simple", document), *TsQuery::parse("simple", query));
}

TEST(FtsMatch, rank_is_the_share_of_wanted_tokens_once_the_query_matches) {
  struct Case {
    std::string document, query;
    double expected;
  };
  // The rank is wanted tokens over all tokens, or 0 if the query as a whole fails: "a b a" with
  // "a" gives 2/3, but "a & c" on "a b" gives 0 although "a" occurs. "!c" matches yet wants no
  // token, so it gives 0 too. "!x" matches at position 0, so "!x <-> b" needs "b" at position 1:
  // true for "b a", false for "a b".
  const Case cases[] = {
      {"a b a", "a", 2.0 / 3.0},
      {"a b", "c", 0.0},
      {"", "a", 0.0},
      {"a b", "!c", 0.0},
      {"a b", "a & !c", 0.5},
      {"a b", "a | c", 0.5},
      {"a b", "a <-> b", 1.0},
      {"a b", "b <-> a", 0.0},
      {"cats category dog", "cat:*", 2.0 / 3.0},
      {"a b", "a & c", 0.0},
      {"b a", "!x <-> b", 0.5},
      {"a b", "!x <-> b", 0.0},
      {"a b c", "(a | b) <-> c", 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(rank_of(c.document, c.query), c.expected) << c.document << " / " << c.query;
  }
}

TEST(FtsMatch, match_sets) {
  const auto tokens = match_tokens("simple", "a b a c");
  using P = std::vector<uint64_t>;
  EXPECT_EQ(tsquery_matches(tokens, *TsQuery::parse("simple", "a")), (P{1, 3}));
  // AND returns the left side's positions once both sides match, here those of "a" and not the 4
  // of "c".
  EXPECT_EQ(tsquery_matches(tokens, *TsQuery::parse("simple", "a & c")), (P{1, 3}));
  EXPECT_EQ(tsquery_matches(tokens, *TsQuery::parse("simple", "c | b")), (P{2, 4}));
  // A phrase is placed at its last word: "a" at 3 is followed by "c" at 4, while "a" at 1 is
  // followed by "b".
  EXPECT_EQ(tsquery_matches(tokens, *TsQuery::parse("simple", "a <-> c")), (P{4}));
  EXPECT_EQ(tsquery_matches(tokens, *TsQuery::parse("simple", "!z")), (P{0}));
  EXPECT_EQ(tsquery_matches(tokens, *TsQuery::parse("simple", "!a")), P{});
  // Tokens read back from a tsvector may share positions and come unordered.
  const auto read = *parse_tsvector_text("'b':2 'a':1,2");
  // "a" at 1 pairs with "b" at 2; the "a" that shares position 2 would need a "b" at 3.
  EXPECT_EQ(tsquery_matches(read, *TsQuery::parse("simple", "a <-> b")), (P{2}));
}

TEST(FtsMatch, wanted_terms_skip_negated_ones) {
  // AND binds tighter than OR, so this reads as (a & !(b | c)) | d:*. The prefix accepts "dog",
  // while the plain term "a" does not accept "ab".
  const TsQuery q = *TsQuery::parse("simple", "a & !(b | c) | d:*");
  EXPECT_TRUE(term_in_query(q, "a"));
  EXPECT_FALSE(term_in_query(q, "b"));
  EXPECT_FALSE(term_in_query(q, "c"));
  EXPECT_TRUE(term_in_query(q, "dog"));
  EXPECT_FALSE(term_in_query(q, "ab"));
}

std::string headline_text(std::string_view config, std::string_view document,
                          std::string_view query) {
  auto h = ts_headline(config, document, *TsQuery::parse(config, query));
  return h ? *h : "error: " + h.error();
}

TEST(FtsMatch, headlines_mark_wanted_words_as_written) {
  EXPECT_EQ(headline_text("simple", "The quick brown fox", "quick | fox"),
            "The <b>quick</b> brown <b>fox</b>");
  EXPECT_EQ(headline_text("simple", "Cats, cats!", "cat:*"), "<b>Cats</b>, <b>cats</b>!");
  EXPECT_EQ(headline_text("simple", "a b", "a & !b"), "<b>a</b> b");
  EXPECT_EQ(headline_text("simple", "a b", "c"), "a b");
  EXPECT_EQ(headline_text("english", "Running dogs", "running"), "<b>Running</b> dogs");
  // The document's word stems to "runn" and the query stays "run", so nothing is marked.
  EXPECT_EQ(headline_text("english", "Running dogs", "run"), "Running dogs");
  // The document's markup and entities are escaped: only the markers are markup.
  EXPECT_EQ(headline_text("simple", "<i>&amp; ;; a</i>", "a | i"),
            "&lt;<b>i</b>&gt;&amp;amp; ;; <b>a</b>&lt;/<b>i</b>&gt;");
  EXPECT_EQ(headline_text("simple", "say \"<script>x</script>\"", "x"),
            "say &quot;&lt;script&gt;<b>x</b>&lt;/script&gt;&quot;");
  EXPECT_EQ(headline_text("simple", " ;; ", "a"), " ;; ");
  // 65536 words of 15 letters fill the document limit exactly.
  std::string big;
  while (big.size() < kFtsMaxDocumentBytes) big += "aaaaaaaaaaaaaaa ";
  EXPECT_TRUE(headline_text("simple", big, "b") == big);
  // The limit holds for the marked output: seven bytes of markers around each of 65536 words add
  // 458752 bytes to a text already at the limit.
  EXPECT_EQ(headline_text("simple", big, "aaaaaaaaaaaaaaa"),
            "error: headline exceeds 1048576 bytes");
}

}  // namespace
}  // namespace morvel::sql
