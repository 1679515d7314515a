// NATURAL markers on real replies. A stand-in library blanks every word "natural" before the
// real parser sees the text, so the reply's joins carry no natural flag of their own and only the
// markers can set them: the result must equal the parse of the text as written, for joins in
// every kind of statement and every part of one.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sql/ast/ast_text.h"
#include "sql/parse/parser_ffi.h"

namespace morvel::sql {
namespace natural_joins_test {

// Each word is overwritten with 7 spaces, not removed, so the length passed on stays right and the
// spans in the reply still match the text as written. Searching for lower case is enough because
// the parser call folds the text first.
ParserResult parse_without_natural(const char* input, int32_t length) {
  std::string text(input, static_cast<size_t>(length));
  for (size_t at = text.find("natural"); at != std::string::npos; at = text.find("natural", at)) {
    text.replace(at, 7, 7, ' ');
  }
  return morvel_parse_sql(text.c_str(), length);
}

// kBlanking keeps a pointer to this flag, so the flag needs static storage as well.
std::once_flag g_started;
const ParserLibrary kBlanking{&morvel_parser_init, &morvel_parser_version, &parse_without_natural,
                              &morvel_free_buffer, &g_started};

// Markers come in the order of the JOIN words in the text, so the walk over the tree has to visit
// joins in that order too. In "SELECT (SELECT 1 FROM c NATURAL JOIN d) FROM a JOIN b ON true" the
// first marker is natural and the second is not; visiting the outer FROM first would flag a JOIN b
// instead. Plain joins are mixed in so that such a swap shows up. LIMIT and OFFSET appear in both
// orders because their order in the text decides which marker comes first.
TEST(NaturalJoins, markers_reach_the_joins_of_their_words_in_every_statement_part) {
  const char* cases[] = {
      "SELECT * FROM a NATURAL JOIN b",
      "SELECT * FROM a NATURAL JOIN b JOIN c ON true",
      "SELECT * FROM a JOIN b ON true NATURAL LEFT OUTER JOIN c",
      "SELECT (SELECT 1 FROM c NATURAL JOIN d) FROM a JOIN b ON true",
      "SELECT * FROM a NATURAL JOIN b; SELECT * FROM c JOIN d ON true",
      "SELECT * FROM a, b WHERE x IN (SELECT 1 FROM c NATURAL JOIN d)",
      "SELECT * FROM a CROSS JOIN b, c WHERE EXISTS (SELECT 1 FROM d CROSS JOIN e JOIN f ON true "
      "NATURAL LEFT JOIN g)",
      "SELECT * FROM a, b, c WHERE x = (SELECT 1 FROM d CROSS JOIN e NATURAL JOIN f)",
      "EXPLAIN SELECT * FROM a JOIN b ON true NATURAL JOIN c",
      "CREATE VIEW v AS SELECT * FROM a NATURAL JOIN b",
      "INSERT INTO t SELECT * FROM a NATURAL JOIN b",
      "UPDATE t SET x = (SELECT 1 FROM a NATURAL JOIN b) FROM c JOIN d ON true WHERE y IN "
      "(SELECT 1 FROM e NATURAL JOIN f)",
      "DELETE FROM t USING a NATURAL JOIN b WHERE t.x = a.x",
      "MERGE INTO t USING (SELECT * FROM a NATURAL JOIN b) AS s ON t.id = s.id WHEN MATCHED THEN "
      "UPDATE SET x = (SELECT 1 FROM c JOIN d ON true)",
      "COPY (SELECT * FROM a NATURAL JOIN b) TO 'out.csv'",
      "SELECT * FROM a JOIN b ON a.x IN (SELECT 1 FROM c NATURAL JOIN d) NATURAL JOIN e",
      "SELECT DISTINCT ON ((SELECT 1 FROM a NATURAL JOIN b)) x, sum(y) OVER (PARTITION BY "
      "(SELECT 1 FROM c JOIN d ON true)) FROM t NATURAL JOIN u WINDOW w AS (ORDER BY (SELECT 1 "
      "FROM e NATURAL JOIN f)) QUALIFY (SELECT 1 FROM g NATURAL JOIN h) = 1",
      "SELECT * FROM a WHERE EXISTS (VALUES ((SELECT 1 FROM b NATURAL JOIN c)))",
      "SELECT x IN (VALUES (1)) FROM a NATURAL JOIN b",
      "SELECT 1 FROM t LIMIT (SELECT 1 FROM a NATURAL JOIN b) OFFSET (SELECT 1 FROM c JOIN d ON "
      "true)",
      "SELECT 1 FROM t OFFSET (SELECT 1 FROM a NATURAL JOIN b) LIMIT (SELECT 1 FROM c JOIN d ON "
      "true)",
      "SELECT * FROM a NATURAL JOIN b UNION SELECT * FROM c JOIN d ON true INTERSECT SELECT * "
      "FROM e NATURAL JOIN f ORDER BY (SELECT 1 FROM g NATURAL JOIN h)",
      "WITH q AS (SELECT * FROM a NATURAL JOIN b) SELECT * FROM q JOIN c ON true",
      "SELECT CASE WHEN (SELECT 1 FROM a NATURAL JOIN b) = 1 THEN 2 END, count(*) FILTER (WHERE "
      "x IN (SELECT 1 FROM c JOIN d ON true)) FROM t GROUP BY ROLLUP ((SELECT 1 FROM e NATURAL "
      "JOIN f)) HAVING (SELECT 1 FROM g NATURAL JOIN h) > 0",
      "INSERT INTO t VALUES ((SELECT 1 FROM m JOIN n ON true)) ON CONFLICT (a) DO UPDATE SET b = "
      "(SELECT 1 FROM x NATURAL JOIN y) RETURNING (SELECT 1 FROM p JOIN q ON true)",
      "SELECT * FROM a NATURAL JOIN LATERAL (SELECT 1 FROM b NATURAL JOIN c) AS s",
      "SELECT * FROM generate_series((SELECT 1 FROM a NATURAL JOIN b), 3) NATURAL JOIN c",
  };
  for (const char* sql : cases) {
    auto written = ffi_parse_sql(sql);
    ASSERT_TRUE(written) << sql;
    // Same text, but here the parser never sees the word, so the flags in this tree can come only
    // from the markers.
    auto marked = ffi_parse_sql(kBlanking, sql);
    ASSERT_TRUE(marked) << sql;
    // The comparison includes spans, so a shifted position fails as well as a misplaced flag.
    EXPECT_EQ(ast::to_text(*marked, true), ast::to_text(*written, true)) << sql;
    // Guards against an empty success: if both trees lacked the flag, they would still compare
    // equal.
    EXPECT_NE(ast::to_text(*written).find("natural=true"), std::string::npos) << sql;
  }
}

TEST(NaturalJoins, a_marker_without_its_join_fails_the_parse) {
  auto statements = ffi_parse_sql("SELECT * FROM a JOIN b ON true");
  ASSERT_TRUE(statements);
  // Two markers meet a single join. The first is used up by a JOIN b and the second is left over,
  // which is the error; the message gives both counts.
  auto e = mark_natural_joins(*statements, {{false, false}, {true, false}});
  ASSERT_TRUE(e.has_value());
  const auto* t = e->get_if<ParserError::UnexpectedToken>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->expected, "2 NATURAL join markers, one per join");
  EXPECT_EQ(t->found, "1 joins in the AST");
  // More joins than markers is no error; a text without JOIN words walks nothing.
  EXPECT_FALSE(mark_natural_joins(*statements, {}).has_value());
}

// expressions() flattens an item's grouping sets into one run in source order. The sets (a, b), ()
// and (c) give a, b, c, with the empty set adding nothing, and the three GROUP BY items stay
// separate.
TEST(NaturalJoins, group_by_item_expressions_in_source_order) {
  auto statements =
      ffi_parse_sql("SELECT 1 FROM t GROUP BY GROUPING SETS ((a, b), (), (c)), ROLLUP (d, e), f");
  ASSERT_TRUE(statements);
  const auto& select = std::get<ast::Select>((*statements)[0].kind.value);
  ASSERT_TRUE(select.group_by.has_value());
  std::vector<std::string> seen;
  // The items are references into `statements`, which must stay alive through the loop.
  for (const ast::GroupByItem& item : *select.group_by) {
    std::string names;
    // Rendered without spans, so the expected strings hold only the column names and not their
    // positions.
    for (const ast::Expr& e : item.expressions()) names += ast::to_text(e);
    seen.push_back(names);
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "ColumnRef{column=\"a\"}ColumnRef{column=\"b\"}ColumnRef{column=\"c\"}",
                "ColumnRef{column=\"d\"}ColumnRef{column=\"e\"}", "ColumnRef{column=\"f\"}"}));
}

}  // namespace natural_joins_test
}  // namespace morvel::sql
