// MERGE, COPY, SHOW and DESCRIBE: tree shapes, contract records and errors.

#include <gtest/gtest.h>

#include "parser/tests/tree_text.h"

namespace morvel::parser::test {
namespace {

// One row of each table in this file. What expected holds depends on the test: a tree text, a
// decoded reply or an error message.
struct MergeCopyCase {
  const char* sql;
  const char* expected;
};

TEST(MergeCopy, tree_shapes) {
  MergeCopyCase cases[] = {
      {"MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN UPDATE SET v = s.v WHEN NOT MATCHED "
       "THEN INSERT (id, v) VALUES (s.id, s.v)",
       "(Merge t s (opEq (ColumnRef t id) (ColumnRef s id)) (MergeWhen (ExprList (opEq v "
       "(ColumnRef s v)))) (MergeWhen (ColumnList id v) (ExprList (ColumnRef s id) (ColumnRef s "
       "v))))"},
      {"merge into t x using (SELECT 1 AS id) s on x.id = s.id when matched and s.deleted then "
       "delete returning *",
       "(Merge (Alias x t) (Alias s (FromDerived (Select (ExprList (Alias id 1))))) (opEq "
       "(ColumnRef x id) "
       "(ColumnRef s id)) (MergeWhen) (ReturningClause (Star)))"},
      {"COPY t (a, b) TO 'out.csv' WITH (FORMAT csv, HEADER)", "(Copy t)"},
      {"COPY (SELECT * FROM t) TO STDOUT", "(Copy (Select (ExprList (Star)) (FromClause t)))"},
      {"SHOW TABLES", "(Pragma show_tables)"},
      {"Show Tables", "(Pragma show_tables)"},
      {"SHOW INDEXES", "(Pragma show_indexes)"},
      {"SHOW INDEXES FROM t", "(Pragma show_indexes 't')"},
      {"DESC TABLE t", "(Pragma describe 't')"},
      {"describe t", "(Pragma describe 't')"},
  };
  for (const MergeCopyCase& c : cases) EXPECT_EQ(statementTree(c.sql), c.expected) << c.sql;
}

TEST(MergeCopy, contract_records) {
  // The records pin what the trees leave out. MERGE clauses keep their written order, and a
  // missing AND condition is nil. COPY option values come out in upper case, quoted or not, so
  // 'a=b=c' becomes "A=B=C", while a file path keeps its case. An option without a value, such as
  // HEADER, gets "TRUE". A repeated FORMAT is kept twice, in order, and a bare WITH gives an empty
  // list.
  MergeCopyCase cases[] = {
      {"MERGE INTO t USING s ON 1 WHEN MATCHED THEN DELETE WHEN NOT MATCHED THEN INSERT VALUES "
       "(1) WHEN NOT MATCHED AND 2 THEN DO NOTHING",
       "[{kind: {variant: \"Merge\", target: {variant: \"Table\", name: \"t\", alias: nil, "
       "columns: []}, source: {variant: \"Table\", name: \"s\", alias: nil, columns: []}, on: "
       "{kind: {variant: \"Literal\", literal: {variant: \"Number\", value: \"1\"}}}, clauses: "
       "[{matched: true, condition: nil, action: {variant: \"Delete\"}}, {matched: false, "
       "condition: nil, action: {variant: \"Insert\", columns: [], values: [{kind: {variant: "
       "\"Literal\", literal: {variant: \"Number\", value: \"1\"}}}]}}, {matched: false, "
       "condition: {kind: {variant: \"Literal\", literal: {variant: \"Number\", value: \"2\"}}}, "
       "action: {variant: \"DoNothing\"}}], returning: []}}]"},
      {"copy t from stdin",
       "[{kind: {variant: \"Copy\", source: {variant: \"Table\", name: \"t\", columns: []}, "
       "direction: \"From\", target: {variant: \"Stdin\"}, options: []}}]"},
      {"COPY t (a, b) TO 'out.csv' WITH (FORMAT csv, HEADER, DELIMITER ';', X 'a=b=c')",
       "[{kind: {variant: \"Copy\", source: {variant: \"Table\", name: \"t\", columns: [\"a\", "
       "\"b\"]}, direction: \"To\", target: {variant: \"File\", path: \"out.csv\"}, options: "
       "[{name: \"FORMAT\", value: \"CSV\"}, {name: \"HEADER\", value: \"TRUE\"}, {name: "
       "\"DELIMITER\", value: \";\"}, {name: \"X\", value: \"A=B=C\"}]}}]"},
      {"COPY t TO 'f' (FORMAT 'parquet', FORMAT csv)",
       "[{kind: {variant: \"Copy\", source: {variant: \"Table\", name: \"t\", columns: []}, "
       "direction: \"To\", target: {variant: \"File\", path: \"f\"}, options: [{name: "
       "\"FORMAT\", value: \"PARQUET\"}, {name: \"FORMAT\", value: \"CSV\"}]}}]"},
      {"COPY t TO 'f' WITH",
       "[{kind: {variant: \"Copy\", source: {variant: \"Table\", name: "
       "\"t\", columns: []}, direction: \"To\", target: {variant: \"File\", "
       "path: \"f\"}, options: []}}]"},
      {"SHOW TABLES", "[{kind: {variant: \"Pragma\", name: \"show_tables\", value: nil}}]"},
      {"DESC TABLE t", "[{kind: {variant: \"Pragma\", name: \"describe\", value: \"t\"}}]"},
  };
  // Without the second argument the reply text leaves out spans, which keeps the expected records
  // short.
  for (const MergeCopyCase& c : cases) EXPECT_EQ(replyText(c.sql), c.expected) << c.sql;
  // Only a part of the reply is searched for: VALUES in parentheses must be taken as a query
  // source, just as SELECT is.
  EXPECT_NE(replyText("COPY (VALUES (1)) TO STDOUT")
                .find("source: {variant: \"Query\", query: {variant: \"Values\""),
            std::string::npos);
  // DESCRIBE's statement span runs from its first word to the table name.
  EXPECT_NE(replyText("DESC TABLE tt", true)
                .find("value: \"tt\", span: {start: {line: 1, column: 1}, end: {line: 1, column: "
                      "13}}}"),
            std::string::npos);
  // The words stay usable as names.
  EXPECT_EQ(parseError("SELECT merge, copy, show FROM describe"), "OK");
}

TEST(MergeCopy, errors) {
  // The position is that of the token that could not be accepted, and "got" shows its kind and
  // text. At the end of the input that is tkEof, one column past the last byte: column 36 for the
  // first statement of 35 bytes. Fixed tokens are named by kind, as in "expected tkThen", while
  // words that the lexer leaves as identifiers are named by their spelling, as in "expected
  // MATCHED". Empty column lists are errors, and a COPY option takes one value at most, so in (a b
  // c) the c is refused.
  MergeCopyCase cases[] = {
      {"MERGE INTO t USING s ON t.id = s.id",
       "Parse error at line 1, col 36: MERGE requires at least one WHEN clause (got tkEof '')"},
      {"MERGE INTO t USING s ON t.id = s.id RETURNING *",
       "Parse error at line 1, col 37: MERGE requires at least one WHEN clause (got tkIdent "
       "'RETURNING')"},
      {"MERGE INTO t USING s ON 1 WHEN NOT MATCHED BY SOURCE THEN DELETE",
       "Parse error at line 1, col 44: expected tkThen (got tkBy 'BY')"},
      {"MERGE INTO t USING s ON 1 WHEN MATCHED THEN TRUNCATE",
       "Parse error at line 1, col 45: expected UPDATE, DELETE, INSERT, or DO NOTHING in MERGE "
       "(got tkIdent 'TRUNCATE')"},
      {"MERGE INTO t USING s ON 1 WHEN FOUND THEN DELETE",
       "Parse error at line 1, col 32: expected MATCHED (got tkIdent 'FOUND')"},
      {"MERGE INTO t USING s ON 1 WHEN MATCHED THEN DO SOMETHING",
       "Parse error at line 1, col 48: expected NOTHING (got tkIdent 'SOMETHING')"},
      {"MERGE INTO t USING s ON 1 WHEN NOT MATCHED THEN INSERT () VALUES (1)",
       "Parse error at line 1, col 57: expected MERGE INSERT column (got tkRParen ')')"},
      {"MERGE t USING s ON 1 WHEN MATCHED THEN DELETE",
       "Parse error at line 1, col 7: expected tkInto (got tkIdent 't')"},
      {"COPY t TO somefile",
       "Parse error at line 1, col 11: expected file path, STDIN, or STDOUT in COPY (got tkIdent "
       "'somefile')"},
      {"COPY t INTO 'f'",
       "Parse error at line 1, col 8: expected FROM or TO in COPY (got tkInto 'INTO')"},
      {"COPY (UPDATE t SET a = 1) TO STDOUT",
       "Parse error at line 1, col 7: expected SELECT, VALUES, or WITH query (got tkUpdate "
       "'UPDATE')"},
      {"COPY 1 TO STDOUT",
       "Parse error at line 1, col 6: expected COPY table name (got tkInteger '1')"},
      {"COPY t () TO STDOUT",
       "Parse error at line 1, col 9: expected COPY column (got tkRParen "
       "')')"},
      {"COPY t TO STDOUT (1)",
       "Parse error at line 1, col 19: expected COPY option (got tkInteger '1')"},
      {"COPY t TO STDOUT (a b c)",
       "Parse error at line 1, col 23: expected tkRParen (got tkIdent 'c')"},
      {"SHOW COLUMNS",
       "Parse error at line 1, col 6: expected TABLES or INDEXES after SHOW (got tkIdent "
       "'COLUMNS')"},
      {"DESCRIBE", "Parse error at line 1, col 9: expected table name (got tkEof '')"},
  };
  for (const MergeCopyCase& c : cases) EXPECT_EQ(parseError(c.sql), c.expected) << c.sql;
  // INSERT in a MERGE takes a single row. The statement is complete after (1), so the comma at
  // column 66 is read as the start of a new statement, and that explains the wording of the error.
  EXPECT_NE(parseError("MERGE INTO t USING s ON 1 WHEN NOT MATCHED THEN INSERT VALUES (1), (2)")
                .find("col 66: expected SQL statement"),
            std::string::npos);
}

}  // namespace
}  // namespace morvel::parser::test
