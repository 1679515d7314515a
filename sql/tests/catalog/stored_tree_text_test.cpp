// Catalog records print their stored DEFAULT expressions and constraint lists as syntax trees.
#include "sql/catalog/stored_tree_text.h"

#include <string>

#include "gtest/gtest.h"
#include "sql/catalog/stored_trees.h"
#include "sql/tests/ast/parse_one.h"

namespace morvel::sql::ast {
namespace stored_tree_text_test {

TEST(StoredTreeText, defaults_and_constraints_print_as_trees) {
  const Statement create =
      json_test_support::parse_one("CREATE TABLE t (a INTEGER DEFAULT 7, PRIMARY KEY (a))");
  // ct and def refer into create, which therefore has to stay alive until both texts are made.
  const auto& ct = std::get<CreateTable>(create.kind.value);
  const auto& def = std::get<ColumnConstraint::Default>(ct.columns.at(0).constraints.at(0).value);
  TableMetadata t;
  t.name = "t";
  ColumnMetadata a;
  a.name = "a";
  a.data_type = ResolvedType::integer();
  // The DEFAULT belongs to the column and is stored on the column's metadata, while the PRIMARY
  // KEY, written as a separate item, arrives in ct.constraints and is stored on the table.
  auto json = column_default_json(def.value);
  ASSERT_TRUE(json);
  a.default_json = *json;
  t.columns.push_back(a);
  ASSERT_TRUE(set_table_constraints(t, ct.constraints));
  // Spans print as "_" in this form, so the expected texts do not depend on where the parser found
  // each piece.
  const std::string text = write_debug_string(
      [&](DebugWriter& w) { write_debug(w, t, stored_tree_text()); }, DebugForm::Compact, true);
  EXPECT_NE(text.find("default: Some(Expr { kind: Literal { literal: Number(\"7\") }, span: _ })"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("constraints: [PrimaryKey { name: None, columns: [\"a\"], span: _ }]"),
            std::string::npos)
      << text;
  // A text that does not read back prints as it is stored.
  t.columns[0].default_json = "{";
  // The lone brace comes out as a quoted string where the tree would stand, so a damaged record
  // can still be printed.
  EXPECT_NE(write_debug_string([&](DebugWriter& w) {
              write_debug(w, t, stored_tree_text());
            }).find("default: Some(\"{\")"),
            std::string::npos);
}

}  // namespace stored_tree_text_test
}  // namespace morvel::sql::ast
