// Queries: SELECT clauses, set operations, the query tail, WITH, FROM items and GROUP BY, as
// trees and as contract records.

#include <gtest/gtest.h>

#include "parser/tests/tree_text.h"

namespace morvel::parser::test {
namespace {

// One row shared by the tree and error tests: expected is the printed syntax tree in the first
// two, and the full error text in errors and writer_value_errors.
struct QueryCase {
  const char* sql;
  const char* expected;
};

// Set operations do not nest: each further operand hangs on the first Select as a SetOp child, in
// source order. SetOp0 is UNION, SetOp1 INTERSECT and SetOp2 EXCEPT, with All added for ALL. So 1
// INTERSECT 2 UNION 3 prints SetOp1 and then SetOp0 as siblings, and the tree records no
// precedence between them.
TEST(Query, select_and_set_operation_trees) {
  // The tail is normalised: OFFSET 5 ROWS LIMIT 10 and LIMIT 10 OFFSET 5 print the same tree,
  // LIMIT ALL adds no node, and FETCH becomes a LimitClause whose count is 1 when left out. The
  // tree text omits details such as WITH TIES and NULLS FIRST; contract_records checks those in
  // the reply. An Alias prints its name before the expression, and an explicit ASC appears the
  // same way, as (Alias ASC b). first and next still work as aliases although FETCH uses them.
  QueryCase cases[] = {
      {"SELECT DISTINCT a FROM t", "(Select DISTINCT (ExprList a) (FromClause t))"},
      {"SELECT DISTINCT ON (a, b) a FROM t",
       "(Select (DistinctOnClause a b) (ExprList a) (FromClause t))"},
      {"SELECT a FROM t WINDOW w AS (PARTITION BY a), v AS (ORDER BY a)",
       "(Select (ExprList a) (FromClause t) (WindowClause (NamedWindow w (WindowSpec "
       "(PartitionByClause a))) (NamedWindow v (WindowSpec (OrderByClause a)))))"},
      {"SELECT 1 UNION SELECT 2 UNION SELECT 3",
       "(Select (ExprList 1) (SetOp0 (Select (ExprList 2))) (SetOp0 (Select (ExprList 3))))"},
      {"SELECT 1 INTERSECT SELECT 2 UNION SELECT 3",
       "(Select (ExprList 1) (SetOp1 (Select (ExprList 2))) (SetOp0 (Select (ExprList 3))))"},
      {"SELECT 1 EXCEPT ALL VALUES (2)", "(Select (ExprList 1) (SetOp2All (Values (ExprList 2))))"},
      {"SELECT a FROM t OFFSET 5 ROWS LIMIT 10",
       "(Select (ExprList a) (FromClause t) (LimitClause 10) (OffsetClause 5))"},
      {"SELECT a FROM t LIMIT 10 OFFSET 5",
       "(Select (ExprList a) (FromClause t) (LimitClause 10) (OffsetClause 5))"},
      {"SELECT a FROM t LIMIT ALL", "(Select (ExprList a) (FromClause t))"},
      {"SELECT a FETCH FIRST ROW ONLY", "(Select (ExprList a) (LimitClause 1))"},
      {"SELECT a FETCH NEXT 5 ROWS WITH TIES", "(Select (ExprList a) (LimitClause 5))"},
      {"VALUES (1), (2, 3)", "(Values (ExprList 1) (ExprList 2 3))"},
      {"WITH a AS (WITH b AS (SELECT 1) SELECT * FROM b) SELECT * FROM a",
       "(Select (WithClause (CommonTableExpr a (Select (WithClause (CommonTableExpr b (Select "
       "(ExprList 1)))) (ExprList (Star)) (FromClause b)))) (ExprList (Star)) (FromClause a))"},
      {"SELECT a b, c AS first, d next",
       "(Select (ExprList (Alias b a) (Alias first c) (Alias next d)))"},
      {"SELECT a ORDER BY a NULLS LAST, b ASC NULLS FIRST",
       "(Select (ExprList a) (OrderByClause a (Alias ASC b)))"},
  };
  for (const QueryCase& c : cases) EXPECT_EQ(statementTree(c.sql), c.expected) << c.sql;
}

// The digit after Join is the kind: 0 inner, 1 left, 2 right, 3 full, 4 cross or comma. The third
// child is the ON condition, or null without one. USING and NATURAL print null too, so
// contract_records checks the USING columns. Keyword joins nest to the left: in a CROSS JOIN b
// FULL JOIN c RIGHT JOIN d, the RIGHT join is outermost and holds the rest as its left side.
TEST(Query, from_and_group_by_trees) {
  // Some words are special only before certain tokens. LATERAL before a parenthesis opens a
  // derived table, otherwise it names a table. ROLLUP and CUBE need a parenthesis and GROUPING
  // needs SETS, so rollup alone is a column and grouping (x) a call. Empty parentheses give one
  // empty GroupingSet, while (a) is just a. Inside GROUPING SETS a bare a becomes a set of one.
  // CROSS JOIN prints Join4 like a comma, yet binds as tightly as the other keyword joins: a, b
  // CROSS JOIN c joins b and c first.
  QueryCase cases[] = {
      {"SELECT * FROM s.t AS x (a, b)", "(Select (ExprList (Star)) (FromClause (Alias x s.t)))"},
      {"SELECT * FROM a JOIN b ON a.id = b.id LEFT OUTER JOIN c USING (id)",
       "(Select (ExprList (Star)) (FromClause (Join1 (Join0 a b (opEq (ColumnRef a id) (ColumnRef "
       "b id))) c null)))"},
      {"SELECT * FROM a, b, c",
       "(Select (ExprList (Star)) (FromClause (Join4 (Join4 a b null) c null)))"},
      {"SELECT * FROM a JOIN b ON x, c",
       "(Select (ExprList (Star)) (FromClause (Join4 (Join0 a b x) c null)))"},
      // A keyword join binds tighter than a comma, on either side of it.
      {"SELECT * FROM a, b JOIN c ON x",
       "(Select (ExprList (Star)) (FromClause (Join4 a (Join0 b c x) null)))"},
      {"SELECT * FROM a JOIN b ON x, c LEFT JOIN d USING (k), e",
       "(Select (ExprList (Star)) (FromClause (Join4 (Join4 (Join0 a b x) (Join1 c d null) null) "
       "e null)))"},
      {"SELECT * FROM a, b CROSS JOIN c NATURAL JOIN d",
       "(Select (ExprList (Star)) (FromClause (Join4 a (Join0 (Join4 b c null) d null) null)))"},
      {"SELECT * FROM a NATURAL LEFT JOIN b",
       "(Select (ExprList (Star)) (FromClause (Join1 a b null)))"},
      {"SELECT * FROM a CROSS JOIN b FULL JOIN c RIGHT JOIN d",
       "(Select (ExprList (Star)) (FromClause (Join2 (Join3 (Join4 a b null) c null) d null)))"},
      {"SELECT * FROM LATERAL (SELECT 1) AS s",
       "(Select (ExprList (Star)) (FromClause (Alias s (FromDerived (Select (ExprList 1))))))"},
      {"SELECT * FROM lateral", "(Select (ExprList (Star)) (FromClause lateral))"},
      {"SELECT * FROM lateral x", "(Select (ExprList (Star)) (FromClause (Alias x lateral)))"},
      {"SELECT * FROM generate_series(1, 3) WITH ORDINALITY AS g(v, i)",
       "(Select (ExprList (Star)) (FromClause (Alias g (FromFunction generate_series 1 3))))"},
      {"SELECT * FROM t FETCH FIRST 1 ROW ONLY",
       "(Select (ExprList (Star)) (FromClause t) (LimitClause 1))"},
      {"SELECT a FROM t GROUP BY ROLLUP (a, b), CUBE (c)",
       "(Select (ExprList a) (FromClause t) (GroupByClause (Rollup a b) (Cube c)))"},
      {"SELECT a GROUP BY rollup, cube + 1",
       "(Select (ExprList a) (GroupByClause rollup (opAdd cube 1)))"},
      {"SELECT a GROUP BY GROUPING SETS ((a, b), a, ())",
       "(Select (ExprList a) (GroupByClause (GroupingSets (GroupingSet a b) (GroupingSet a) "
       "(GroupingSet))))"},
      {"SELECT a GROUP BY ()",
       "(Select (ExprList a) (GroupByClause (GroupingSets (GroupingSet))))"},
      {"SELECT a GROUP BY (a)", "(Select (ExprList a) (GroupByClause a))"},
      {"SELECT a GROUP BY grouping (x)",
       "(Select (ExprList a) (GroupByClause (FunctionCall grouping x)))"},
      {"SELECT a GROUP BY GROUPING SETS (rollup)",
       "(Select (ExprList a) (GroupByClause (GroupingSets (GroupingSet rollup))))"},
  };
  for (const QueryCase& c : cases) EXPECT_EQ(statementTree(c.sql), c.expected) << c.sql;
}

// The position is that of the token the parser could not use, and got gives its kind and its text
// as written, such as 'Percent'. At the end of input it is one column past the last character:
// "SELECT 1," has nine characters and reports column 10.
TEST(Query, errors) {
  // A token that no clause takes ends the query and is then read as the start of another
  // statement. This is why a second WHERE, or the third part of a.b.c, brings up the long list of
  // statement keywords. FETCH counts as a LIMIT for the duplicate check, and so does LIMIT ALL,
  // though it leaves no node in the tree. ROLLUP (a) within GROUPING SETS is refused, while a bare
  // rollup there is accepted as a column in from_and_group_by_trees.
  QueryCase cases[] = {
      {"SELECT DISTINCT ON () a",
       "Parse error at line 1, col 21: expected expression in DISTINCT ON list (got tkRParen ')')"},
      {"SELECT 1 UNION DISTINCT SELECT 2",
       "Parse error at line 1, col 16: expected SELECT or VALUES query body (got tkDistinct "
       "'DISTINCT')"},
      {"SELECT 1 UNION (SELECT 2)",
       "Parse error at line 1, col 16: expected SELECT or VALUES query body (got tkLParen '(')"},
      {"SELECT a FROM t LIMIT ALL LIMIT 3",
       "Parse error at line 1, col 27: multiple LIMIT clauses are not allowed (got tkLimit "
       "'LIMIT')"},
      {"SELECT a LIMIT 3 FETCH FIRST 2 ROWS ONLY",
       "Parse error at line 1, col 18: multiple LIMIT clauses are not allowed (got tkFetch "
       "'FETCH')"},
      {"SELECT a OFFSET 1 OFFSET 2",
       "Parse error at line 1, col 19: multiple OFFSET clauses are not allowed (got tkOffset "
       "'OFFSET')"},
      {"SELECT a FETCH 2 ROWS ONLY",
       "Parse error at line 1, col 16: expected FIRST or NEXT after FETCH (got tkInteger '2')"},
      {"SELECT a FETCH FIRST 10 Percent ROWS ONLY",
       "Parse error at line 1, col 25: FETCH ... PERCENT is not supported (got tkIdent 'Percent')"},
      {"SELECT a FETCH FIRST 5 ONLY",
       "Parse error at line 1, col 24: expected ROW or ROWS after FETCH count (got tkOnly 'ONLY')"},
      {"SELECT a FETCH FIRST 5 ROWS WITH x",
       "Parse error at line 1, col 34: expected TIES after WITH in FETCH clause (got tkIdent 'x')"},
      {"SELECT a FETCH FIRST 5 ROWS",
       "Parse error at line 1, col 28: expected ONLY or WITH TIES in FETCH clause (got tkEof '')"},
      {"VALUES ()",
       "Parse error at line 1, col 9: expected expression in VALUES row (got tkRParen ')')"},
      {"WITH a AS (SELECT 1) WITH b AS (SELECT 2) SELECT 3",
       "Parse error at line 1, col 22: expected SELECT or VALUES after WITH clause (got tkWith "
       "'WITH')"},
      {"WITH a AS (DELETE) SELECT 1",
       "Parse error at line 1, col 12: expected SELECT, VALUES, or WITH in common table expression "
       "(got tkDelete 'DELETE')"},
      {"SELECT EXISTS (1)",
       "Parse error at line 1, col 16: expected SELECT, VALUES, or WITH subquery (got tkInteger "
       "'1')"},
      {"SELECT a FROM t WHERE a > 1 WHERE a < 5",
       "Parse error at line 1, col 29: expected SQL statement (SHOW, DESCRIBE, EXPLAIN, WITH, "
       "SELECT, INSERT, UPDATE, DELETE, MERGE, COPY, CREATE, DROP, ALTER, TRUNCATE, PRAGMA, BEGIN, "
       "START TRANSACTION, SET TRANSACTION, COMMIT, ROLLBACK, SAVEPOINT, RELEASE) (got tkWhere "
       "'WHERE')"},
      {"SELECT * FROM a.b.c",
       "Parse error at line 1, col 18: expected SQL statement (SHOW, DESCRIBE, EXPLAIN, WITH, "
       "SELECT, INSERT, UPDATE, DELETE, MERGE, COPY, CREATE, DROP, ALTER, TRUNCATE, PRAGMA, BEGIN, "
       "START TRANSACTION, SET TRANSACTION, COMMIT, ROLLBACK, SAVEPOINT, RELEASE) (got tkDot '.')"},
      {"SELECT * FROM a NATURAL b",
       "Parse error at line 1, col 25: expected JOIN (got tkIdent 'b')"},
      {"SELECT * FROM a LEFT b",
       "Parse error at line 1, col 22: expected tkJoin (got tkIdent 'b')"},
      {"SELECT * FROM f() WITH foo",
       "Parse error at line 1, col 24: expected ORDINALITY after WITH (got tkIdent 'foo')"},
      {"SELECT * FROM (a JOIN b)",
       "Parse error at line 1, col 16: expected SELECT, VALUES, or WITH in FROM derived table (got "
       "tkIdent 'a')"},
      {"SELECT * FROM t AS 5", "Parse error at line 1, col 20: expected alias (got tkInteger '5')"},
      {"SELECT * FROM (SELECT 1) AS s ()",
       "Parse error at line 1, col 32: expected table alias column name (got tkRParen ')')"},
      {"SELECT a GROUP BY GROUPING SETS ()",
       "Parse error at line 1, col 34: expected at least one grouping set in GROUPING SETS (got "
       "tkRParen ')')"},
      {"SELECT a GROUP BY ROLLUP ()",
       "Parse error at line 1, col 27: expected expression in ROLLUP list (got tkRParen ')')"},
      {"SELECT a GROUP BY cube ()",
       "Parse error at line 1, col 25: expected expression in CUBE list (got tkRParen ')')"},
      {"SELECT a GROUP BY GROUPING SETS (ROLLUP (a))",
       "Parse error at line 1, col 34: ROLLUP and CUBE cannot be nested inside GROUPING SETS (got "
       "tkIdent 'ROLLUP')"},
      {"SELECT a GROUP BY GROUPING SETS (GROUPING SETS (a))",
       "Parse error at line 1, col 34: GROUPING SETS cannot be nested inside GROUPING SETS (got "
       "tkIdent 'GROUPING')"},
      {"SELECT a ORDER BY a NULLS",
       "Parse error at line 1, col 26: expected FIRST or LAST after NULLS (got tkEof '')"},
      {"SELECT 1,", "Parse error at line 1, col 10: unexpected token in expression (got tkEof '')"},
  };
  for (const QueryCase& c : cases) EXPECT_EQ(parseError(c.sql), c.expected) << c.sql;
}

// Matches at any place in the reply, so a fragment must carry enough context to stand for the
// record it checks, such as "dimension: 3, metric: nil" rather than the number alone.
bool has(const std::string& text, const std::string& fragment) {
  return text.find(fragment) != std::string::npos;
}

// The rows pin field names, their order and their defaults as well as values. A clause that was
// not written still shows as nil, an empty list or false: OVER w has base "w", empty partition_by
// and order_by, and frame nil. A frame with a single bound gets CurrentRow as its end. The largest
// frame bound here, 18446744073709551615, is 2^64 - 1, which a signed 64-bit integer could not
// hold.
TEST(Query, contract_records) {
  // Cast targets are reduced to fewer types: VARCHAR(255) becomes Text without its length,
  // SMALLINT becomes Int and LIST<INT> an Array. DECIMAL defaults to precision 38 and scale 0; a ?
  // as precision falls back to 38, and a scale of -1 comes out as 0. The metric cosine is written
  // "Cosine", while hamming stays as spelled. 1e5 is sent as the text "100000.0", and vector
  // elements are floats even when written as integers, so 1 arrives as 1.0.
  struct Frag {
    const char* sql;
    // May start or stop in the middle of a map, so its brackets need not balance. What follows the
    // cut is not checked: the NOT IN row stops at the first list element.
    const char* fragment;
  } cases[] = {
      {"SELECT * FROM t AS u (a, b)",
       "from: [{variant: \"Table\", name: \"t\", alias: \"u\", columns: [\"a\", \"b\"]}]"},
      {"SELECT * FROM a JOIN b USING (id)",
       "join_type: \"Inner\", condition: nil, using: [\"id\"]}"},
      {"SELECT * FROM a CROSS JOIN b", "join_type: \"Cross\", condition: nil, using: nil}"},
      {"SELECT * FROM LATERAL (SELECT 1) s", "alias: \"s\", columns: [], lateral: true}"},
      {"SELECT * FROM f(1) WITH ORDINALITY AS g(v, i)",
       "{variant: \"Function\", name: \"f\", args: [{kind: {variant: \"Literal\", literal: "
       "{variant: \"Number\", value: \"1\"}}}], alias: \"g\", columns: [\"v\", \"i\"], lateral: "
       "false, with_ordinality: true}"},
      {"SELECT a GROUP BY a, ROLLUP(b)",
       "group_by: [{variant: \"Expr\", expr: {kind: {variant: \"ColumnRef\", table: nil, column: "
       "\"a\"}}}, {variant: \"Rollup\", exprs: [{kind: {variant: \"ColumnRef\", table: nil, "
       "column: \"b\"}}]}]"},
      {"SELECT a GROUP BY GROUPING SETS ((a), ())",
       "{variant: \"GroupingSets\", sets: [[{kind: {variant: \"ColumnRef\", table: nil, column: "
       "\"a\"}}], []]}"},
      {"SELECT rank() OVER w", "over: {base: \"w\", partition_by: [], order_by: [], frame: nil}"},
      {"SELECT sum(x) OVER (ROWS 3 PRECEDING)",
       "frame: {units: \"Rows\", start_bound: {variant: \"Preceding\", value: 3}, end_bound: "
       "{variant: \"CurrentRow\"}}"},
      {"SELECT sum(x) OVER (RANGE BETWEEN UNBOUNDED PRECEDING AND 18446744073709551615 FOLLOWING)",
       "frame: {units: \"Range\", start_bound: {variant: \"UnboundedPreceding\"}, end_bound: "
       "{variant: \"Following\", value: 18446744073709551615}}"},
      {"SELECT sum(x) OVER (PARTITION BY y)", "distinct: false, star: false, over: {base: nil"},
      {"SELECT sum(x) FILTER (WHERE x > 0)",
       "star: false, order_by: [], within_group: [], filter: {kind: {variant: \"BinaryOp\""},
      {"SELECT count(*)",
       "{variant: \"FunctionCall\", name: \"count\", args: [], distinct: false, star: true, over: "
       "nil}"},
      {"SELECT a FETCH FIRST 2 ROWS WITH TIES", "limit_with_ties: true"},
      {"VALUES (1, 2), (3, 4)",
       "rows: [[{kind: {variant: \"Literal\", literal: {variant: \"Number\", value: \"1\"}}}, "
       "{kind: {variant: \"Literal\", literal: {variant: \"Number\", value: \"2\"}}}], [{kind"},
      {"WITH x AS (SELECT 1) SELECT * FROM x",
       "{kind: {variant: \"Select\", with: {recursive: false, ctes: [{name: \"x\", columns: [], "
       "query: {variant: \"Select\""},
      {"SELECT a AS x",
       "projection: [{variant: \"Expr\", expr: {kind: {variant: \"ColumnRef\", table: nil, column: "
       "\"a\"}}, alias: \"x\"}]"},
      {"SELECT t.*, *",
       "projection: [{variant: \"QualifiedWildcard\", table: \"t\"}, {variant: \"Wildcard\"}]"},
      {"SELECT a ORDER BY a DESC NULLS FIRST",
       "order_by: [{expr: {kind: {variant: \"ColumnRef\", table: nil, column: \"a\"}}, asc: false, "
       "nulls_first: true}]"},
      {"SELECT x NOT LIKE 'a%' ESCAPE '!'",
       "{variant: \"Like\", expr: {kind: {variant: \"ColumnRef\", table: nil, column: \"x\"}}, "
       "pattern: {kind: {variant: \"Literal\", literal: {variant: \"String\", value: \"a%\"}}}, "
       "escape: {kind: {variant: \"Literal\", literal: {variant: \"String\", value: \"!\"}}}, "
       "negated: true, kind: \"Like\"}"},
      {"SELECT x GLOB 'a*'", "escape: nil, negated: false, kind: \"Glob\"}"},
      {"SELECT x NOT IN (1, 2)",
       "{variant: \"InList\", expr: {kind: {variant: \"ColumnRef\", table: nil, column: \"x\"}}, "
       "list: [{kind"},
      {"SELECT x NOT BETWEEN 1 AND 2", "negated: true}"},
      {"SELECT x IS NOT NULL",
       "{variant: \"IsNull\", expr: {kind: {variant: \"ColumnRef\", table: nil, column: \"x\"}}, "
       "negated: true}"},
      {"SELECT -x, NOT x", "{variant: \"UnaryOp\", op: \"Minus\""},
      {"SELECT x IS NOT true",
       "{variant: \"TruthPredicate\", expr: {kind: {variant: \"ColumnRef\", table: nil, column: "
       "\"x\"}}, value: \"True\", negated: true}"},
      {"SELECT CASE WHEN a THEN 1 END",
       "{variant: \"Case\", operand: nil, branches: [{when: {kind: {variant: \"ColumnRef\", table: "
       "nil, column: \"a\"}}, then: {kind: {variant: \"Literal\", literal: {variant: \"Number\", "
       "value: \"1\"}}}}], else_expr: nil}"},
      {"SELECT [1, 2.5]", "{variant: \"VectorLiteral\", values: [f:1.0, f:2.5]}"},
      {"SELECT x = ANY (SELECT y FROM t)",
       "{variant: \"Quantified\", expr: {kind: {variant: \"ColumnRef\", table: nil, column: "
       "\"x\"}}, op: \"Eq\", quantifier: \"Any\", subquery: {kind: {variant: \"Select\""},
      {"SELECT (SELECT 1)", "{variant: \"ScalarSubquery\", subquery: {kind: {variant: \"Select\""},
      {"SELECT ?, ?", "{variant: \"Parameter\", index: 2}"},
      {"SELECT CAST(a AS VARCHAR(255)), CAST(b AS SMALLINT)",
       "target_type: {variant: \"Text\"}}}, alias: nil}, {variant: \"Expr\", expr: {kind: "
       "{variant: \"Cast\", expr: {kind: {variant: \"ColumnRef\", table: nil, column: \"b\"}}, "
       "target_type: {variant: \"Int\"}}"},
      {"SELECT CAST(a AS LIST<INT>)",
       "target_type: {variant: \"Array\", element: {variant: \"Int\"}}"},
      {"SELECT CAST(a AS VECTOR(3))",
       "target_type: {variant: \"Vector\", dimension: 3, metric: nil}"},
      {"SELECT CAST(a AS VECTOR(3, cosine))",
       "target_type: {variant: \"Vector\", dimension: 3, metric: \"Cosine\"}"},
      {"SELECT CAST(a AS VECTOR(3, hamming))", "metric: \"hamming\"}"},
      {"SELECT CAST(a AS DECIMAL)", "target_type: {variant: \"Decimal\", precision: 38, scale: 0}"},
      {"SELECT CAST(a AS DECIMAL(38, 38))",
       "target_type: {variant: \"Decimal\", precision: 38, scale: 38}"},
      {"SELECT CAST(a AS DECIMAL(5, -1))",
       "target_type: {variant: \"Decimal\", precision: 5, scale: 0}"},
      {"SELECT CAST(a AS DECIMAL(?, 2))",
       "target_type: {variant: \"Decimal\", precision: 38, scale: 2}"},
      {"SELECT CAST(a AS STRUCT<a INT, b TEXT>)",
       "target_type: {variant: \"Struct\", fields: [{name: \"a\", data_type: {variant: \"Int\"}}, "
       "{name: \"b\", data_type: {variant: \"Text\"}}]}"},
      {"SELECT CAST(a AS MAP<TEXT, ARRAY<INT>>)",
       "target_type: {variant: \"Map\", key: {variant: \"Text\"}, value: {variant: \"Array\", "
       "element: {variant: \"Int\"}}}"},
      {"SELECT TRUE, NULL",
       "{variant: \"Boolean\", value: true}}}, alias: nil}, {variant: \"Expr\", expr: {kind: "
       "{variant: \"Literal\", literal: {variant: \"Null\"}}}"},
      {"SELECT 1e5", "literal: {variant: \"Number\", value: \"100000.0\"}}}, alias: nil}]"},
  };
  for (const Frag& c : cases) {
    // Kept in a variable because has gives only a bool; without the reply in the message, a
    // failure would not show what came back instead.
    std::string reply = replyText(c.sql);
    EXPECT_TRUE(has(reply, c.fragment)) << c.sql << "\n  reply: " << reply;
  }
}

// The DECIMAL and VECTOR range messages name no line or column, while a missing element type or an
// unknown type name points at its token.
TEST(Query, writer_value_errors) {
  // DECIMAL(5, 6) fails since the scale may not exceed the precision. 4294967296 is 2^32, one past
  // the largest dimension. Unknown names are found inside nested types as well, as in MAP<TEXT,
  // ARRAY<Money>>. The last row counts its line from the start of the whole text, not of the
  // second statement, and shows that an error there fails the call although SELECT 1 before it is
  // valid.
  QueryCase cases[] = {
      {"SELECT CAST(a AS DECIMAL(39))",
       "DECIMAL requires 1 <= precision <= 38 and 0 <= scale <= precision"},
      {"SELECT CAST(a AS DECIMAL(0))",
       "DECIMAL requires 1 <= precision <= 38 and 0 <= scale <= precision"},
      {"SELECT CAST(a AS DECIMAL(5, 6))",
       "DECIMAL requires 1 <= precision <= 38 and 0 <= scale <= precision"},
      {"SELECT CAST(a AS VECTOR(4294967296))", "VECTOR dimension must be between 0 and 4294967295"},
      {"SELECT CAST(a AS ARRAY)",
       "Parse error at line 1, col 23: expected '<' and the element type after ARRAY (got "
       "tkRParen ')')"},
      // A type word the engine has no type for is refused at the word, as written.
      {"CREATE TABLE t (a INT, b float8)",
       "Parse error at line 1, col 26: unknown type name (got tkIdent 'float8')"},
      {"SELECT CAST(x AS int2)",
       "Parse error at line 1, col 18: unknown type name (got tkIdent 'int2')"},
      {"SELECT CAST(x AS MAP<TEXT, ARRAY<Money>>)",
       "Parse error at line 1, col 34: unknown type name (got tkIdent 'Money')"},
      {"SELECT CAST(x AS STRUCT<a INT, b geometry>)",
       "Parse error at line 1, col 34: unknown type name (got tkIdent 'geometry')"},
      {"ALTER TABLE t ALTER COLUMN c TYPE uuid",
       "Parse error at line 1, col 35: unknown type name (got tkIdent 'uuid')"},
      {"SELECT 1;\nCREATE TABLE u (c varchar2(5))",
       "Parse error at line 2, col 19: unknown type name (got tkIdent 'varchar2')"},
  };
  for (const QueryCase& c : cases) EXPECT_EQ(parseError(c.sql), c.expected) << c.sql;
  // The largest dimension, 2^32 - 1, is accepted and comes back unchanged, so it must not pass
  // through a signed 32-bit integer on the way.
  EXPECT_NE(replyText("SELECT CAST(a AS VECTOR(4294967295))").find("dimension: 4294967295"),
            std::string::npos);
}

// Positions: nodes without a span take their parent's; a WITH moves the query's start.
TEST(Query, spans) {
  std::string reply = replyText("SELECT a +\n  b", true);
  EXPECT_TRUE(has(reply,
                  "left: {kind: {variant: \"ColumnRef\", table: nil, column: \"a\"}, span: {start: "
                  "{line: 1, column: 8}, end: {line: 1, column: 8}}}"))
      << reply;
  // The operator node itself has no span of its own and takes the select list's (the SELECT's).
  EXPECT_TRUE(has(reply,
                  "op: \"Add\", right: {kind: {variant: \"ColumnRef\", table: nil, column: \"b\"}, "
                  "span: {start: {line: 2, column: 3}, end: {line: 2, column: 3}}}}, span: {start: "
                  "{line: 1, column: 1}, end: {line: 1, column: 6}}}"))
      << reply;
  reply = replyText("SELECT" + std::string(300, ' ') + "a" + std::string(70000, '\n') + ",b", true);
  EXPECT_TRUE(has(
      reply, "column: \"a\"}, span: {start: {line: 1, column: 307}, end: {line: 1, column: 307}}}"))
      << reply.substr(0, 400);
  EXPECT_TRUE(has(
      reply,
      "column: \"b\"}, span: {start: {line: 70001, column: 2}, end: {line: 70001, column: 2}}}"))
      << reply.substr(0, 400);
  // The main SELECT stands at columns 22 to 27. Its start becomes 1, but its end stays at 27, the
  // last letter of the keyword, so the span does not reach the 2 at column 29.
  reply = replyText("WITH x AS (SELECT 1) SELECT 2", true);
  EXPECT_TRUE(has(
      reply,
      "limit_with_ties: false}, span: {start: {line: 1, column: 1}, end: {line: 1, column: 27}}}]"))
      << reply;
}

}  // namespace
}  // namespace morvel::parser::test
