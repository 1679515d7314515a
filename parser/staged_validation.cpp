// Checks of a CREATE CONTINUOUS AGGREGATE statement before the staged path writes it: the fixed
// shape of the statement, its two options, and every node of its tree (missing nodes, cycles,
// depth, positions, and the arrangements and features each node kind may have).

#include "parser/parser_core.h"
#include "parser/staged_writer.h"

namespace morvel::parser {

namespace {

// Holds the path from the statement down to the node being visited, indexed by depth. The
// statement sits at depth 1 and slot 0 stays unused, hence the extra entry: the deepest allowed
// index is kMaxStagedDepth itself.
struct Ancestors {
  SqlNode* slots[kMaxStagedDepth + 1] = {};
};

// Positions count from 1, and a span may start and end at the same position. Columns are compared
// only when both ends lie on one line: 1:8 to 2:3 passes, while 1:8 to 1:7 fails.
bool validSpan(const SqlSpan& s) {
  if (s.startLine < 1 || s.startCol < 1 || s.endLine < 1 || s.endCol < 1) return false;
  if (s.endLine < s.startLine) return false;
  return s.endLine != s.startLine || s.endCol >= s.startCol;
}

// Counts entries without looking at them, so a null child still counts here and is left for the
// tree walk to report.
void requireCount(SqlNode* n, size_t count, const char* message) {
  if (n->children().size() != count) stagedValidationError(message);
}

// Accepts a base name, PARTITION BY, ORDER BY and a frame, each optional and at most once, in that
// order. Each case rejects its own flag and the flags of all later parts. With ORDER BY before
// PARTITION BY, order is already true when the partition arrives, so the check fails. A definition
// with no children passes.
void validateWindowSpec(SqlNode* spec) {
  bool base = false, partition = false, order = false, frame = false;
  for (SqlNode* c : spec->children()) {
    // This test is needed because the shape of a node is checked before the walk reaches its
    // children, so a null entry can still be present.
    if (!c) stagedValidationError("invalid child in window definition");
    switch (c->kind) {
      case nkIdentifier:
        if (base || partition || order || frame)
          stagedValidationError("invalid base in window definition");
        base = true;
        break;
      case nkPartitionByClause:
        if (partition || order || frame || c->children().empty())
          stagedValidationError("invalid PARTITION BY in window definition");
        partition = true;
        break;
      case nkOrderByClause:
        if (order || frame || c->children().empty())
          stagedValidationError("invalid ORDER BY in window definition");
        order = true;
        break;
      case nkWindowFrame:
        // Only the presence of both bounds matters here. Their kinds are checked when the walk
        // arrives at the frame node itself.
        if (frame || !c->frameStart() || !c->frameEnd())
          stagedValidationError("invalid frame in window definition");
        frame = true;
        break;
      default:
        stagedValidationError("invalid child in window definition");
    }
  }
}

// Checks one node on its own, looking no further than its direct parts and the WHEN and THEN of
// CASE branches. It runs before those parts are visited, so code here must test a pointer before
// reading through it. Kinds without a case have no shape rule and pass.
void validateNodeShape(SqlNode* n) {
  switch (n->kind) {
    case nkWhereClause:
      requireCount(n, 1, "WHERE clause must have exactly 1 child");
      return;
    case nkHavingClause:
      requireCount(n, 1, "HAVING clause must have exactly 1 child");
      return;
    case nkQualifyClause:
      requireCount(n, 1, "QUALIFY clause must have exactly 1 child");
      return;
    case nkFromDerived:
      requireCount(n, 1, "subquery must have exactly 1 child");
      if (n->lateral)
        stagedValidationError("staged continuous aggregate query cannot contain LATERAL");
      return;
    case nkScalarSubquery:
    case nkExists:
      requireCount(n, 1, "subquery must have exactly 1 child");
      return;
    case nkFromFunction:
      stagedValidationError(
          "staged continuous aggregate query cannot contain a FROM table function");
    case nkAlias:
      // A column list is refused only when the aliased expression is an nkIdentifier; over another
      // kind, such as a derived table, it passes. A missing expression also passes here, and then
      // fails in the walk, which requires it.
      if (!n->aliasColumns().empty() && n->aliasExpr() && n->aliasExpr()->kind == nkIdentifier)
        stagedValidationError(
            "staged continuous aggregate query cannot contain a table alias column list");
      return;
    case nkCast:
    case nkTryCast:
      requireCount(n, 2, "cast expression must have exactly 2 children");
      return;
    case nkColumnRef:
      requireCount(n, 2, "column reference must have exactly 2 children");
      return;
    case nkQualifiedStar:
      requireCount(n, 1, "qualified wildcard must have exactly 1 child");
      return;
    case nkInSubquery:
      requireCount(n, 2, "IN subquery must have exactly 2 children");
      return;
    case nkQuantified:
      requireCount(n, 3, "quantified expression must have exactly 3 children");
      return;
    case nkCase:
      if (n->caseBranches().empty())
        stagedValidationError("CASE expression must have at least 1 branch");
      // The order of the tests matters: the null test guards the reads of kind and of the two
      // expressions. A branch that passes is checked again under nkCaseWhen when the walk visits
      // it.
      for (SqlNode* b : n->caseBranches())
        if (!b || b->kind != nkCaseWhen || !b->caseWhen() || !b->caseThen())
          stagedValidationError("CASE branch must contain WHEN and THEN expressions");
      return;
    case nkCaseWhen:
      if (!n->caseWhen() || !n->caseThen())
        stagedValidationError("CASE branch must contain WHEN and THEN expressions");
      return;
    case nkBinaryOp: {
      SqlNode* right = n->binRight();
      if (!n->binLeft() || !right)
        stagedValidationError("binary expression operands must not be nil");
      BinOp op = n->binOp();
      if (op == opBetween || op == opNotBetween) {
        // Both bounds travel in the right operand as one list: x BETWEEN 1 AND 5 has a list of two
        // there. A null bound inside the list is left to the walk.
        if (right->kind != nkExprList || right->children().size() != 2)
          stagedValidationError("BETWEEN bounds must have exactly 2 children");
      } else if (op >= opLike && op <= opNotSimilarTo) {
        // The range comparison above depends on the order of the BinOp enumerators: the pattern
        // operators must stay together between opLike and opNotSimilarTo. A right operand that is
        // not a list passes as a single pattern; a list needs at least one entry.
        if (right->kind == nkExprList && right->children().empty())
          stagedValidationError("pattern expression list must not be empty");
      }
      return;
    }
    case nkSetOperation:
      if (!n->setRight() || n->setRight()->kind != nkSelect)
        stagedValidationError("set-operation right input must be nkSelect");
      return;
    case nkVectorLiteral:
      // Only the kind of the elements is restricted, so a literal with no elements passes.
      for (SqlNode* c : n->children())
        if (!c || c->kind != nkFloatLit)
          stagedValidationError("vector literal children must be nkFloatLit");
      return;
    case nkFunctionCall: {
      NodeList& kids = n->children();
      if (kids.empty()) stagedValidationError("function call must have at least 1 child");
      // Child 0 is exempt from these placement rules and is checked only as an ordinary node by
      // the walk.
      for (size_t i = 1; i < kids.size(); ++i) {
        SqlNode* c = kids[i];
        if (!c) continue;  // the tree walk reports the missing node
        if (c->kind == nkAggFilterClause || c->kind == nkWithinGroupClause ||
            c->kind == nkOrderByClause)
          stagedValidationError(
              "staged continuous aggregate query cannot contain aggregate FILTER, WITHIN GROUP, "
              "or aggregate ORDER BY");
        // With three children, a window definition at index 2 passes (2 + 1 = 3) and one at index
        // 1 fails. Two definitions in one call fail as well, because the first of them cannot be
        // last.
        if (c->kind == nkWindowSpec && i + 1 != kids.size())
          stagedValidationError("window definition must be the last function-call child");
      }
      return;
    }
    case nkWindowFrame:
      if (!n->frameStart() || !n->frameEnd() || n->frameStart()->kind != nkWindowFrameBound ||
          n->frameEnd()->kind != nkWindowFrameBound)
        stagedValidationError("window frame must contain two bounds");
      return;
    case nkWindowFrameBound: {
      uint8_t k = n->frameBoundKind();
      // Kinds 1 and 3 are the ones that may have an offset, and a zero offset is accepted for them
      // too. The walk treats a bound as a leaf, so no later step looks at this value.
      if (k != 1 && k != 3 && n->frameOffset() != 0)
        stagedValidationError("non-offset window frame bound has an offset");
      return;
    }
    case nkNamedWindow: {
      requireCount(n, 2, "named window must have exactly 2 children");
      NodeList& kids = n->children();
      if (!kids[0] || kids[0]->kind != nkIdentifier || !kids[1] || kids[1]->kind != nkWindowSpec)
        stagedValidationError("named window must contain a name and a definition");
      return;
    }
    case nkWindowClause:
      if (n->children().empty()) stagedValidationError("WINDOW clause must contain a definition");
      for (SqlNode* c : n->children())
        if (!c || c->kind != nkNamedWindow)
          stagedValidationError("WINDOW clause contains an invalid definition");
      return;
    case nkWindowSpec:
      validateWindowSpec(n);
      return;
    default:
      return;
  }
}

// Declared ahead because the walk and the two helpers below call each other.
void validateStagedTree(SqlNode* node, int64_t depth, Ancestors& anc);

// For required parts: a null child reaches the walk and raises the nil-node error.
void visit(SqlNode* child, int64_t depth, Ancestors& anc) { validateStagedTree(child, depth, anc); }
// For parts that may be absent, namely the CASE operand, the ELSE expression and the join
// condition.
void visitIfPresent(SqlNode* child, int64_t depth, Ancestors& anc) {
  if (child) validateStagedTree(child, depth, anc);
}

// Recursion is bounded: a node deeper than kMaxStagedDepth fails before its children are read.
void validateStagedTree(SqlNode* node, int64_t depth, Ancestors& anc) {
  if (!node) stagedValidationError("staged MessagePack tree contains a nil node");
  // Compares pointers with the ancestors only, so a node shared by two branches is accepted and
  // walked once for each path. If a node at depth 2 appears again below itself at depth 4, slot 2
  // matches. Running this before the depth check makes a loop report as a cycle, and the second
  // bound keeps the index inside the array at depth 129.
  for (int64_t d = 1; d < depth && d <= kMaxStagedDepth; ++d)
    if (anc.slots[d] == node) stagedValidationError("staged MessagePack tree contains a cycle");
  // Depth 128 passes and 129 fails. This must come before the store into slots below, whose last
  // valid index is 128.
  if (depth > kMaxStagedDepth)
    stagedValidationError("maximum staged AST nesting depth of 128 exceeded");
  if (!validSpan(node->effectiveSpan()))
    stagedValidationError("staged MessagePack tree contains an invalid span");
  validateNodeShape(node);
  // A later sibling overwrites this slot. Deeper slots may still hold nodes of a finished branch,
  // which does no harm because the cycle check stops before the current depth.
  anc.slots[depth] = node;
  const int64_t next = depth + 1;
  switch (node->kind) {
    case nkIdentifier:
    case nkStringLit:
    case nkIntervalLit:
    case nkIntLit:
    case nkFloatLit:
    case nkBoolLit:
    case nkNull:
    case nkParameter:
    case nkStar:
    case nkWindowFrameBound:
      return;
    // Kinds whose parts are reached through named accessors are listed one by one; the default
    // case walks children(). A new kind that keeps parts elsewhere needs its own case, or those
    // parts go unchecked.
    case nkBinaryOp:
      visit(node->binLeft(), next, anc);
      visit(node->binRight(), next, anc);
      return;
    case nkUnaryOp:
      visit(node->unOperand(), next, anc);
      return;
    case nkSetOperation:
      visit(node->setRight(), next, anc);
      return;
    case nkCase:
      visitIfPresent(node->caseOperand(), next, anc);
      for (SqlNode* b : node->caseBranches()) visit(b, next, anc);
      visitIfPresent(node->caseElse(), next, anc);
      return;
    case nkCaseWhen:
      visit(node->caseWhen(), next, anc);
      visit(node->caseThen(), next, anc);
      return;
    case nkWindowFrame:
      visit(node->frameStart(), next, anc);
      visit(node->frameEnd(), next, anc);
      return;
    case nkAlias:
      visit(node->aliasExpr(), next, anc);
      return;
    case nkJoin:
    case nkFromJoin:
      visit(node->joinLeft(), next, anc);
      visit(node->joinRight(), next, anc);
      visitIfPresent(node->joinCond(), next, anc);
      return;
    case nkColumnDef:
      visit(node->colType(), next, anc);
      for (SqlNode* c : node->colConstraints()) visit(c, next, anc);
      return;
    default:
      for (SqlNode* c : node->children()) visit(c, next, anc);
      return;
  }
}

// The order is part of the rule: entry i is the name required of option i.
constexpr std::string_view kOptionKeys[] = {"retention", "refresh_interval"};

}  // namespace

// The null, kind and count checks come first so that the walk starts from a statement of the right
// form. The walk then proves that the children of the statement, its query and its options are not
// null, which is why the code after it reads them without null tests.
void validateContinuousAggregate(SqlNode* statement) {
  if (!statement) stagedValidationError("continuous aggregate statement must not be nil");
  if (statement->kind != nkCreateContinuousAggregate)
    stagedValidationError("expected nkCreateContinuousAggregate statement");
  if (statement->children().size() != 3)
    stagedValidationError("continuous aggregate statement must have exactly 3 children");
  Ancestors anc;
  validateStagedTree(statement, 1, anc);
  NodeList& kids = statement->children();
  SqlNode* name = kids[0];
  if (name->kind != nkIdentifier || name->strVal().empty())
    stagedValidationError("continuous aggregate name must be nkIdentifier");
  SqlNode* query = kids[1];
  if (query->kind != nkSelect) stagedValidationError("continuous aggregate query must be nkSelect");
  // Scans the direct children of the outer SELECT only. A LIMIT clause is accepted as long as it
  // does not ask for ties.
  for (SqlNode* c : query->children()) {
    if (c->kind == nkWindowClause)
      stagedValidationError("staged continuous aggregate query cannot contain WINDOW");
    if (c->kind == nkQualifyClause)
      stagedValidationError("staged continuous aggregate query cannot contain QUALIFY");
    if (c->kind == nkDistinctOnClause)
      stagedValidationError("staged continuous aggregate query cannot contain DISTINCT ON");
    if (c->kind == nkLimitClause && c->withTies)
      stagedValidationError("staged continuous aggregate query cannot contain FETCH ... WITH TIES");
  }
  SqlNode* options = kids[2];
  if (options->kind != nkWithOptions)
    stagedValidationError("continuous aggregate options must be nkWithOptions");
  if (options->children().size() != 2)
    stagedValidationError("continuous aggregate must have exactly 2 options");
  // Position decides which name is expected, so refresh_interval given first fails with "expected
  // option retention", and retention given twice fails at the second option.
  for (size_t i = 0; i < 2; ++i) {
    SqlNode* opt = options->children()[i];
    if (opt->kind != nkIndexOption)
      stagedValidationError("continuous aggregate option must be nkIndexOption");
    if (opt->children().size() != 2)
      stagedValidationError("continuous aggregate option must have exactly 2 children");
    SqlNode* key = opt->children()[0];
    SqlNode* value = opt->children()[1];
    if (key->kind != nkIdentifier)
      stagedValidationError("continuous aggregate option key must be nkIdentifier");
    if (value->kind != nkStringLit)
      stagedValidationError("continuous aggregate option value must be nkStringLit");
    // Option names are compared under ASCII case folding, as the parser reads them.
    if (!equalsFolded(key->strVal(), kOptionKeys[i]))
      stagedValidationError("expected option " + std::string(kOptionKeys[i]));
    // The text only has to be non-empty; whether it reads as a duration is not examined here.
    if (value->strVal().empty())
      stagedValidationError("continuous aggregate option value must not be empty");
  }
}

}  // namespace morvel::parser
