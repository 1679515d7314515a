// The PromQL reply: one node map {kind, span}; positions carry a byte offset besides line and
// column.

#include "parser/promql_parser.h"

namespace morvel::parser {

namespace {

void writePosition(PackStream& s, const PromQlPosition& p) {
  // A MessagePack map states its entry count first, so this number must match the key and value
  // pairs written after it. The same holds for each packMapLen below.
  packMapLen(s, 3);
  packStr(s, "line");
  packInt(s, p.line);
  packStr(s, "column");
  packInt(s, p.column);
  packStr(s, "offset");
  packInt(s, p.offset);
}

void writeSpan(PackStream& s, const PromQlSpan& span) {
  packMapLen(s, 2);
  packStr(s, "start");
  writePosition(s, span.start);
  packStr(s, "end");
  writePosition(s, span.end);
}

// Sends the text beside the computed value: "offset -5m" gives raw "-5m" and milliseconds -300000.
void writeDuration(PackStream& s, const PromQlDuration& d) {
  packMapLen(s, 2);
  packStr(s, "raw");
  packStr(s, d.raw);
  packStr(s, "milliseconds");
  packInt(s, d.milliseconds);
}

void writeOffset(PackStream& s, const PromQlNode* n) {
  if (n->hasOffset) {
    writeDuration(s, n->offset);
  } else {
    // Nil is still a value, so the caller's key has its partner and the map count holds.
    packNil(s);
  }
}

std::string_view matchOpName(MatchOp op) {
  // Indexed by the enum value, so the names must stay in the order of MatchOp, and a new operator
  // needs its name at the matching place.
  static constexpr std::string_view kNames[] = {"Equal", "NotEqual", "Regex", "NotRegex"};
  return kNames[op];
}
std::string_view binaryOpName(PromQlBinaryOp op) {
  static constexpr std::string_view kNames[] = {"Add", "Sub", "Mul", "Div", "Mod", "Pow"};
  return kNames[op];
}

// Writes the inner map, which starts with "variant" to tell the reader which keys follow. It and
// writePromQlNode call each other once per tree level, so the height limit in parsePromQl bounds
// the call stack.
void writeKind(PackStream& s, const PromQlNode* n) {
  switch (n->kind) {
    case pqVectorSelector:
      packMapLen(s, 4);
      packStr(s, "variant");
      packStr(s, "VectorSelector");
      packStr(s, "metric");
      // An empty metric means the selector was written with matchers only, as in {job="api"}.
      if (n->metric.empty()) {
        packNil(s);
      } else {
        packStr(s, n->metric);
      }
      packStr(s, "matchers");
      packArrayLen(s, n->matchers.size());
      for (const LabelMatcher& m : n->matchers) {
        packMapLen(s, 4);
        packStr(s, "name");
        packStr(s, m.name);
        packStr(s, "op");
        packStr(s, matchOpName(m.op));
        packStr(s, "value");
        packStr(s, m.value);
        packStr(s, "span");
        writeSpan(s, m.span);
      }
      packStr(s, "offset");
      writeOffset(s, n);
      return;
    case pqMatrixSelector:
      packMapLen(s, 4);
      packStr(s, "variant");
      packStr(s, "MatrixSelector");
      packStr(s, "selector");
      // The selector is written as a full node with its own span. Its offset is nil, because the
      // parser refuses a range after an offset.
      writePromQlNode(s, n->inner);
      packStr(s, "range");
      writeDuration(s, n->range);
      packStr(s, "offset");
      writeOffset(s, n);
      return;
    case pqNumberLiteral:
      packMapLen(s, 2);
      packStr(s, "variant");
      packStr(s, "NumberLiteral");
      packStr(s, "value");
      // The number goes out as its source text, so "1e3" stays "1e3"; numberValue is not sent.
      packStr(s, n->numberText);
      return;
    case pqStringLiteral:
      packMapLen(s, 2);
      packStr(s, "variant");
      packStr(s, "StringLiteral");
      packStr(s, "value");
      packStr(s, n->stringValue);
      return;
    case pqFunctionCall:
      packMapLen(s, 3);
      packStr(s, "variant");
      packStr(s, "FunctionCall");
      packStr(s, "name");
      packStr(s, n->name);
      packStr(s, "args");
      packArrayLen(s, n->args.size());
      for (const PromQlNode* a : n->args) writePromQlNode(s, a);
      return;
    case pqAggregate:
      packMapLen(s, 5);
      packStr(s, "variant");
      packStr(s, "Aggregate");
      packStr(s, "op");
      packStr(s, n->name);
      packStr(s, "expr");
      writePromQlNode(s, n->args[0]);
      packStr(s, "grouping");
      // Nil means no modifier, while "by ()" gives an empty array.
      if (n->grouping == groupingNone) {
        packNil(s);
      } else {
        packArrayLen(s, n->groupingLabels.size());
        for (std::string_view l : n->groupingLabels) packStr(s, l);
      }
      packStr(s, "without");
      // False for both "by" and no modifier, so a reader has to look at "grouping" as well to tell
      // them apart.
      packBool(s, n->grouping == groupingWithout);
      return;
    case pqBinaryOp:
      packMapLen(s, 4);
      packStr(s, "variant");
      packStr(s, "BinaryOp");
      packStr(s, "left");
      writePromQlNode(s, n->left);
      packStr(s, "op");
      packStr(s, binaryOpName(n->binaryOp));
      packStr(s, "right");
      writePromQlNode(s, n->right);
      return;
    case pqUnaryOp:
      packMapLen(s, 3);
      packStr(s, "variant");
      packStr(s, "UnaryOp");
      packStr(s, "op");
      packStr(s, n->unaryOp == pqMinus ? "Minus" : "Plus");
      packStr(s, "expr");
      writePromQlNode(s, n->operand);
      return;
    case pqParen:
      packMapLen(s, 2);
      packStr(s, "variant");
      packStr(s, "Paren");
      packStr(s, "expr");
      writePromQlNode(s, n->inner);
      return;
  }
}

}  // namespace

// Entry point for a whole tree and for each child. It writes exactly one MessagePack value, which
// lets callers use it as a map value or an array element.
void writePromQlNode(PackStream& s, const PromQlNode* node) {
  packMapLen(s, 2);
  packStr(s, "kind");
  writeKind(s, node);
  packStr(s, "span");
  writeSpan(s, node->span);
}

}  // namespace morvel::parser
