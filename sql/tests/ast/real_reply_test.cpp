// Real replies of the parser library: every statement of the corpus parses, decodes, owns its
// texts after the reply is released, and reads back identically from the tree written out again
// in the map form and in the array form.
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "parser/morvel_sql_parser.h"
#include "sql/ast/ast_text.h"
#include "sql/ast/decode.h"

namespace morvel::sql::ast {
namespace real_reply_test {

std::vector<std::string> corpus() {
  const char* root = std::getenv("MORVEL_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/sql/tests/ast/corpus.sql");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && !line.starts_with("--")) out.push_back(line);
  }
  return out;
}

struct Parsed {
  Bytes reply;
  std::vector<Statement> statements;
  std::string error;
};

// Parses `sql`, decodes the reply in place, then releases the parser's buffer.
Parsed parse_and_decode(const std::string& sql) {
  Parsed p;
  ParserResult r = morvel_parse_sql(sql.c_str(), static_cast<int32_t>(sql.size()));
  if (r.is_error & 1) {
    p.error = r.error_msg ? std::string(r.error_msg, r.error_len) : "error";
    morvel_free_buffer(r.error_msg);
    return p;
  }
  if (r.data == nullptr) {
    p.error = "empty reply";
    return p;
  }
  p.reply.assign(r.data, r.data + r.data_len);
  auto decoded = decode_reply(ByteView(r.data, static_cast<size_t>(r.data_len)));
  morvel_free_buffer(r.data);  // the tree must not point into it
  if (!decoded) {
    const auto* e = decoded.error().get_if<ParserError::UnexpectedToken>();
    p.error = e ? e->found : "not a contract error";
    return p;
  }
  p.statements = std::move(*decoded);
  return p;
}

TEST(RealReplies, corpus_decodes_and_reads_back_from_both_forms) {
  const auto lines = corpus();
  ASSERT_GE(lines.size(), 300u);
  size_t checked = 0;
  for (const std::string& sql : lines) {
    Parsed p = parse_and_decode(sql);
    ASSERT_EQ(p.error, "") << sql;
    ASSERT_EQ(p.statements.size(), 1u) << sql;
    const std::string text = to_text(p.statements, true);

    // The parser leaves defaulted fields out; written back, every field is there.
    for (ReplyForm form : {ReplyForm::Map, ReplyForm::Array}) {
      auto again = decode_reply(encode_reply(p.statements, form));
      ASSERT_TRUE(again) << sql;
      EXPECT_EQ(to_text(*again, true), text) << sql;
    }
    ++checked;
  }
  EXPECT_EQ(checked, lines.size());
}

TEST(RealReplies, a_batch_of_statements_decodes_in_order_with_their_spans) {
  const auto lines = corpus();
  std::string batch;
  for (size_t i = 0; i < 120 && i < lines.size(); ++i) batch += lines[i] + ";\n";
  Parsed p = parse_and_decode(batch);
  ASSERT_EQ(p.error, "");
  ASSERT_EQ(p.statements.size(), std::min<size_t>(120, lines.size()));
  for (size_t i = 0; i < p.statements.size(); ++i) {
    EXPECT_EQ(p.statements[i].span.start.line, i + 1) << lines[i];
    Parsed one = parse_and_decode(lines[i]);
    ASSERT_EQ(one.error, "");
    EXPECT_EQ(to_text(p.statements[i]), to_text(one.statements[0])) << lines[i];
  }
}

TEST(RealReplies, decoded_trees_hold_what_the_sql_says) {
  struct Case {
    const char* sql;
    const char* text;
  } cases[] = {
      {"SELECT a FROM t WHERE b > 1",
       "[Select{distinct=false projection=[Expr{expr=ColumnRef{column=\"a\"}}] "
       "from=[Table{name=\"t\"}] selection=BinaryOp{left=ColumnRef{column=\"b\"} op=Gt "
       "right=Literal{literal=Number(\"1\")}} order_by=[]}]"},
      {"COMMIT", "[Commit]"},
      {"SAVEPOINT s1", "[Savepoint{name=\"s1\"}]"},
      {"PRAGMA cache_size = 1000", "[Pragma{name=\"cache_size\" value=1000}]"},
      {"SELECT CAST(a AS DECIMAL(10, 2)) FROM t",
       "[Select{distinct=false projection=[Expr{expr=Cast{expr=ColumnRef{column=\"a\"} "
       "target_type=Decimal{precision=10 scale=2}}}] from=[Table{name=\"t\"}] order_by=[]}]"},
  };
  for (const Case& c : cases) {
    Parsed p = parse_and_decode(c.sql);
    ASSERT_EQ(p.error, "") << c.sql;
    EXPECT_EQ(to_text(p.statements), c.text) << c.sql;
  }
}

}  // namespace real_reply_test
}  // namespace morvel::sql::ast
