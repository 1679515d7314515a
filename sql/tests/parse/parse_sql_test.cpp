// The SQL text entry: input limits, top-level tokens and statement pieces, the number of parser
// calls, the set-operation chains of the piece-by-piece path, and the reply bounds that ordinary
// long statements and scripts pass.
#include "sql/parse/parse_sql.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "parser/morvel_sql_parser.h"
#include "sql/ast/ast_text.h"
#include "sql/ast/decode.h"
#include "sql/ast/json/ast_json.h"
#include "sql/executor/sql_error.h"

namespace morvel::sql {
namespace parse_sql_test {

// The real parser behind a call counter; with `refuse_chains` it refuses every text holding a
// set-operator word, so that parse_sql takes its piece-by-piece path.
std::atomic<int> g_calls{0};
std::atomic<bool> g_refuse_chains{false};

ParserResult counted_parse(const char* input, int32_t length) {
  ++g_calls;
  const std::string_view text(input, static_cast<size_t>(length));
  if (g_refuse_chains && (text.find("union") != text.npos || text.find("intersect") != text.npos ||
                          text.find("except") != text.npos)) {
    static const char kRefusal[] = "Parse error at line 1, col 1: refused";
    return morvel_parse_sql(kRefusal, 3);  // "Par" is no statement: an error record
  }
  return morvel_parse_sql(input, length);
}

std::once_flag g_started;
const ParserLibrary kCounted{&morvel_parser_init, &morvel_parser_version, &counted_parse,
                             &morvel_free_buffer, &g_started};

class ParseSql : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls = 0;
    g_refuse_chains = false;
  }
  void TearDown() override { g_refuse_chains = false; }
};

const ParserError::UnexpectedToken* token_error(
    const Result<std::vector<ast::Statement>, ParserError>& r) {
  return r ? nullptr : r.error().get_if<ParserError::UnexpectedToken>();
}

TEST_F(ParseSql, input_limits) {
  std::string exact = "SELECT 1 ";
  exact.resize(1048576, ' ');
  auto r = parse_sql(exact);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u);

  std::string over = exact + " ";
  over[20] = '\0';  // the size is reported first
  r = parse_sql(over);
  ASSERT_NE(token_error(r), nullptr);
  EXPECT_EQ(token_error(r)->expected, "SQL input at most 1048576 UTF-8 bytes");
  EXPECT_EQ(token_error(r)->found, "SQL input exceeds byte limit");
  EXPECT_EQ(token_error(r)->position.line, 0u);

  r = parse_sql(std::string_view("SELECT 1\0", 9));
  ASSERT_NE(token_error(r), nullptr);
  EXPECT_EQ(token_error(r)->expected, "valid SQL without interior NUL bytes");
  EXPECT_EQ(token_error(r)->found, "interior NUL byte");

  // The NUL is found wherever it stands: in any block of the folding pass, in its last bytes,
  // inside a quoted run or a comment, also one that runs past several blocks.
  for (const std::string& around : {std::string("SELECT 1 -- "), std::string("SELECT '"),
                                    std::string("SELECT /* "), std::string("SELECT 1 ")}) {
    for (size_t at = 0; at < 200; ++at) {
      std::string text = around + std::string(200, 'x');
      text[std::min(around.size() + at, text.size() - 1)] = '\0';
      r = parse_sql(text);
      ASSERT_NE(token_error(r), nullptr) << around << at;
      EXPECT_EQ(token_error(r)->found, "interior NUL byte") << around << at;
      text.resize(around.size() + at + 1);
      r = parse_sql(text);
      ASSERT_NE(token_error(r), nullptr) << around << at;
      EXPECT_EQ(token_error(r)->found, "interior NUL byte") << around << at;
    }
  }
}

TEST_F(ParseSql, top_level_words_and_statement_pieces) {
  using K = TopLevelToken::Kind;
  EXPECT_EQ(pre_tokenize_sql("SELECT 'a;b' FROM (SELECT 1; x) -- ;\n; \"u;\" /* ; */ 1e5union"),
            (std::vector<TopLevelToken>{
                {0, 6, K::Word}, {13, 17, K::Word}, {37, 38, K::Semicolon}, {55, 60, K::Word}}));
  const std::string text = "SELECT 1; ;; SELECT 2;  \u3000";
  EXPECT_EQ(split_statements(text, pre_tokenize_sql(text)),
            (std::vector<StatementPiece>{{0, 8}, {12, 21}}));
  EXPECT_TRUE(split_statements(";;;", pre_tokenize_sql(";;;")).empty());

  struct Case {
    const char* word;
    std::optional<ast::SetOperator> op;
  } words[] = {{"union", ast::SetOperator::Union},
               {"UnIoN", ast::SetOperator::Union},
               {"INTERSECT", ast::SetOperator::Intersect},
               {"except", ast::SetOperator::Except},
               {"unions", std::nullopt},
               {"union_all", std::nullopt},
               {"UNION1", std::nullopt},
               {"all", std::nullopt}};
  for (const Case& c : words) EXPECT_EQ(is_set_operator_word(c.word), c.op) << c.word;
}

TEST_F(ParseSql, parser_calls_per_text) {
  struct Case {
    const char* sql;
    int calls;
    size_t statements;
  } cases[] = {
      {"SELECT 1; SELECT 2; SELECT 'a;b'", 1, 3},
      {"SELECT (SELECT 1 UNION SELECT 2)", 1, 1},
      {"SELECT unions FROM t", 1, 1},
      {"SELECT \"union\" FROM t /* union */", 1, 1},
      {"WITH q AS (SELECT 1 UNION SELECT 2) SELECT * FROM q", 1, 1},
      {"", 1, 0},
      {";;;", 1, 0},
      {"SELECT 1 UNION SELECT 2; SELECT 3", 1, 2},  // the whole-text attempt succeeds
  };
  for (const Case& c : cases) {
    g_calls = 0;
    auto r = parse_sql(kCounted, c.sql);
    ASSERT_TRUE(r) << c.sql;
    EXPECT_EQ(r->size(), c.statements) << c.sql;
    EXPECT_EQ(g_calls, c.calls) << c.sql;
  }
}

// The chains the piece-by-piece path assembles are the trees the parser builds itself.
TEST_F(ParseSql, piece_by_piece_chains_match_the_parsers_own) {
  const char* cases[] = {
      "SELECT a FROM t UNION SELECT b FROM u INTERSECT SELECT c FROM v EXCEPT SELECT d FROM w",
      "SELECT 1 INTERSECT SELECT 2 UNION ALL SELECT 3",
      "VALUES (1) UNION ALL SELECT 2 ORDER BY 1 LIMIT 5 OFFSET 1",
      "SELECT 1 UNION SELECT all_cols FROM t",
      "SELECT x FROM t EXCEPT ALL SELECT y FROM u INTERSECT ALL SELECT z FROM v ORDER BY 1 DESC",
  };
  for (const char* sql : cases) {
    auto own = parse_sql(sql);
    ASSERT_TRUE(own) << sql;
    g_refuse_chains = true;
    g_calls = 0;
    auto assembled = parse_sql(kCounted, sql);
    g_refuse_chains = false;
    ASSERT_TRUE(assembled) << sql;
    EXPECT_GT(g_calls, 2) << sql;
    EXPECT_EQ(ast::to_text(*assembled), ast::to_text(*own)) << sql;
  }
}

// «A UNION B INTERSECT C EXCEPT D»: head A with [UNION (B with [INTERSECT C]), EXCEPT D].
TEST_F(ParseSql, intersect_binds_before_union_and_except) {
  g_refuse_chains = true;
  auto r =
      parse_sql(kCounted, "SELECT 'a' UNION SELECT 'b' INTERSECT SELECT 'c' EXCEPT SELECT 'd'");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  // The one select item of an operand, as text.
  auto text_of = [](const ast::QueryBody& q) {
    const auto& items = std::get<ast::Select>(q.value).projection;
    return items.size() == 1 ? ast::to_text(std::get<ast::SelectItem::Expr>(items[0].value).expr)
                             : std::string("?");
  };
  const auto& a = std::get<ast::Select>((*r)[0].kind.value);
  ASSERT_EQ(a.set_operations.size(), 2u);
  EXPECT_EQ(a.set_operations[0].op, ast::SetOperator::Union);
  EXPECT_EQ(a.set_operations[1].op, ast::SetOperator::Except);
  EXPECT_EQ(text_of(*a.set_operations[1].right), "Literal{literal=String(\"d\")}");
  const auto& b = std::get<ast::Select>(a.set_operations[0].right->value);
  EXPECT_EQ(text_of(*a.set_operations[0].right), "Literal{literal=String(\"b\")}");
  ASSERT_EQ(b.set_operations.size(), 1u);
  EXPECT_EQ(b.set_operations[0].op, ast::SetOperator::Intersect);
  EXPECT_EQ(text_of(*b.set_operations[0].right), "Literal{literal=String(\"c\")}");
}

TEST_F(ParseSql, chain_positions_and_statement_pieces) {
  g_refuse_chains = true;
  const std::string sql = "SELECT 1;\nSELECT 2\n\n    UNION  ALL\n  SELECT 3 FROM t";
  auto r = parse_sql(kCounted, sql);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  const auto& head = std::get<ast::Select>((*r)[1].kind.value);
  ASSERT_EQ(head.set_operations.size(), 1u);
  const ast::SetOperation& op = head.set_operations[0];
  EXPECT_TRUE(op.all);
  EXPECT_EQ(op.span, (ast::Span{{4, 5}, {4, 9}}));
  // The assembled statement has the head query's own span.
  EXPECT_EQ((*r)[1].span, head.span);
}

// An error of a piece or operand parsed alone is reported where it stands in the caller's text.
TEST_F(ParseSql, errors_of_pieces_and_operands_are_positions_in_the_text) {
  struct Case {
    const char* sql;
    uint64_t line;
    uint64_t column;
    const char* found;  // the start of the found text
  } cases[] = {
      {"SELECT a FROM t\nUNION\nSELECT b FROM u WHERE", 3, 22, "Parse error at line 1, col 22"},
      {"SELECT 1;\nSELECT 1 UNION SELECT 2;\nSELEC 3", 3, 1, "Parse error at line 2, col 1"},
      {"-- c\nSELECT 1 UNION", 2, 15, "0 statements"},
      {"SELECT 1 UNION\n  SELECT 2 FROM", 2, 16, "Parse error at line 1, col 14"},
      {"SELECT 1 UNION   SELECT 2 FROM", 1, 31, "Parse error at line 1, col 14"},
      {"SELECT 1 UNION SELECT 2; SELECT 3 FROM t WHERE", 1, 47, "Parse error at line 1, col 23"},
      {"SELECT 1 UNION INSERT INTO t VALUES (1)", 1, 16, "non-query statement"},
  };
  for (const Case& c : cases) {
    for (bool refuse : {false, true}) {
      g_refuse_chains = refuse;  // the piece-by-piece path either way
      auto r = parse_sql(kCounted, c.sql);
      ASSERT_NE(token_error(r), nullptr) << c.sql;
      EXPECT_EQ(token_error(r)->position.line, c.line) << c.sql;
      EXPECT_EQ(token_error(r)->position.column, c.column) << c.sql;
      EXPECT_TRUE(token_error(r)->found.starts_with(c.found))
          << c.sql << ": " << token_error(r)->found;
    }
  }
  // A literal fault in a later operand keeps its kind.
  auto r = parse_sql("SELECT 1 UNION\nSELECT 0x42F");
  ASSERT_FALSE(r);
  const auto* number = r.error().get_if<ParserError::InvalidNumber>();
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(number->position.line, 2u);
  EXPECT_EQ(number->position.column, 8u);
}

TEST_F(ParseSql, errors_of_the_piece_by_piece_path) {
  struct Case {
    const char* sql;
    const char* expected;
    const char* found;
  } cases[] = {
      {"SELECT 1 UNION", "exactly one query body per set-operation input", "0 statements"},
      {"UNION SELECT 1", "exactly one query body per set-operation input", "0 statements"},
      {"SELECT 1 UNION INSERT INTO t VALUES (1)", "SELECT or VALUES query in set operation",
       "non-query statement"},
      // The head's own ORDER BY, LIMIT or OFFSET would be lost: refused.
      {"SELECT a FROM t LIMIT 1 UNION ALL SELECT b FROM u",
       "ORDER BY, LIMIT or OFFSET only after the last set-operation input",
       "ORDER BY, LIMIT or OFFSET on the first set-operation input"},
      {"SELECT a FROM t ORDER BY a UNION SELECT b FROM u ORDER BY b LIMIT 5",
       "ORDER BY, LIMIT or OFFSET only after the last set-operation input",
       "ORDER BY, LIMIT or OFFSET on the first set-operation input"},
      {"VALUES (1) OFFSET 2 EXCEPT VALUES (2)",
       "ORDER BY, LIMIT or OFFSET only after the last set-operation input",
       "ORDER BY, LIMIT or OFFSET on the first set-operation input"},
  };
  for (const Case& c : cases) {
    auto r = parse_sql(c.sql);
    ASSERT_NE(token_error(r), nullptr) << c.sql;
    EXPECT_EQ(token_error(r)->expected, c.expected) << c.sql;
    EXPECT_EQ(token_error(r)->found, c.found) << c.sql;
  }
}

std::string repeated(const std::string& item, int n, const std::string& sep) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? sep : "") + item;
  return s;
}

// Every statement the parser accepts within its input limit passes the reply bounds and the
// JSON form: real long statements, the parser's deepest trees (its tree-height limit is 1000
// nodes) and the widest select list that fits the input limit. The JSON form bounds only the
// nesting, so its round trip is shown on a list just past a 16-bit element count rather than on
// the widest one, whose round trip took most of a minute under the sanitizers.
TEST_F(ParseSql, long_statements_and_scripts_pass_the_reply_bounds) {
  std::string insert = "INSERT INTO t VALUES ";
  for (int i = 0; i < 4905; ++i) insert += (i ? ", (" : "(") + std::to_string(i) + ",'a')";
  std::string in_list = "SELECT a FROM t WHERE a IN (";
  for (int i = 0; i < 9716; ++i) in_list += (i ? "," : "") + std::to_string(i);
  in_list += ")";
  std::string whens = "SELECT CASE a";
  for (int i = 0; i < 2569; ++i) whens += " WHEN " + std::to_string(i) + " THEN 'x'";
  whens += " END FROM t";
  std::string script;
  for (int i = 0; i < 1000; ++i) {
    script += "SELECT a, b FROM t JOIN u ON t.id = u.id WHERE a > " + std::to_string(i) + ";\n";
  }
  const std::string widest = "SELECT " + repeated("1", 524285, ",");
  ASSERT_EQ(widest.size(), 1048576u);
  struct Case {
    const char* name;
    std::string sql;
    size_t statements;
    bool json = true;
  } cases[] = {
      {"4905-row INSERT", insert, 1},
      {"9716-value IN list", in_list, 1},
      {"6095 projected columns", "SELECT " + repeated("c", 6095, ", ") + " FROM t", 1},
      {"2569 WHENs", whens, 1},
      {"998-term OR chain", "SELECT a FROM t WHERE " + repeated("x", 998, " OR "), 1},
      {"996-term AND chain of comparisons in a view",
       "CREATE VIEW v AS SELECT a FROM t WHERE " + repeated("x = 1", 996, " AND "), 1},
      {"997 subscripts", "SELECT a" + repeated("[1]", 997, ""), 1},
      {"997 JSON accesses", "SELECT a" + repeated("->'k'", 997, ""), 1},
      {"1000 statements", script, 1000},
      {"65540 projected literals", "SELECT " + repeated("1", 65540, ","), 1},
      {"a select list as wide as the input limit", widest, 1, false},
  };
  for (const Case& c : cases) {
    auto r = parse_sql(c.sql);
    ASSERT_TRUE(r) << c.name << ": "
                   << (r ? "" : SqlError::from_parser_error(r.error()).to_string());
    ASSERT_EQ(r->size(), c.statements) << c.name;
    // Every one of them (the widest aside) has a stored JSON form that reads back as the same
    // tree.
    if (c.statements != 1 || !c.json) continue;
    std::string json;
    ASSERT_TRUE(ast::write_ast_json((*r)[0], json, ast::JsonForm::Stored)) << c.name;
    auto back = ast::read_statement_json(json);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message;
    EXPECT_EQ(ast::to_text(*back, true), ast::to_text((*r)[0], true)) << c.name;
  }
  // The parser's own refusal comes first for a taller tree.
  auto taller = parse_sql("SELECT a FROM t WHERE " + repeated("x = 1", 1001, " OR "));
  ASSERT_NE(token_error(taller), nullptr);
  EXPECT_NE(token_error(taller)->found.find("syntax tree depth exceeds 1000"), std::string::npos)
      << token_error(taller)->found;
}

// A reply larger than its text calls for is still refused, naming the bound it broke.
TEST_F(ParseSql, reply_bounds_follow_the_text) {
  const ast::ReplyLimits least = ast::ReplyLimits::for_input(10);
  EXPECT_EQ(least.bytes, 1048576u);
  EXPECT_EQ(least.values, 262144u);
  const ast::ReplyLimits large = ast::ReplyLimits::for_input(1048576);
  EXPECT_EQ(large.bytes, 256u * 1048576u);
  EXPECT_EQ(large.values, 64u * 1048576u);
  EXPECT_EQ(large.array_elements, 1048576u);
  // A 100 KiB text's reply (1.1 million values), judged by the bounds of a 100-byte text.
  const std::string sql = "SELECT " + repeated("1", 50000, ",");
  ParserResult r = morvel_parse_sql(sql.data(), static_cast<int32_t>(sql.size()));
  ASSERT_FALSE(r.is_error & 1);
  const ByteView reply(r.data, static_cast<size_t>(r.data_len));
  auto small = ast::decode_reply_scanned(reply, ast::ReplyLimits::for_input(100));
  auto fitting = ast::decode_reply_scanned(reply, ast::ReplyLimits::for_input(sql.size()));
  morvel_free_buffer(r.data);
  ASSERT_NE(token_error(small), nullptr);
  EXPECT_EQ(token_error(small)->found, "MessagePack collection limit of 262144 values exceeded");
  EXPECT_TRUE(fitting);
}

// Literals the parser refuses at the literal reach the caller with their own codes, at the
// literal's position in the caller's text.
TEST_F(ParseSql, literal_faults_keep_their_kind_and_position) {
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"SELECT 'hello", "error[MORVEL-P003]: unterminated string literal at line 1, column 8"},
      {"SELECT \"my_col", "error[MORVEL-P003]: unterminated string literal at line 1, column 8"},
      {"SELECT 1;\nINSERT INTO t VALUES (1, 'a);\nSELECT 2",
       "error[MORVEL-P003]: unterminated string literal at line 2, column 26"},
      {"SELECT 1e400", "error[MORVEL-P004]: invalid number literal '1e400' at line 1, column 8"},
      {"SELECT 1 FROM t WHERE -1e400 < a",
       "error[MORVEL-P004]: invalid number literal '1e400' at line 1, column 24"},
      {"SELECT 123456789012345678901234567890123",
       "error[MORVEL-P004]: invalid number literal '123456789012345678901234567890123' at line "
       "1, column 8"},
      {"SELECT 0x42F", "error[MORVEL-P004]: invalid number literal '0x42f' at line 1, column 8"},
      {"SELECT 1_000", "error[MORVEL-P004]: invalid number literal '1_000' at line 1, column 8"},
      {"SELECT 7days", "error[MORVEL-P004]: invalid number literal '7days' at line 1, column 8"},
      {"SELECT a\nFROM t\nWHERE b > 10abc",
       "error[MORVEL-P004]: invalid number literal '10abc' at line 3, column 11"},
      {"SELECT 0b101 UNION SELECT 2",
       "error[MORVEL-P004]: invalid number literal '0b101' at line 1, column 8"},
      // Other texts keep the general kind.
      {"SELECT 'it''s' FROM",
       "error[MORVEL-P001]: unexpected token: expected valid SQL, found "
       "Parse error at line 1, col 20: expected table name (got tkEof '') "
       "at line 1, column 20"},
  };
  for (const Case& c : cases) {
    auto r = parse_sql(c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(SqlError::from_parser_error(r.error()).to_string(), c.error) << c.sql;
  }
}

}  // namespace parse_sql_test
}  // namespace morvel::sql
