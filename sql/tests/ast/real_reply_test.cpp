// Real replies of the parser library: every statement of the corpus parses, decodes, owns its
// texts after the reply is released, reads back identically from the tree written out again
// in the map form and in the array form, and decodes to the tree checked in beside the corpus
// (corpus_trees.txt; MORVEL_REGENERATE_CORPUS=1 writes it anew from the current decoder).
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "parser/morvel_sql_parser.h"
#include "sql/ast/ast_text.h"
#include "sql/ast/decode.h"

namespace morvel::sql::ast {
namespace real_reply_test {

std::string source_path(const char* name) {
  const char* root = std::getenv("MORVEL_SOURCE_DIR");
  return std::string(root ? root : ".") + "/sql/tests/ast/" + name;
}

std::vector<std::string> corpus() {
  std::ifstream in(source_path("corpus.sql"));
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

// The checked-in trees: a statement line, then "=> " and its tree, then an empty line.
std::map<std::string, std::string> expected_trees() {
  std::ifstream in(source_path("corpus_trees.txt"));
  std::map<std::string, std::string> out;
  std::string sql, line;
  while (std::getline(in, line)) {
    if (line.starts_with("=> ")) {
      out[sql] = line.substr(3);
    } else if (!line.empty()) {
      sql = line;
    }
  }
  return out;
}

// Where two texts part, with some text before it, so a failure names the field.
std::string first_difference(const std::string& want, const std::string& got) {
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  const size_t from = i > 60 ? i - 60 : 0;
  return "expected ..." + want.substr(from, 120) + "\n  decoded ..." + got.substr(from, 120);
}

TEST(RealReplies, corpus_decodes_to_the_checked_in_trees) {
  const auto lines = corpus();
  ASSERT_GE(lines.size(), 500u);
  if (std::getenv("MORVEL_REGENERATE_CORPUS") != nullptr) {
    std::ofstream out(source_path("corpus_trees.txt"));
    out << "# The decoded tree of each statement of corpus.sql (fields at their default left "
           "out).\n"
           "# Written by real_reply_test with MORVEL_REGENERATE_CORPUS=1; read every change.\n\n";
    for (const std::string& sql : lines) {
      Parsed p = parse_and_decode(sql);
      ASSERT_EQ(p.error, "") << sql;
      out << sql << "\n=> " << to_text(p.statements) << "\n\n";
    }
    GTEST_SKIP() << "corpus_trees.txt written";
  }
  const auto trees = expected_trees();
  for (const std::string& sql : lines) {
    const auto it = trees.find(sql);
    ASSERT_NE(it, trees.end()) << "no tree checked in for: " << sql;
    Parsed p = parse_and_decode(sql);
    ASSERT_EQ(p.error, "") << sql;
    const std::string got = to_text(p.statements);
    EXPECT_EQ(got, it->second) << sql << "\n  " << first_difference(it->second, got);
  }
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
