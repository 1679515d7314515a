#pragma once
// PromQL syntax tree and parser: precedence climbing over the tokens of promql_lexer.h, and the
// writer of the PromQL reply (one node map).

#include <cstdint>
#include <string_view>

#include "parser/arena.h"
#include "parser/pack_stream.h"
#include "parser/promql_lexer.h"

namespace morvel::parser {

enum PromQlNodeKind : uint8_t {
  pqVectorSelector,
  pqMatrixSelector,
  pqNumberLiteral,
  pqStringLiteral,
  pqFunctionCall,
  pqAggregate,
  pqBinaryOp,
  pqUnaryOp,
  pqParen
};
enum MatchOp : uint8_t { matchEqual, matchNotEqual, matchRegex, matchNotRegex };
enum GroupingMode : uint8_t { groupingNone, groupingBy, groupingWithout };
enum PromQlBinaryOp : uint8_t { pqAdd, pqSub, pqMul, pqDiv, pqMod, pqPow };
enum PromQlUnaryOp : uint8_t { pqPlus, pqMinus };

struct PromQlDuration {
  std::string_view raw;  // as written, with the sign of a signed offset
  int64_t milliseconds = 0;
};

struct LabelMatcher {
  std::string_view name;
  MatchOp op = matchEqual;
  std::string_view value;
  PromQlSpan span;
};

/// One node; `kind` says which fields are meaningful. Everything lives in the call's arena.
struct PromQlNode {
  PromQlNodeKind kind;
  PromQlSpan span;
  std::string_view metric;
  ArenaVec<LabelMatcher> matchers;
  PromQlDuration range;
  bool hasOffset = false;
  PromQlDuration offset;
  std::string_view numberText;
  double numberValue = 0;
  std::string_view stringValue;
  std::string_view name;
  ArenaVec<PromQlNode*> args;
  GroupingMode grouping = groupingNone;
  ArenaVec<std::string_view> groupingLabels;
  PromQlBinaryOp binaryOp = pqAdd;
  PromQlNode* left = nullptr;
  PromQlNode* right = nullptr;
  PromQlUnaryOp unaryOp = pqPlus;
  PromQlNode* operand = nullptr;
  PromQlNode* inner = nullptr;

  PromQlNode(PromQlNodeKind k, PromQlSpan s) : kind(k), span(s) {}
};

/// Most expression levels open at once (parentheses, arguments, operands).
inline constexpr int64_t kMaxPromQlNesting = 64;
/// Tallest tree accepted: flat operator chains do not nest but still stack nodes, and the
/// writer recurses once per level.
inline constexpr size_t kMaxPromQlTreeHeight = 1000;
/// Largest input, as for SQL.
inline constexpr size_t kMaxPromQlInput = 1048576;

/// The root node of the whole input; raises PromQlParseError.
PromQlNode* parsePromQl(std::string_view text, Arena& arena);

/// Height of the tree under `root` (a lone node is 1), without recursion.
size_t promQlTreeHeight(const PromQlNode* root);

/// Writes the node map of `node` (recursive; the tree height is bounded by parsePromQl).
void writePromQlNode(PackStream& s, const PromQlNode* node);

}  // namespace morvel::parser
