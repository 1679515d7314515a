/*
 * Turns parser results into short strings that tests can compare with literals. One route parses
 * straight into an arena and prints the tree in a bracketed prefix form; the other goes through
 * the library's C entry point and gives its error text or its decoded MessagePack. Failures become
 * text on both routes, so a test can expect an error just as it expects a tree. The strings own
 * their characters, which lets the arena or the reply buffers go before the caller looks at the
 * result.
 */
#include "parser/tests/tree_text.h"

#include "parser/contract_writer.h"
#include "parser/errors.h"
#include "parser/morvel_sql_parser.h"
#include "parser/parser_core.h"
#include "parser/tests/msgpack_text.h"

namespace morvel::parser::test {

std::string treeText(SqlNode* n) {
  // A missing node prints in lower case and an SQL NULL literal in upper case, so the two stay
  // distinct. Optional parts, such as the ELSE of a CASE, can be passed on without a check.
  if (!n) return "null";
  switch (n->kind) {
    case nkIdentifier:
      return std::string(n->strVal());
    case nkStringLit:
      return "'" + std::string(n->strVal()) + "'";
    case nkIntervalLit:
      return "(Interval '" + std::string(n->strVal()) + "')";
    case nkIntLit:
      return std::to_string(n->intVal());
    case nkFloatLit:
      return numberText(n->floatVal());
    case nkBoolLit:
      return n->boolVal() ? "TRUE" : "FALSE";
    case nkNull:
      return "NULL";
    case nkBinaryOp:
      return "(" + std::string(binOpName(n->binOp())) + " " + treeText(n->binLeft()) + " " +
             treeText(n->binRight()) + ")";
    case nkUnaryOp:
      return "(" + std::string(unOpName(n->unOp())) + " " + treeText(n->unOperand()) + ")";
    case nkAlias:
      return "(Alias " + std::string(n->aliasName()) + " " + treeText(n->aliasExpr()) + ")";
    case nkCase: {
      std::string out = "(Case " + treeText(n->caseOperand());
      for (SqlNode* b : n->caseBranches())
        out += " [" + treeText(b->caseWhen()) + " " + treeText(b->caseThen()) + "]";
      return out + " " + treeText(n->caseElse()) + ")";
    }
    case nkJoin:
      return "(Join" + std::to_string(n->joinKind()) + " " + treeText(n->joinLeft()) + " " +
             treeText(n->joinRight()) + " " + treeText(n->joinCond()) + ")";
    case nkSetOperation:
      // Only the right-hand query is printed, with the operation given as its number.
      return "(SetOp" + std::to_string(n->setOp()) + (n->setAll() ? "All " : " ") +
             treeText(n->setRight()) + ")";
    default: {
      // Other kinds print their kind name without its first two characters, then "!" if the node
      // is negated, then their children in order.
      std::string out = "(" + std::string(nodeKindName(n->kind).substr(2));
      if (n->negated) out += "!";
      if (n->hasChildren())
        for (SqlNode* c : n->children()) out += " " + treeText(c);
      return out + ")";
    }
  }
}

namespace {

// The callable must return a std::string. Internal faults get a prefix that sets them apart from
// errors reported for the input; other exceptions pass through.
template <class F>
std::string catching(F&& f) {
  try {
    return f();
  } catch (const ReportedError& e) {
    return e.message();
  } catch (const InternalFault& e) {
    return "INTERNAL: " + e.message();
  }
}

}  // namespace

std::string statementTree(std::string_view sql) {
  return catching([&] {
    Arena arena;
    auto statements = parseSqlStatements(sql, arena);
    // Only the first statement is printed, even if the text holds several.
    return statements.empty() ? std::string("<none>") : treeText(statements[0]);
  });
}

std::string exprTree(std::string_view expr) {
  return catching([&] {
    Arena arena;
    std::string sql = "SELECT " + std::string(expr);
    auto statements = parseSqlStatements(sql, arena);
    // An expression that ends early can leave a second statement behind: "1; SELECT 2" gives
    // "<statements: 2>" instead of a misleading tree.
    if (statements.size() != 1)
      return std::string("<statements: ") + std::to_string(statements.size()) + ">";
    SqlNode* select = statements[0];
    SqlNode* list = select->children()[0];
    // The select list is normally the first child. If another node comes before it, the list is
    // taken from the second place.
    if (list->kind != nkExprList) list = select->children()[1];
    return treeText(list->children()[0]);
  });
}

std::string parseError(std::string_view sql) {
  ParserResult r = morvel_parse_sql(sql.data(), static_cast<int32_t>(sql.size()));
  // The message is copied by its length before the buffers are released below.
  std::string out = r.is_error ? std::string(r.error_msg, r.error_len) : "OK";
  morvel_free_buffer(r.data);
  morvel_free_buffer(r.error_msg);
  return out;
}

std::string replyText(std::string_view sql, bool withSpans) {
  ParserResult r = morvel_parse_sql(sql.data(), static_cast<int32_t>(sql.size()));
  std::string out;
  if (r.is_error) {
    // The prefix keeps a failure from being mistaken for decoded data.
    out = "ERROR: " + std::string(r.error_msg, r.error_len);
  } else {
    out = msgpackToText(std::string_view(reinterpret_cast<char*>(r.data), r.data_len), withSpans);
  }
  morvel_free_buffer(r.data);
  morvel_free_buffer(r.error_msg);
  return out;
}

}  // namespace morvel::parser::test
