#pragma once
// Test helper: parses SQL with the internal entry and prints syntax trees as S-expressions,
// for example (opAnd (opEq a 1) (opNot b)), so precedence and shape tables stay readable.

#include <string>
#include <string_view>

#include "parser/sql_node.h"

namespace morvel::parser::test {

/// S-expression of a node: identifiers bare, strings quoted, operators by their names,
/// other kinds as (KindWithoutNk children...).
std::string treeText(SqlNode* node);

/// Tree of the first select item of "SELECT <expr>"; the parse error text when it fails.
std::string exprTree(std::string_view expr);

/// Tree of the first statement of `sql`; the error text when it fails.
std::string statementTree(std::string_view sql);

/// Error text of morvel_parse_sql, or "OK" when it succeeds.
std::string parseError(std::string_view sql);

/// Reply of morvel_parse_sql as text (spans dropped unless asked); the error text on failure.
std::string replyText(std::string_view sql, bool withSpans = false);

}  // namespace morvel::parser::test
