/*
 * Follows the stored text form of a document's terms in both directions: tokens are written as
 * quoted terms with position lists, and such text is read back into tokens. Writing has two
 * routes, one from a token vector and one from a reusable term list, and random documents must
 * give the same text or the same error on both. Writer and reader share a byte limit, and the last
 * test checks that written text survives reading and writing again.
 */
#include "sql/fts/tsvector.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace morvel::sql {
namespace {

// Tokenizer and writer errors get the same prefix, so the two routes can be compared as plain
// strings even where both fail.
std::string tsvector_of(std::string_view config, std::string_view doc) {
  auto tokens = fts_tokenize(config, doc);
  if (!tokens) return "error: " + tokens.error();
  auto text = format_tsvector(std::move(*tokens));
  return text ? *text : "error: " + text.error();
}

TEST(Tsvector, writes_terms_in_byte_order_with_sorted_positions) {
  // Repeated terms merge into one entry: "cat" and "CAT" fold together and list positions 2 and 5.
  // Entries go by the term's bytes and not by first appearance.
  EXPECT_EQ(tsvector_of("simple", "The cat sat; the CAT ran"),
            "'cat':2,5 'ran':6 'sat':3 'the':1,4");
  EXPECT_EQ(tsvector_of("simple", "Hello, World! hello"), "'hello':1,3 'world':2");
  EXPECT_EQ(tsvector_of("english", "Running dogs jumped"), "'dog':2 'jump':3 'runn':1");
  EXPECT_EQ(tsvector_of("simple", "Running dogs jumped"), "'dogs':2 'jumped':3 'running':1");
  EXPECT_EQ(tsvector_of("SIMPLE", "x"), "'x':1");
  EXPECT_EQ(tsvector_of("simple", "ab a abc"), "'a':2 'ab':1 'abc':3");  // a prefix sorts first
  EXPECT_EQ(tsvector_of("simple", " ;; !"), "");
  EXPECT_EQ(tsvector_of("simple", ""), "");
  // A single quote is never a word character, so a doubled quote only comes from hand-made
  // tokens.
  EXPECT_EQ(*format_tsvector({FtsToken{"it's", 1, 0, 0}}), "'it''s':1");
}

TEST(Tsvector, writer_refuses_what_the_reader_refuses) {
  // 65536 distinct 12-letter words make a text of more than 1048576 bytes.
  std::vector<FtsToken> tokens;
  // Each entry needs 12 bytes of term, two quotes, a colon and a separator, so 65536 entries take
  // about 1048576 bytes before a single position digit is counted. The digits push the text over
  // the limit.
  for (uint64_t i = 0; i < kFtsMaxTokens; ++i) {
    tokens.push_back(FtsToken{fmt::format("w{:011}", i), i + 1, 0, 0});
  }
  EXPECT_EQ(format_tsvector(tokens).error(), "TSVECTOR exceeds 1048576 bytes");
  // Half the entries take at most 21 bytes each, 688128 in total, so this text is written and the
  // reader must accept it.
  tokens.resize(kFtsMaxTokens / 2);
  auto text = format_tsvector(tokens);
  ASSERT_TRUE(text);
  EXPECT_EQ(parse_tsvector_text(*text)->size(), kFtsMaxTokens / 2);
}

// The counterpart of tsvector_of that goes through a term list. Its errors must carry the same
// prefix, or the comparison of the routes would fail on wording alone.
std::string tsvector_of_terms(std::string_view config, std::string_view doc) {
  FtsTermList terms;
  auto tokenized = fts_tokenize_terms(config, doc, terms);
  if (!tokenized) return "error: " + tokenized.error();
  auto text = format_tsvector_terms(terms);
  return text ? *text : "error: " + text.error();
}

TEST(Tsvector, term_buffer_path_writes_what_the_token_path_writes) {
  // Pieces that change a term's length when lower-cased (İ), end it (final sigma), break it
  // (invalid UTF-8) or carry a stripped suffix, glued at random.
  const std::vector<std::string> pieces = {"a",
                                           "B",
                                           "cat",
                                           "CATS",
                                           "running",
                                           "jumped",
                                           "boxes",
                                           " ",
                                           ", ",
                                           "\t",
                                           "_",
                                           "42",
                                           "\xC4\xB0",
                                           "\xCE\xA3",
                                           "\xC3\xA9",
                                           "\xFF",
                                           "\xE2\x80\x83",
                                           "ing",
                                           "ed",
                                           "s",
                                           "' ",
                                           "\xCE\x9F\xCE\xA3"};
  // The start value is fixed, so each run builds the same documents. It must not be zero: shifts
  // and exclusive-ors would keep a zero state at zero.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 300; ++round) {
    std::string doc;
    // Up to 39 pieces are glued without separators, so suffixes, invalid bytes and a final sigma
    // land inside or at the end of longer words. A count of 0 gives the empty document.
    const size_t count = next() % 40;
    for (size_t i = 0; i < count; ++i) doc += pieces[next() % pieces.size()];
    // The unknown configuration makes both routes fail, which checks that they report the same
    // error.
    for (std::string_view config : {"simple", "english", "klingon"}) {
      EXPECT_EQ(tsvector_of_terms(config, doc), tsvector_of(config, doc)) << config << ": " << doc;
    }
  }
  EXPECT_EQ(tsvector_of_terms("simple", std::string(kFtsMaxDocumentBytes + 1, 'a')),
            "error: document exceeds 1048576 bytes");
  std::string words;
  // The "<=" adds one word beyond the token limit, while the text stays at 131074 bytes.
  for (size_t i = 0; i <= kFtsMaxTokens; ++i) words += "a ";
  EXPECT_EQ(tsvector_of_terms("simple", words), "error: document exceeds 65536 tokens");
  // 65536 distinct 12-letter words: the text would pass the reader's limit.
  std::string distinct;
  // 13 bytes a word make 851968 bytes, within the document limit, so tokenizing succeeds and the
  // refusal comes from the writer.
  for (uint64_t i = 0; i < kFtsMaxTokens; ++i) distinct += fmt::format("w{:011} ", i);
  EXPECT_EQ(tsvector_of_terms("simple", distinct), "error: TSVECTOR exceeds 1048576 bytes");
  // A reused list is replaced, not appended to.
  FtsTermList terms;
  ASSERT_TRUE(fts_tokenize_terms("simple", "x y", terms));
  // Position 1 for "zz" shows that the numbering restarts too, besides "x" and "y" being gone.
  ASSERT_TRUE(fts_tokenize_terms("simple", "Zz", terms));
  EXPECT_EQ(*format_tsvector_terms(terms), "'zz':1");
}

struct TsvectorReadCase {
  std::string text;
  std::string expected;  // "term@position ..." or the error message
};

// Joins the tokens in the order the reader returns them, which is part of what the cases check.
// The text form holds no byte spans, so both offsets must come back as 0.
std::string read_tsvector(std::string_view text) {
  auto tokens = parse_tsvector_text(text);
  if (!tokens) return tokens.error();
  std::string out;
  for (const FtsToken& t : *tokens) {
    if (!out.empty()) out += ' ';
    out += t.term + "@" + std::to_string(t.position);
    EXPECT_EQ(t.start, 0u);
    EXPECT_EQ(t.end, 0u);
  }
  return out;
}

TEST(Tsvector, reader_cases) {
  // Tokens come back ordered by position and not by entry, as the first case shows. Spaces beyond
  // ASCII may stand between entries, a leading "+" is accepted, and positions run from 0 to the
  // largest 64-bit value; one above that is refused instead of wrapping. Each position list needs
  // a number after its colon and after every comma.
  const TsvectorReadCase cases[] = {
      {"'a':3 'b':1,2", "b@1 b@2 a@3"},
      {"'it''s':1", "it's@1"},
      {"'a:b':7", "a:b@7"},
      {"'a':+5", "a@5"},
      {"'a':0", "a@0"},
      {"'b':2 'a':2 'b':1", "b@1 b@2 a@2"},  // stable for equal positions
      {" \t'a':1\xE3\x80\x80\xC2\xA0'b':2 \n", "a@1 b@2"},
      {"", ""},
      {"'a':18446744073709551615", "a@18446744073709551615"},
      {"a:1", "invalid TSVECTOR term"},
      {"':1", "invalid TSVECTOR term"},
      {"'a'", "invalid TSVECTOR entry"},
      {"'a':", "invalid TSVECTOR position"},
      {"'a':1,,2", "invalid TSVECTOR position"},
      {"'a':-1", "invalid TSVECTOR position"},
      {"'a':+", "invalid TSVECTOR position"},
      {"'a':1,", "invalid TSVECTOR position"},
      {"'a':18446744073709551616", "invalid TSVECTOR position"},
      {"'a':1x", "invalid TSVECTOR position"},
  };
  for (const TsvectorReadCase& c : cases) EXPECT_EQ(read_tsvector(c.text), c.expected) << c.text;
}

TEST(Tsvector, reader_limits) {
  EXPECT_EQ(read_tsvector(std::string(kTsvectorMaxBytes + 1, ' ')),
            "TSVECTOR exceeds 1048576 bytes");
  EXPECT_EQ(read_tsvector(std::string(kTsvectorMaxBytes, ' ')), "");
  std::string many = "'a':1";
  // Counting starts at 1 because the text already holds one position. Repeats of the same position
  // count separately, so the list ends exactly at the limit and the extra entry for "b" exceeds
  // it.
  for (size_t i = 1; i < kTsvectorMaxPositions; ++i) many += ",1";
  EXPECT_EQ(parse_tsvector_text(many)->size(), kTsvectorMaxPositions);
  EXPECT_EQ(read_tsvector(many + " 'b':2"), "TSVECTOR exceeds 65536 positions");
}

TEST(Tsvector, round_trip_of_written_text) {
  auto tokens = *fts_tokenize("simple", "b a b c a a");
  const std::string text = *format_tsvector(tokens);
  auto back = *parse_tsvector_text(text);
  EXPECT_EQ(*format_tsvector(back), text);
  ASSERT_EQ(back.size(), tokens.size());
  // The written text groups by term, 'a':2,5,6 'b':1,3 'c':4, and the reader's ordering by
  // position restores the document's order. That is why the two lists can be compared index by
  // index.
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].term, tokens[i].term);
    EXPECT_EQ(back[i].position, tokens[i].position);
  }
}

}  // namespace
}  // namespace morvel::sql
