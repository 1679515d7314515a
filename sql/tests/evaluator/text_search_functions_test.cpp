#include "sql/functions/text_search_functions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sql/fts/fts_tokenizer.h"
#include "sql/tests/evaluator/function_test_util.h"

namespace morvel::sql {
namespace {

using namespace fn_test;

TEST(FtsFunctions, vectors_queries_ranks_and_headlines) {
  using Fn = Result<SqlValue, ExecutorError> (*)(std::span<const SqlValue>);
  const std::vector<std::tuple<Fn, std::vector<SqlValue>, std::string>> cases = {
      {fn_to_tsvector, {T("The cat sat; the CAT ran")}, "Text 'cat':2,5 'ran':6 'sat':3 'the':1,4"},
      {fn_to_tsvector, {T("english"), T("Running dogs jumped")}, "Text 'dog':2 'jump':3 'runn':1"},
      {fn_to_tsvector, {T("SIMPLE"), T("x")}, "Text 'x':1"},
      {fn_to_tsvector, {T("!!")}, "Text "},
      {fn_to_tsvector, {N, I(1)}, "NULL"},
      {fn_to_tsvector, {T("simple"), N}, "NULL"},
      {fn_to_tsvector,
       {T("French"), T("x")},
       err("TO_TSVECTOR", "unsupported text search configuration 'French'")},
      {fn_to_tsvector, {T("simple"), I(42)}, err("TO_TSVECTOR", "expected TEXT, found Integer")},
      {fn_to_tsvector, {J("\"x\"")}, err("TO_TSVECTOR", "expected TEXT, found Json")},
      {fn_to_tsquery, {T("Fat & (Rat | Cat:*)")}, "Text fat & (rat | cat:*)"},
      {fn_to_tsquery, {T("english"), T("Running <-> Dogs")}, "Text runn <-> dog"},
      {fn_to_tsquery, {N, T("a")}, "NULL"},
      {fn_to_tsquery, {T("simple"), N}, "NULL"},
      {fn_to_tsquery, {T("a b")}, err("TO_TSQUERY", "TSQUERY contains an unexpected token")},
      {fn_plainto_tsquery, {T("The Fat & Rats!")}, "Text the & fat & rats"},
      {fn_plainto_tsquery, {T("!!!")}, err("PLAINTO_TSQUERY", "TSQUERY is empty")},
      {fn_websearch_to_tsquery, {T("\"sad cat\" or fat -rat")}, "Text sad <-> cat | fat & !rat"},
      {fn_websearch_to_tsquery,
       {T("or cat")},
       err("WEBSEARCH_TO_TSQUERY", "TSQUERY has an empty OR branch")},
      {fn_ts_rank, {T("'a':1,3 'b':2"), T("a")}, "Double " + fmt::format("{}", 2.0 / 3.0)},
      {fn_ts_rank, {T(""), T("a")}, "Double 0"},
      {fn_ts_rank, {T("'runn':1"), T("running")}, "Double 0"},
      {fn_ts_rank, {T("'runn':1"), T("runn")}, "Double 1"},
      {fn_ts_rank, {T("x"), T("a b")}, err("TS_RANK", "invalid TSVECTOR entry")},
      {fn_ts_rank, {T("'a':1"), T("a b")}, err("TS_RANK", "TSQUERY contains an unexpected token")},
      {fn_ts_rank, {N, I(1)}, "NULL"},
      {fn_ts_rank, {T("'a':1"), N}, "NULL"},
      {fn_ts_headline,
       {T("The quick brown fox"), T("quick | fox")},
       "Text The <b>quick</b> brown <b>fox</b>"},
      {fn_ts_headline, {T("english"), T("Running dogs"), T("running")}, "Text <b>Running</b> dogs"},
      {fn_ts_headline, {T("a < b & c"), T("c")}, "Text a &lt; b &amp; <b>c</b>"},
      {fn_ts_headline,
       {T("klingon"), T("x"), T("x")},
       err("TS_HEADLINE", "unsupported text search configuration 'klingon'")},
      {fn_ts_headline, {T("a"), N}, "NULL"},
      {fn_ts_headline, {N, I(1), I(2)}, "NULL"},
  };
  for (const auto& [fn, args, expected] : cases) EXPECT_EQ(call(fn, args), expected);
}

TEST(FtsFunctions, to_tsvector_refuses_a_vector_ts_rank_would_refuse) {
  // 65536 distinct words of 15 letters: a document within the tokenizer's limits whose vector
  // text is longer than the reader accepts.
  std::string doc;
  for (uint32_t i = 0; i < kFtsMaxTokens; ++i) doc += fmt::format("w{:014} ", i);
  ASSERT_EQ(doc.size(), kFtsMaxDocumentBytes);
  EXPECT_EQ(call(fn_to_tsvector, {T(doc)}), err("TO_TSVECTOR", "TSVECTOR exceeds 1048576 bytes"));
}

}  // namespace
}  // namespace morvel::sql
