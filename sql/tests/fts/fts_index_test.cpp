/*
 * Checks how documents are cut into terms, where the size limits fall, and which FTS index
 * definitions are accepted. Term lists are compared through one helper, while positions and byte
 * spans are read from the tokens themselves. The definition cases are copies of one metadata value
 * that has passed option validation, with a property or option changed to bring out one refusal.
 */
#include "sql/fts/fts_index.h"

#include <gtest/gtest.h>

#include "sql/fts/fts_tokenizer.h"

namespace morvel::sql {
namespace {

// An error fails the running test here and yields an empty list, so a case that expects no terms
// still fails when tokenizing does.
std::vector<std::string> terms(std::string_view config, std::string_view doc) {
  auto tokens = fts_tokenize(config, doc);
  EXPECT_TRUE(tokens) << (tokens ? "" : tokens.error());
  std::vector<std::string> out;
  if (tokens) {
    for (const auto& t : *tokens) out.push_back(t.term);
  }
  return out;
}

using V = std::vector<std::string>;

TEST(FtsTokenizer, words_terms_and_spans) {
  auto tokens = *fts_tokenize("simple", "Hello, World! hello");
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[1].term, "world");
  // Positions count words from 1, but start and end are byte offsets with end exclusive: "Hello, "
  // fills bytes 0 to 6, so "World" spans 7 to 12.
  EXPECT_EQ(tokens[1].position, 2u);
  EXPECT_EQ(tokens[1].start, 7u);
  EXPECT_EQ(tokens[1].end, 12u);
  EXPECT_EQ(terms("simple", "don't stop"), (V{"don", "t", "stop"}));
  EXPECT_EQ(terms("simple", "foo_bar a-b"), (V{"foo_bar", "a", "b"}));
  EXPECT_EQ(terms("simple", "caf\xC3\xA9 x\xC2\xB2"), (V{"caf\xC3\xA9", "x\xC2\xB2"}));
  EXPECT_EQ(terms("simple", " ,;!! "), V{});
  EXPECT_EQ(terms("simple", ""), V{});
  EXPECT_EQ(terms("english", "Running dogs jumped"), (V{"runn", "dog", "jump"}));
  // One suffix at most comes off: "boxes" loses "es", "goes" loses "s", and "things" stops at
  // "thing". The short "used", "was" and "sing" stay whole.
  EXPECT_EQ(terms("English", "boxes goes things thing used was sing"),
            (V{"box", "goe", "thing", "thing", "used", "was", "sing"}));
  EXPECT_EQ(terms("simple", "Running dogs"), (V{"running", "dogs"}));
  EXPECT_EQ(terms("english", "CAF\xC3\x89S"), V{"caf\xC3\xA9s"});         // not ASCII: not stemmed
  EXPECT_EQ(terms("SIMPLE", "\xCE\xA3\xCE\xA3"), V{"\xCF\x83\xCF\x82"});  // final sigma
  EXPECT_EQ(fts_tokenize("French", "x").error(), "unsupported text search configuration 'French'");
  EXPECT_EQ(fts_tokenize("klingon", "").error(), "unsupported text search configuration 'klingon'");
}

TEST(FtsTokenizer, limits) {
  EXPECT_TRUE(fts_tokenize("simple", std::string(kFtsMaxDocumentBytes, 'a')));
  EXPECT_EQ(fts_tokenize("simple", std::string(kFtsMaxDocumentBytes + 1, 'a')).error(),
            "document exceeds 1048576 bytes");
  std::string words;
  // Two bytes a word make 131072 bytes, well under the document limit, so the token limit is the
  // one reached.
  for (size_t i = 0; i < kFtsMaxTokens; ++i) words += "a ";
  EXPECT_EQ(fts_tokenize("simple", words)->size(), kFtsMaxTokens);
  EXPECT_EQ(fts_tokenize("simple", words + "b").error(), "document exceeds 65536 tokens");
}

IndexMetadata fts_index(uint32_t id) {
  IndexMetadata m = IndexMetadata::make(id, "f", "t", {"body"});
  m.column_indices = {1};
  m.method = IndexMethod::Fts;
  return m;
}

TEST(FtsIndex, options_and_definition) {
  IndexMetadata plain = fts_index(7);
  // The options are read after this call: they then hold the format version, though the case set
  // none.
  ASSERT_TRUE(validate_fts_index_options(plain));
  EXPECT_EQ(plain.options, (IndexOptionList{{"fts_format_version", "1"}}));
  EXPECT_EQ(fts_index_config(plain.options), "simple");
  IndexMetadata v2 = fts_index(7);
  v2.options = {{"fts_format_version", "2"}};
  EXPECT_EQ(validate_fts_index_options(v2).error().message(),
            "invalid operation: CREATE INDEX USING FTS - unsupported FTS index format version '2'");
  IndexMetadata unique = plain;
  unique.unique = true;
  EXPECT_EQ(validate_fts_index_definition(unique, ResolvedType::text()).error().message(),
            "invalid operation: CREATE INDEX USING FTS - FTS indexes require one non-unique TEXT "
            "column");
  EXPECT_FALSE(validate_fts_index_definition(plain, ResolvedType::integer()));
  IndexMetadata klingon = plain;
  // The upper-case key is still recognised, since the refusal names its value. This entry stays
  // last, which the later options.back() relies on.
  klingon.options.emplace_back("CONFIG", "klingon");
  EXPECT_EQ(validate_fts_index_definition(klingon, ResolvedType::text()).error().message(),
            "invalid operation: FTS index maintenance - unsupported text search configuration "
            "'klingon'");
  klingon.options.back().second = "English";
  EXPECT_TRUE(validate_fts_index_definition(klingon, ResolvedType::text()));
}

}  // namespace
}  // namespace morvel::sql
