// Statement list, dispatch, EXPLAIN, PRAGMA, transactions and savepoints.

#include <gtest/gtest.h>

#include "parser/tests/tree_text.h"

namespace morvel::parser::test {
namespace {

// The expected text is a decoded reply in the tests of successful statements and an error message
// in the error test.
struct StatementCase {
  const char* sql;
  const char* expected;
};

// The error cases write %s where this long list belongs, and the loop that runs them puts it in.
// It is a plain text replacement, not a printf format.
const char* kNoStatement =
    "expected SQL statement (SHOW, DESCRIBE, EXPLAIN, WITH, SELECT, INSERT, UPDATE, DELETE, "
    "MERGE, COPY, CREATE, DROP, ALTER, TRUNCATE, PRAGMA, BEGIN, START TRANSACTION, SET "
    "TRANSACTION, COMMIT, ROLLBACK, SAVEPOINT, RELEASE)";

// Variant of every top-level statement, comma separated.
std::string kinds(const std::string& reply) {
  // Works on the decoded text of a reply by counting open brackets. A list such as [{kind:
  // {variant: "Select" opens the list at depth 1, the statement at 2 and its kind at 3. Statements
  // nested in subqueries or EXPLAIN lie deeper and are left out. Brackets within quoted values are
  // counted as well, so the inputs should not contain unbalanced ones.
  std::string out;
  int depth = 0;
  for (size_t i = 0; i < reply.size(); ++i) {
    char c = reply[i];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    // The depth has already been raised for the bracket at i, so 3 means that this bracket opens
    // the kind record. The text just before it must be "kind: ", which rules out other records at
    // the same depth.
    if (depth == 3 && reply.compare(i, 10, "{variant: ") == 0 &&
        reply.compare(i - 6, 6, "kind: ") == 0) {
      // "{variant: " is 10 characters long and a quote follows, so the name starts 11 characters
      // on and runs to the next quote.
      size_t start = i + 11;
      if (!out.empty()) out += ",";
      out += reply.substr(start, reply.find('"', start) - start);
    }
  }
  return out;
}

TEST(Statements, statement_list_separators) {
  // Extra semicolons add no statements to the list.
  EXPECT_EQ(kinds(replyText("SELECT 1;;;SELECT 2;")), "Select,Select");
  // The semicolon is optional: a keyword that can start a statement also ends the one before it.
  EXPECT_EQ(kinds(replyText("SELECT 1 SELECT 2")), "Select,Select");
  EXPECT_EQ(kinds(replyText("BEGIN; COMMIT; ROLLBACK")), "Begin,Commit,Rollback");
  // Input made only of separators is a success with an empty list, not an error.
  EXPECT_EQ(replyText(";;"), "[]");
  // Parameters are numbered per statement.
  std::string reply = replyText("SELECT ?; SELECT ?");
  // Numbering that ran on across the batch would give the second parameter index 2. The check
  // after this one makes sure that indexes are present in the text at all, as the first could
  // otherwise pass for the wrong reason.
  EXPECT_EQ(reply.find("index: 2"), std::string::npos);
  EXPECT_NE(reply.find("index: 1"), std::string::npos);
}

TEST(Statements, transaction_and_pragma_records) {
  StatementCase cases[] = {
      {"PRAGMA cache_size", "[{kind: {variant: \"Pragma\", name: \"cache_size\", value: nil}}]"},
      {"PRAGMA cache_size = 1000",
       "[{kind: {variant: \"Pragma\", name: \"cache_size\", value: 1000}}]"},
      {"PRAGMA journal = 'wal'",
       "[{kind: {variant: \"Pragma\", name: \"journal\", value: \"wal\"}}]"},
      {"PRAGMA x = 9223372036854775807",
       "[{kind: {variant: \"Pragma\", name: \"x\", value: 9223372036854775807}}]"},
      {"BEGIN", "[{kind: {variant: \"Begin\", isolation_level: nil, access_mode: nil}}]"},
      {"BEGIN TRANSACTION",
       "[{kind: {variant: \"Begin\", isolation_level: nil, access_mode: nil}}]"},
      {"START TRANSACTION READ WRITE",
       "[{kind: {variant: \"Begin\", isolation_level: nil, access_mode: \"ReadWrite\"}}]"},
      {"BEGIN TRANSACTION ISOLATION LEVEL SERIALIZABLE, READ ONLY",
       "[{kind: {variant: \"Begin\", isolation_level: \"Serializable\", access_mode: "
       "\"ReadOnly\"}}]"},
      {"set transaction isolation level repeatable read",
       "[{kind: {variant: \"SetTransaction\", isolation_level: \"RepeatableRead\", access_mode: "
       "nil}}]"},
      {"SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED",
       "[{kind: {variant: \"SetTransaction\", isolation_level: \"ReadUncommitted\", access_mode: "
       "nil}}]"},
      {"SET TRANSACTION ISOLATION LEVEL READ COMMITTED",
       "[{kind: {variant: \"SetTransaction\", isolation_level: \"ReadCommitted\", access_mode: "
       "nil}}]"},
      {"COMMIT TRANSACTION", "[{kind: {variant: \"Commit\"}}]"},
      {"ROLLBACK TRANSACTION", "[{kind: {variant: \"Rollback\"}}]"},
      {"ROLLBACK TO s", "[{kind: {variant: \"RollbackToSavepoint\", name: \"s\"}}]"},
      {"ROLLBACK TRANSACTION TO SAVEPOINT s",
       "[{kind: {variant: \"RollbackToSavepoint\", name: \"s\"}}]"},
      {"SAVEPOINT begin", "[{kind: {variant: \"Savepoint\", name: \"begin\"}}]"},
      {"RELEASE SAVEPOINT s", "[{kind: {variant: \"ReleaseSavepoint\", name: \"s\"}}]"},
      {"RELEASE s", "[{kind: {variant: \"ReleaseSavepoint\", name: \"s\"}}]"},
      {"EXPLAIN PRAGMA cache_size",
       "[{kind: {variant: \"Explain\", analyze: false, format: \"Text\", statement: {kind: "
       "{variant: \"Pragma\", name: \"cache_size\", value: nil}}}}]"},
      {"explain (analyze, format json) values (1)",
       "[{kind: {variant: \"Explain\", analyze: true, format: \"Json\", statement: {kind: "
       "{variant: \"Values\", rows: [[{kind: {variant: \"Literal\", literal: {variant: \"Number\", "
       "value: \"1\"}}}]], set_operations: [], order_by: [], limit: nil, offset: nil, "
       "limit_with_ties: false}}}}]"},
  };
  for (const StatementCase& c : cases) EXPECT_EQ(replyText(c.sql), c.expected) << c.sql;
}

TEST(Statements, spans_of_statements) {
  // End columns are inclusive: the text is 17 characters long and the span ends at column 17.
  EXPECT_EQ(replyText("BEGIN TRANSACTION", true),
            "[{kind: {variant: \"Begin\", isolation_level: nil, access_mode: nil}, span: {start: "
            "{line: 1, column: 1}, end: {line: 1, column: 17}}}]");
  EXPECT_EQ(replyText("SAVEPOINT sp1", true),
            "[{kind: {variant: \"Savepoint\", name: \"sp1\"}, span: {start: {line: 1, column: 1}, "
            "end: {line: 1, column: 13}}}]");
  // The span of the SELECT covers only its keyword, columns 17 to 22, and leaves out the literal
  // at column 24. The EXPLAIN takes its end from the inner statement, so it stops at column 22
  // too.
  std::string explain = replyText("EXPLAIN ANALYZE SELECT 1", true);
  EXPECT_NE(explain.find("}, span: {start: {line: 1, column: 17}, end: {line: 1, column: 22}}}}, "
                         "span: {start: {line: 1, column: 1}, end: {line: 1, column: 22}}}]"),
            std::string::npos)
      << explain;
}

TEST(Statements, errors) {
  StatementCase cases[] = {
      {")", "Parse error at line 1, col 1: %s (got tkRParen ')')"},
      {"GRANT x", "Parse error at line 1, col 1: %s (got tkIdent 'GRANT')"},
      {"SELECT 1 )", "Parse error at line 1, col 10: %s (got tkRParen ')')"},
      {"PRAGMA x = -1",
       "Parse error at line 1, col 12: expected integer or string pragma value (got tkMinus '-')"},
      {"PRAGMA x = on",
       "Parse error at line 1, col 12: expected integer or string pragma value (got tkOn 'on')"},
      {"PRAGMA x = 9223372036854775808", "Parsed integer outside of valid range"},
      {"PRAGMA cache_size(1000)", "Parse error at line 1, col 18: %s (got tkLParen '(')"},
      {"PRAGMA 5", "Parse error at line 1, col 8: expected pragma name (got tkInteger '5')"},
      {"START", "Parse error at line 1, col 6: expected tkTransaction (got tkEof '')"},
      {"BEGIN DEFERRED",
       "Parse error at line 1, col 7: unsupported transaction characteristic (got tkIdent "
       "'DEFERRED')"},
      {"BEGIN TRANSACTION ISOLATION LEVEL SERIALIZABLE READ ONLY",
       "Parse error at line 1, col 48: %s (got tkIdent 'READ')"},
      {"SET TRANSACTION",
       "Parse error at line 1, col 16: expected transaction characteristic (got tkEof '')"},
      {"SET TRANSACTION READ COMMITTED",
       "Parse error at line 1, col 22: expected ONLY or WRITE after READ (got tkIdent "
       "'COMMITTED')"},
      {"SET TRANSACTION ISOLATION LEVEL READ COMMITTED, ISOLATION LEVEL SERIALIZABLE",
       "Parse error at line 1, col 49: duplicate transaction isolation level (got tkIdent "
       "'ISOLATION')"},
      {"SET TRANSACTION READ WRITE, READ ONLY",
       "Parse error at line 1, col 29: duplicate transaction access mode (got tkIdent 'READ')"},
      {"SET TRANSACTION READ WRITE,",
       "Parse error at line 1, col 28: expected transaction characteristic after comma (got tkEof "
       "'')"},
      {"SET TRANSACTION ISOLATION x",
       "Parse error at line 1, col 27: expected level (got tkIdent 'x')"},
      {"SET TRANSACTION ISOLATION LEVEL 5",
       "Parse error at line 1, col 33: expected transaction isolation level (got tkInteger '5')"},
      {"SET TRANSACTION ISOLATION LEVEL READ x",
       "Parse error at line 1, col 38: expected COMMITTED or UNCOMMITTED after READ (got tkIdent "
       "'x')"},
      {"SET TRANSACTION ISOLATION LEVEL REPEATABLE x",
       "Parse error at line 1, col 44: expected read (got tkIdent 'x')"},
      {"SAVEPOINT", "Parse error at line 1, col 10: expected savepoint name (got tkEof '')"},
      {"EXPLAIN ANALYZE (ANALYZE) SELECT 1",
       "Parse error at line 1, col 18: duplicate ANALYZE explain option (got tkIdent 'ANALYZE')"},
      {"EXPLAIN (FORMAT JSON, FORMAT TEXT) SELECT 1",
       "Parse error at line 1, col 23: duplicate FORMAT explain option (got tkIdent 'FORMAT')"},
      {"EXPLAIN () SELECT 1",
       "Parse error at line 1, col 10: expected ANALYZE or FORMAT explain option (got tkRParen "
       "')')"},
      {"EXPLAIN (ANALYZE,) SELECT 1",
       "Parse error at line 1, col 18: expected ANALYZE or FORMAT explain option (got tkRParen "
       "')')"},
      {"EXPLAIN (FORMAT YAML) SELECT 1",
       "Parse error at line 1, col 17: expected JSON or TEXT explain format (got tkIdent 'YAML')"},
      {"EXPLAIN (ANALYZE SELECT 1",
       "Parse error at line 1, col 18: expected tkRParen (got tkSelect 'SELECT')"},
      {"EXPLAIN BEGIN",
       "Parse error at line 1, col 14: EXPLAIN requires a query, DML, DDL, or PRAGMA statement "
       "(got tkEof '')"},
      {"EXPLAIN SAVEPOINT s; SELECT 1",
       "Parse error at line 1, col 22: EXPLAIN requires a query, DML, DDL, or PRAGMA statement "
       "(got tkSelect 'SELECT')"},
      {"EXPLAIN EXPLAIN SELECT 1",
       "Parse error at line 1, col 9: EXPLAIN requires a query, DML, DDL, or PRAGMA statement (got "
       "tkExplain 'EXPLAIN')"},
  };
  for (const StatementCase& c : cases) {
    std::string expected = c.expected;
    // Entries without the placeholder are used as they stand. In the others the first occurrence
    // is replaced, and no entry has more than one.
    if (size_t at = expected.find("%s"); at != std::string::npos)
      expected.replace(at, 2, kNoStatement);
    EXPECT_EQ(parseError(c.sql), expected) << c.sql;
  }
}

}  // namespace
}  // namespace morvel::parser::test
