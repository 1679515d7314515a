#pragma once
// The SQL grammar procedures, shared between the grammar files: statements
// (sql_statement_parser.cpp), queries and FROM items (sql_query_parser.cpp), expressions
// (sql_expr_parser.cpp) and calls, windows, type names and items (sql_call_parser.cpp).
// Each starts at the parser's current token, leaves the cursor after what it read and returns
// the node it built, or raises ParseError.

#include "parser/parser_core.h"

namespace morvel::parser {

// Statements.
SqlNode* parseStatement(Parser& p);
SqlNode* parseExplain(Parser& p);
SqlNode* parsePragma(Parser& p);
SqlNode* parseBegin(Parser& p);
SqlNode* parseSetTransaction(Parser& p);
SqlNode* parseCommit(Parser& p);
SqlNode* parseRollback(Parser& p);
SqlNode* parseSavepoint(Parser& p);
SqlNode* parseRelease(Parser& p);

// INSERT, UPDATE, DELETE and their shared pieces.
SqlNode* parseInsert(Parser& p);
SqlNode* parseUpdate(Parser& p);
SqlNode* parseDelete(Parser& p);
/// col = expr, ... as an nkExprList of opEq nodes; the caller consumed SET.
SqlNode* parseAssignmentList(Parser& p);
/// "(" name, ... ")"; a missing name fails with "expected " + what.
NameList parseParenNameList(Parser& p, std::string_view what);
SqlNode* parseReturning(Parser& p);
/// WHERE condition as an nkWhereClause without span; starts at tkWhere.
SqlNode* parseWhereClause(Parser& p);

// MERGE, COPY, SHOW and DESCRIBE.
SqlNode* parseMerge(Parser& p);
SqlNode* parseCopy(Parser& p);
SqlNode* parseShow(Parser& p);
SqlNode* parseDescribe(Parser& p);

// Definitions: CREATE, DROP, ALTER, TRUNCATE.
SqlNode* parseCreate(Parser& p);
SqlNode* parseCreateTable(Parser& p, const Token& create, bool temporary);
SqlNode* parseCreateIndex(Parser& p, const Token& create);
SqlNode* parseColumnDef(Parser& p);
SqlNode* parseWithOptions(Parser& p);
NameList parseSequenceOptions(Parser& p);
SqlNode* parseDrop(Parser& p);
SqlNode* parseAlter(Parser& p);
SqlNode* parseTruncate(Parser& p);

// Queries.
SqlNode* parseQueryStatement(Parser& p);
SqlNode* parseQuery(Parser& p);
SqlNode* parseWithQuery(Parser& p);
SqlNode* parseIntersectTerm(Parser& p);
SqlNode* parseSelectCore(Parser& p);
SqlNode* parseValues(Parser& p);
void parseLimitOffset(Parser& p, SqlNode* query);
SqlNode* parseParenSubquery(Parser& p);
SqlNode* parseExists(Parser& p, bool negated);
SqlNode* parseQuantified(Parser& p, SqlNode* left, BinOp op);
/// SELECT/VALUES go to parseQuery, WITH to parseWithQuery; the caller checked the token.
SqlNode* parseAnyQuery(Parser& p);

// FROM clause.
SqlNode* parseFromClause(Parser& p);
SqlNode* parseFromItem(Parser& p);
SqlNode* parseTableAlias(Parser& p, SqlNode* item);
SqlNode* parseFromFunction(Parser& p, const Token& name, bool lateral);
NameList parseUsingColumns(Parser& p);

// GROUP BY.
SqlNode* parseGroupingElement(Parser& p);
SqlNode* parseRollupCube(Parser& p, NodeKind kind);
SqlNode* parseGroupingSetEntry(Parser& p);
bool peekIsIdent(const Parser& p, std::string_view word);

// Expressions.
SqlNode* parseExpr(Parser& p);
SqlNode* parseAnd(Parser& p);
SqlNode* parsePredicate(Parser& p);
/// The predicate after an already parsed operand of it (the level of parsePredicate).
SqlNode* parsePredicateRest(Parser& p, SqlNode* left);
SqlNode* parseJsonAccess(Parser& p);
SqlNode* parseConcat(Parser& p);
SqlNode* parsePostfix(Parser& p);
SqlNode* parsePrimary(Parser& p);
SqlNode* parseInOperand(Parser& p, SqlNode* left, bool negated);
/// Converts integer-literal text; out of range raises ValueError.
int64_t parseIntegerText(std::string_view text);
/// True when decimal digits `text` hold a value of at most 9223372036854775807.
bool integerTextFits(std::string_view text);
/// Converts numeric-literal text (integer, decimal point, exponent) to the nearest double.
double parseDoubleText(std::string_view text);

// Calls, windows, types and items.
SqlNode* parseFunctionCall(Parser& p, const Token& name);
SqlNode* makeOperatorCall(Parser& p, std::string_view name, const Token& op, SqlNode* left,
                          SqlNode* right);
void parseCallSuffixes(Parser& p, SqlNode* call);
SqlNode* parseOver(Parser& p);
SqlNode* parseWindowSpec(Parser& p);
SqlNode* parseWindowFrame(Parser& p);
SqlNode* parseTypeName(Parser& p);
SqlNode* parseSelectItem(Parser& p);
void parseSelectItems(Parser& p, SqlNode* list);
SqlNode* parseOrderItem(Parser& p);

}  // namespace morvel::parser
