// The diagnostic text of the syntax tree, on trees the parser library returns: the golden texts
// of single nodes, and the whole statement corpus through the compact and the alternate form.
#include "sql/ast/debug_text.h"

#include <set>
#include <string>
#include <vector>

#include "common/testing/debug_text_check.h"
#include "gtest/gtest.h"
#include "sql/ast/decoders.h"
#include "sql/tests/ast/parse_one.h"

namespace morvel::sql::ast {
namespace debug_text_test {

using json_test_support::parse_one;

// Compact text with every span written as "_".
template <class T>
std::string spanless(const T& v) {
  // The callback hands the value to write_debug, so this helper works for whatever node type has
  // such an overload. With positions gone, an expected text survives a change of spacing in the
  // SQL it was parsed from.
  return write_debug_string([&](DebugWriter& w) { write_debug(w, v); }, DebugForm::Compact, true);
}

TEST(AstDebugText, literal_golden_in_both_forms) {
  // Built by hand, so this golden text doesn't depend on the parser. The span is that of the digit
  // in "SELECT 1": seven characters come before it, so it starts at column 8, and the end column 9
  // is one past it.
  Expr one{ExprKind{ExprKind::Literal{Literal{Literal::Kind::Number, "1", false}}},
           Span{{1, 8}, {1, 9}}};
  EXPECT_EQ(debug_text(one),
            "Expr { kind: Literal { literal: Number(\"1\") }, span: Span { start: Location { line: "
            "1, column: 8 }, end: Location { line: 1, column: 9 } } }");
  // The digits as written.
  EXPECT_EQ(debug_text(Literal{Literal::Kind::Number, "1.50", false}), "Number(\"1.50\")");
  // In this form each field and each tuple element gets its own line, four spaces deeper than its
  // parent and followed by a comma, even the last one. That is why Number("1") takes three lines.
  // The outermost closing brace has no comma.
  EXPECT_EQ(debug_text(one, DebugForm::Alternate),
            "Expr {\n"
            "    kind: Literal {\n"
            "        literal: Number(\n"
            "            \"1\",\n"
            "        ),\n"
            "    },\n"
            "    span: Span {\n"
            "        start: Location {\n"
            "            line: 1,\n"
            "            column: 8,\n"
            "        },\n"
            "        end: Location {\n"
            "            line: 1,\n"
            "            column: 9,\n"
            "        },\n"
            "    },\n"
            "}");
}

TEST(AstDebugText, bare_select_prints_all_sixteen_fields) {
  // The whole text is compared, so adding, renaming or reordering a field of Select fails here.
  // Unlike to_text, this form writes absent values as None and empty lists as [], which is what
  // makes all the fields visible for so small a statement.
  EXPECT_EQ(spanless(parse_one("SELECT 1")),
            "Statement { kind: Select(Select { with: None, distinct: false, distinct_on: [], "
            "projection: [Expr { expr: Expr { kind: Literal { literal: Number(\"1\") }, span: _ }, "
            "alias: None, span: _ }], from: [], selection: None, group_by: None, having: None, "
            "windows: [], qualify: None, set_operations: [], order_by: [], limit: None, offset: "
            "None, limit_with_ties: false, span: _ }), span: _ }");
}

TEST(AstDebugText, statement_and_clause_forms) {
  struct Case {
    std::string sql;
    std::string expected_part;
  };
  // Each part is searched for in the full text, so it may stop in the middle of a record, as the
  // UNION ALL row does after "right: Select(Select {". One statement can serve several rows, as
  // `SELECT 1.5, TRUE, NULL` does for three literals. In the SAVEPOINT row the doubled quote in
  // SQL is a single quote mark in the name, which the printer then escapes with a backslash.
  const std::vector<Case> cases = {
      {"COMMIT", "Statement { kind: Commit, span: _ }"},
      {"ROLLBACK", "kind: Rollback,"},
      {"BEGIN READ ONLY", "Begin { isolation_level: None, access_mode: Some(ReadOnly) }"},
      {"SELECT sum(a) OVER (ORDER BY a ROWS BETWEEN 3 PRECEDING AND CURRENT ROW) FROM t",
       "frame: Some(WindowFrame { units: Rows, start_bound: Preceding(3), end_bound: CurrentRow "
       "})"},
      {"CREATE SEQUENCE s",
       "options: SequenceOptions { start: None, increment: None, min_value: None, max_value: "
       "None, cache: None, cycle: None, restart: None, restart_default: false, owned_by: None }"},
      {"CREATE TABLE t (v VECTOR(3))", "data_type: Vector { dimension: 3, metric: None }"},
      {"CREATE TABLE t (d DECIMAL(10, 2))", "data_type: Decimal { precision: 10, scale: 2 }"},
      {"SELECT a FROM t WHERE b IS NULL",
       "IsNull { expr: Expr { kind: ColumnRef { table: None, "
       "column: \"b\" }, span: _ }, negated: false }"},
      {"SELECT t.a FROM t", "ColumnRef { table: Some(\"t\"), column: \"a\" }"},
      {"SELECT 1.5, TRUE, NULL", "Literal { literal: Number(\"1.5\") }"},
      {"SELECT 1.5, TRUE, NULL", "Literal { literal: Boolean(true) }"},
      {"SELECT 1.5, TRUE, NULL", "Literal { literal: Null }"},
      {"SELECT INTERVAL '1 day'", "Literal { literal: Interval(\"1 day\") }"},
      {"SELECT * FROM t", "projection: [Wildcard { span: _ }]"},
      {"SELECT 1 UNION ALL SELECT 2",
       "set_operations: [SetOperation { operator: Union, all: true, right: Select(Select {"},
      {"INSERT INTO t VALUES (1)", "Insert(Insert { table: \"t\", columns: None, source: Values {"},
      {"EXPLAIN SELECT 1", "Explain { analyze: false, format: Text, statement: Statement {"},
      {"PRAGMA cache_size = 10", "Pragma { name: \"cache_size\", value: Some(Int(10)) }"},
      {"SAVEPOINT \"a\"\"b\"", "Savepoint { name: \"a\\\"b\" }"},
      {"COPY t TO 'f.csv'",
       "Copy(CopyStatement { source: Table { name: \"t\", columns: [] }, "
       "direction: To, target: File { path: \"f.csv\" }, options: [],"},
  };
  for (const auto& c : cases) {
    const std::string text = spanless(parse_one(c.sql));
    EXPECT_NE(text.find(c.expected_part), std::string::npos)
        << c.sql << "\n  text: " << text << "\n  part: " << c.expected_part;
  }
}

// Forms the corpus does not hold.
const char* const kExtraStatements[] = {
    "CREATE TABLE t (a SMALLSERIAL, b SERIAL, c BIGSERIAL, d STRUCT<x INTEGER>)",
    "SELECT a ^ b FROM t",
};

// `seen` holds bare words with no type attached, so a name that two choices share, such as Text in
// DataType and in ExplainFormat, counts for both.
template <class T>
void expect_every_variant_named(const std::set<std::string>& seen) {
  // The null pointer carries only the type T, which selects the matching descriptor; there is no
  // object behind it.
  const ChoiceDesc& d = choice_desc(DescTag{}, static_cast<const T*>(nullptr));
  // The names are views while the set is keyed by std::string with the default ordering, so a
  // string has to be made for each lookup.
  for (std::string_view n : d.names) {
    EXPECT_TRUE(seen.contains(std::string(n))) << d.type << "::" << n << " never printed";
  }
}

// The same check for plain enums, whose names come from a static descriptor instead of an
// overload.
template <class E>
void expect_every_name(const std::set<std::string>& seen) {
  for (std::string_view n : PlainChoice<E>::desc.names) {
    EXPECT_TRUE(seen.contains(std::string(n))) << PlainChoice<E>::desc.type << "::" << n;
  }
}

// Every statement of the corpus, both forms: the same names and leaves in the same order, and
// the alternate form's layout. Spans are kept, so every node's position is compared too.
// Between them the statements print every variant of every syntax-tree choice.
TEST(AstDebugText, corpus_alternate_form_carries_the_compact_names_and_leaves) {
  auto lines = json_test_support::corpus_statements();
  // Without a lower bound, a corpus that came back empty would let the loop below pass without
  // testing anything. The extra statements are added afterwards and so don't help to reach the
  // number.
  ASSERT_GE(lines.size(), 300u);
  lines.insert(lines.end(), std::begin(kExtraStatements), std::end(kExtraStatements));
  std::set<std::string> seen;
  for (const std::string& sql : lines) {
    const Statement s = parse_one(sql);
    const std::string compact = debug_text(s);
    const std::string alternate = debug_text(s, DebugForm::Alternate);
    ASSERT_EQ(compact.find('\n'), std::string::npos) << sql;
    const auto tokens = testing::debug_text_tokens(compact);
    // The tokens are compared in order, so a field printed in a different place in one form fails
    // even when both forms hold the same words.
    EXPECT_EQ(tokens, testing::debug_text_tokens(alternate)) << sql;
    // The checker returns a description of the first trouble as text, so an empty string means the
    // layout is as expected and a failure explains itself.
    EXPECT_EQ(testing::alternate_layout_problem(alternate), "") << sql;
    // Tokens of the compact form are enough, since the check above has compared them with the
    // alternate form's.
    seen.insert(tokens.begin(), tokens.end());
  }
  // These checks need the words of all statements together, so they come after the loop. A new
  // variant makes them fail until a corpus statement or an entry in kExtraStatements prints it.
  expect_every_variant_named<StatementKind>(seen);
  expect_every_variant_named<ExprKind>(seen);
  expect_every_variant_named<DataType>(seen);
  expect_every_variant_named<QueryBody>(seen);
  expect_every_variant_named<SelectItem>(seen);
  expect_every_variant_named<FromItem>(seen);
  expect_every_variant_named<GroupByItem>(seen);
  expect_every_variant_named<ColumnConstraint>(seen);
  expect_every_variant_named<TableConstraint>(seen);
  expect_every_variant_named<AlterTableAction>(seen);
  expect_every_variant_named<AlterColumnAction>(seen);
  expect_every_variant_named<InsertSource>(seen);
  expect_every_variant_named<OnConflictAction>(seen);
  expect_every_variant_named<MergeAction>(seen);
  expect_every_variant_named<CopySource>(seen);
  expect_every_variant_named<CopyTarget>(seen);
  expect_every_name<BinaryOperator>(seen);
  expect_every_name<UnaryOperator>(seen);
  expect_every_name<LikeKind>(seen);
  expect_every_name<TruthValue>(seen);
  expect_every_name<Quantifier>(seen);
  expect_every_name<VectorMetric>(seen);
  expect_every_name<WindowFrameUnits>(seen);
  expect_every_name<SetOperator>(seen);
  expect_every_name<JoinType>(seen);
  expect_every_name<ExplainFormat>(seen);
  expect_every_name<IsolationLevel>(seen);
  expect_every_name<AccessMode>(seen);
  expect_every_name<IndexMethod>(seen);
  expect_every_name<ReferentialAction>(seen);
  expect_every_name<IdentityGeneration>(seen);
  expect_every_name<CopyDirection>(seen);
  for (const char* n :
       {"UnboundedPreceding", "Preceding", "CurrentRow", "Following", "UnboundedFollowing",
        "Number", "String", "Boolean", "Null", "Interval", "Int", "Text"}) {
    EXPECT_TRUE(seen.contains(n)) << n;
  }
}

}  // namespace debug_text_test
}  // namespace morvel::sql::ast
