// End to end from SQL text: the statement corpus of the syntax-tree tests through parse_sql gives
// the trees of the parser's own replies, and a corpus of real-world SQL parses without a crash.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "parser/morvel_sql_parser.h"
#include "sql/ast/ast_text.h"
#include "sql/ast/decode.h"
#include "sql/parse/parse_sql.h"

namespace morvel::sql {
namespace corpus_test {

// The statements of a file, one per line; "--" lines are comments, a line ending in "\" goes on.
std::vector<std::string> read_corpus(const std::string& relative) {
  const char* root = std::getenv("MORVEL_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/" + relative);
  std::vector<std::string> out;
  std::string line;
  std::string pending;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with("--")) continue;
    if (line.ends_with("\\")) {
      pending += line.substr(0, line.size() - 1) + "\n";
      continue;
    }
    out.push_back(pending + line);
    pending.clear();
  }
  return out;
}

// The tree of the parser's own reply for `sql` as the parser call hands it over (case folded
// outside quotes and comments), with the NATURAL markers of its text applied; as text with spans.
std::string reply_tree(const std::string& sql) {
  PreparedSql prepared = prepare_sql_text(sql);
  const std::string& text = prepared.folded;
  ParserResult r = morvel_parse_sql(text.c_str(), static_cast<int32_t>(text.size()));
  if (r.is_error & 1) {
    std::string e(r.error_msg, static_cast<size_t>(r.error_len));
    morvel_free_buffer(r.error_msg);
    return "error: " + e;
  }
  auto decoded = ast::decode_reply(ByteView(r.data, static_cast<size_t>(r.data_len)));
  morvel_free_buffer(r.data);
  if (!decoded) return "contract error";
  if (mark_natural_joins(*decoded, std::move(prepared.markers))) return "marker error";
  return ast::to_text(*decoded, true);
}

TEST(SqlTextCorpus, statements_from_text_match_the_reply_path) {
  const auto lines = read_corpus("sql/tests/ast/corpus.sql");
  ASSERT_GE(lines.size(), 300u);
  std::string script;
  for (const std::string& sql : lines) {
    auto parsed = parse_sql(sql);
    ASSERT_TRUE(parsed) << sql;
    ASSERT_EQ(parsed->size(), 1u) << sql;
    EXPECT_EQ(ast::to_text(*parsed, true), reply_tree(sql)) << sql;
    script += sql + "\n;\n";  // a line may end in a comment
  }
  // The whole corpus as one script: one statement per line, in order.
  auto all = parse_sql(script);
  ASSERT_TRUE(all) << all.error().get_if<ParserError::UnexpectedToken>()->found;
  ASSERT_EQ(all->size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ((*all)[i].span.start.line, 2 * i + 1);
}

TEST(SqlTextCorpus, real_world_queries_parse_without_a_crash) {
  const auto queries = read_corpus("sql/tests/parse/real_world.sql");
  ASSERT_GE(queries.size(), 40u);
  size_t parsed = 0;
  for (const std::string& sql : queries) {
    auto r = parse_sql(sql);
    if (r) {
      ++parsed;
      EXPECT_FALSE(r->empty()) << sql;
    } else {
      ADD_FAILURE() << sql << "\n" << r.error().get_if<ParserError::UnexpectedToken>()->found;
    }
  }
  EXPECT_EQ(parsed, queries.size());
}

}  // namespace corpus_test
}  // namespace morvel::sql
