/*
 * Builds a PromQL syntax tree in the caller's arena by recursive descent, holding one token of
 * lookahead. parsePromQl sets up a PromQlParser and calls parseExpr, which joins operands by
 * operator precedence. Operands come from parseUnary, parsePostfix and parsePrimary, while
 * parentheses, call arguments and aggregations lead back into parseExpr. Errors leave by
 * exception, so the parse methods do not return null. Two limits guard the recursion: a count of
 * open parseExpr calls during the parse, and the height of the finished tree.
 */
#include "parser/promql_parser.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

namespace morvel::parser {

namespace {

// Used by the check on one operator chain and by the final check on the whole tree. The 1000 is
// plain text and does not follow kMaxPromQlTreeHeight.
constexpr std::string_view kTooTall =
    "PromQL expression too deeply nested: syntax tree depth exceeds 1000";

// Decimal text to double; the whole text must be taken. Out-of-range text becomes infinity
// (or zero for a vanishing value), like the C library's conversion.
bool toDouble(std::string_view text, double& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out, std::chars_format::general);
  // from_chars stops at the first character it cannot use, so "1.5x" fails here. The test can come
  // before the range check because an out-of-range number still moves ptr past its digits.
  if (ptr != end) return false;
  if (ec == std::errc::result_out_of_range) {
    // On a range error from_chars leaves out unchanged, so the direction is read from the text.
    // "1e-400" has a minus after the e and gives 0, "1e400" gives infinity. Without an exponent, a
    // whole part of zeros or nothing means a vanishing value.
    size_t e = text.find_first_of("eE");
    bool tiny =
        e != std::string_view::npos
            ? text.substr(e + 1).starts_with('-')
            : text.substr(0, text.find('.')).find_first_not_of('0') == std::string_view::npos;
    out = tiny ? 0.0 : HUGE_VAL;
    return true;
  }
  return ec == std::errc();
}

// One duration unit: level ranks the units from milliseconds (0) to years (6), ms is the length,
// and bytes is how many characters the unit takes in the text.
struct Unit {
  int level;
  int64_t ms;
  int bytes;
};

Unit unitAt(std::string_view text, size_t i) {
  switch (i < text.size() ? text[i] : '\0') {
    case 'y':
      // A year counts as 365 days: 365 * 86400000 ms.
      return {6, 31536000000, 1};
    case 'w':
      return {5, 604800000, 1};
    case 'd':
      return {4, 86400000, 1};
    case 'h':
      return {3, 3600000, 1};
    case 'm':
      // "ms" has to be tried before minutes, or "5ms" would be read as five minutes followed by a
      // stray "s".
      if (i + 1 < text.size() && text[i + 1] == 's') return {0, 1, 2};
      return {2, 60000, 1};
    case 's':
      return {1, 1000, 1};
    default:
      return {-1, 0, 1};
  }
}

// Adds up number and unit pairs: "1h30m" is 1 * 3600000 + 30 * 60000 = 5400000 ms. Fractions are
// taken too, so "1.5h" gives the same total.
PromQlDuration decodeDuration(std::string_view text, const PromQlPosition& at) {
  double total = 0;
  int lastLevel = INT32_MAX;
  size_t i = 0;
  while (i < text.size()) {
    size_t from = i;
    bool digit = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++i;
      digit = true;
    }
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++i;
        digit = true;
      }
    }
    // A number needs a digit on at least one side of the point and a unit after it, so ".h" and
    // "5" both fail.
    if (!digit || i >= text.size()) promQlFail(at, text, "invalid duration");
    double value = 0;
    if (!toDouble(text.substr(from, i - from), value)) promQlFail(at, text, "invalid duration");
    Unit u = unitAt(text, i);
    // Each unit must rank strictly below the one before, which refuses "30m1h" as well as "1h1h".
    // lastLevel starts at INT32_MAX so that the first unit passes.
    if (u.level < 0 || u.level >= lastLevel)
      promQlFail(at, text, "duration units must be unique and descending");
    lastLevel = u.level;
    total += value * static_cast<double>(u.ms);
    i += static_cast<size_t>(u.bytes);
  }
  if (!(total > 0) || total >= 9223372036854775808.0)
    promQlFail(at, text, "duration must be positive and in range");
  return {text, static_cast<int64_t>(std::llround(total))};
}

// Parser state for one input. current is the first token not yet consumed, and tokens are never
// pushed back, so each decision rests on current alone.
struct PromQlParser {
  Arena& arena;
  PromQlLexer lexer;
  PromQlToken current;
  // Number of parseExpr calls now open. It is not restored when an exception passes through, which
  // is harmless because the parser is a local of parsePromQl.
  int64_t depth = 0;

  PromQlParser(std::string_view text, Arena& a) : arena(a), lexer(initPromQlLexer(text, a)) {
    current = nextPromQlToken(lexer);
  }

  // Returns the consumed token and reads the one after it, so a lexical error in the next token is
  // raised while this one is being consumed.
  PromQlToken advance() {
    PromQlToken t = current;
    current = nextPromQlToken(lexer);
    return t;
  }
  bool check(PromQlTokenKind k) const { return current.kind == k; }
  [[noreturn]] void fail(std::string_view message) const {
    promQlFail(current.start, current.text.empty() ? std::string_view("<eof>") : current.text,
               message);
  }
  PromQlToken expect(PromQlTokenKind k, std::string_view message) {
    if (current.kind != k) fail(message);
    return advance();
  }
  bool atLabelName() const {
    // Relies on the enum order: the range covers ptkString, ptkOffset, ptkBy and ptkWithout, so
    // quoted names and the three keywords also serve as label names.
    return current.kind == ptkIdent || (current.kind >= ptkString && current.kind <= ptkWithout);
  }
  PromQlToken expectLabelName(std::string_view what) {
    if (!atLabelName()) fail("expected " + std::string(what));
    return advance();
  }
  PromQlNode* node(PromQlNodeKind k, PromQlSpan s) { return arena.make<PromQlNode>(k, s); }

  PromQlNode* parseExpr(int minPrecedence);
  PromQlNode* parseUnary();
  PromQlNode* parsePostfix();
  PromQlNode* parsePrimary();
  PromQlNode* parseVectorSelector(const PromQlToken* metric);
  PromQlSpan parseLabelMatchers(ArenaVec<LabelMatcher>& out);
  PromQlSpan parseGroupingModifier(PromQlNode* agg);
  PromQlNode* parseAggregation(const PromQlToken& op);
  PromQlNode* parseFunctionCall(const PromQlToken& name);
  PromQlDuration parseDuration(bool signAllowed);
};

// Tokens that are not binary operators give -1, below every minimum passed to parseExpr, so a
// closing bracket, a comma or the end of input stops its loop.
int binaryPrecedence(PromQlTokenKind k) {
  switch (k) {
    case ptkPlus:
    case ptkMinus:
      return 10;
    case ptkMul:
    case ptkDiv:
    case ptkMod:
      return 20;
    case ptkPow:
      return 30;
    default:
      return -1;
  }
}

// Precedence climbing: reads operators that bind at least as tightly as minPrecedence. In "1 + 2 *
// 3" the plus (10) reads its right side with minimum 11, and the star (20) passes that, so 2 * 3
// becomes the right operand.
PromQlNode* PromQlParser::parseExpr(int minPrecedence) {
  if (++depth > kMaxPromQlNesting) fail("expression nesting exceeds limit 64");
  PromQlNode* left = parseUnary();
  // Operators taken by this loop. 999 of them over plain operands give a tree of height 1000; the
  // next one throws.
  size_t links = 0;
  for (;;) {
    int q = binaryPrecedence(current.kind);
    if (q < minPrecedence) break;
    // A flat chain builds one level per operator without nesting the parse.
    if (++links >= kMaxPromQlTreeHeight) throw PromQlParseError(std::string(kTooTall));
    PromQlToken op = advance();
    // The q + 1 makes equal operators group to the left, so "a - b - c" is (a - b) - c. Power
    // passes q itself, so "2 ^ 3 ^ 2" is 2 ^ (3 ^ 2), and a long power chain therefore counts
    // against the nesting limit.
    PromQlNode* right = parseExpr(op.kind == ptkPow ? q : q + 1);
    PromQlNode* bin = node(pqBinaryOp, mergeSpan(left->span, right->span));
    // PromQlBinaryOp lists its values in the order of ptkPlus to ptkPow, so the difference is the
    // operator: ptkMul - ptkPlus is 2, pqMul. Both enums must change together.
    bin->binaryOp = static_cast<PromQlBinaryOp>(op.kind - ptkPlus);
    bin->left = left;
    bin->right = right;
    left = bin;
  }
  --depth;
  return left;
}

PromQlNode* PromQlParser::parseUnary() {
  if (!check(ptkPlus) && !check(ptkMinus)) return parsePostfix();
  PromQlToken sign = advance();
  // 21 lies between multiplication (20) and power (30): "-a ^ b" is -(a ^ b), while "-a * b" is
  // (-a) * b. Going through parseExpr also makes repeated signs count as nesting.
  PromQlNode* operand = parseExpr(21);
  PromQlNode* u = node(pqUnaryOp, {sign.start, operand->span.end});
  u->unaryOp = sign.kind == ptkMinus ? pqMinus : pqPlus;
  u->operand = operand;
  return u;
}

PromQlNode* PromQlParser::parsePostfix() {
  PromQlNode* n = parsePrimary();
  for (;;) {
    if (check(ptkLBracket)) {
      // Once a range is read, n is the matrix node, so a second bracket as in "a[5m][1m]" fails
      // here.
      if (n->kind != pqVectorSelector) fail("ranges are only allowed for vector selectors");
      if (n->hasOffset) fail("offset must follow a range selector");
      advance();
      PromQlDuration range = parseDuration(false);
      PromQlToken close = expect(ptkRBracket, "expected ']' after range duration");
      PromQlNode* m = node(pqMatrixSelector, {n->span.start, close.end});
      m->inner = n;
      m->range = range;
      n = m;
    } else if (check(ptkOffset)) {
      if (n->kind != pqVectorSelector && n->kind != pqMatrixSelector)
        fail("offset is only allowed for vector and range selectors");
      if (n->hasOffset) fail("duplicate offset modifier");
      advance();
      // The offset goes on the outermost node: in "a[5m] offset 1h" the matrix selector holds it
      // and the inner selector has none.
      n->offset = parseDuration(true);
      n->hasOffset = true;
      n->span.end = current.start;
    } else {
      return n;
    }
  }
}

PromQlNode* PromQlParser::parsePrimary() {
  switch (current.kind) {
    case ptkIdent:
    case ptkOffset:
    case ptkBy:
    case ptkWithout: {
      // At the start of an operand offset, by and without cannot be modifiers, so they are read as
      // ordinary metric or function names.
      PromQlToken word = advance();
      std::string_view t = word.text;
      // These names match by exact case and before looking at what follows, so a bare "sum" is not
      // a metric: parseAggregation insists on a parenthesis.
      if (t == "sum" || t == "avg" || t == "min" || t == "max" || t == "count")
        return parseAggregation(word);
      if (check(ptkLParen)) return parseFunctionCall(word);
      return parseVectorSelector(&word);
    }
    case ptkNumber: {
      PromQlToken num = advance();
      PromQlNode* n = node(pqNumberLiteral, {num.start, num.end});
      n->numberText = num.text;
      if (!toDouble(num.text, n->numberValue)) fail("invalid numeric literal");
      return n;
    }
    case ptkString: {
      PromQlToken str = advance();
      PromQlNode* n = node(pqStringLiteral, {str.start, str.end});
      n->stringValue = str.text;
      return n;
    }
    case ptkLBrace:
      return parseVectorSelector(nullptr);
    case ptkLParen: {
      PromQlToken open = advance();
      PromQlNode* inner = parseExpr(0);
      PromQlToken close = expect(ptkRParen, "expected ')' after expression");
      // Parentheses keep a node of their own, so they show in the reply and add a level to the
      // tree height.
      PromQlNode* n = node(pqParen, {open.start, close.end});
      n->inner = inner;
      return n;
    }
    default:
      fail("expected expression");
  }
}

PromQlNode* PromQlParser::parseVectorSelector(const PromQlToken* metric) {
  if (metric && !metric->text.empty()) {
    PromQlNode* n = node(pqVectorSelector, {metric->start, metric->end});
    n->metric = metric->text;
    if (check(ptkLBrace)) n->span.end = parseLabelMatchers(n->matchers).end;
    return n;
  }
  PromQlNode* n = node(pqVectorSelector, {current.start, current.end});
  if (!check(ptkLBrace)) fail("selector requires a metric name or label matchers");
  n->span = parseLabelMatchers(n->matchers);
  // "{}" is refused, while "up{}" is accepted above because the metric name already selects
  // something.
  if (n->matchers.empty()) fail("selector without a metric must contain at least one matcher");
  return n;
}

PromQlSpan PromQlParser::parseLabelMatchers(ArenaVec<LabelMatcher>& out) {
  PromQlToken open = expect(ptkLBrace, "expected '{'");
  if (!check(ptkRBrace)) {
    for (;;) {
      PromQlToken name = expectLabelName("label name");
      if (current.kind < ptkEq || current.kind > ptkRegexNoMatch)
        fail("expected label matcher operator (=, !=, =~, !~)");
      PromQlToken op = advance();
      if (!check(ptkString)) fail("expected string literal after matcher operator");
      PromQlToken value = advance();
      // MatchOp follows the token order from ptkEq to ptkRegexNoMatch: ptkRegexMatch - ptkEq is 2,
      // matchRegex.
      out.push(
          arena,
          {name.text, static_cast<MatchOp>(op.kind - ptkEq), value.text, {name.start, value.end}});
      if (!check(ptkComma)) break;
      advance();
      // Allows one trailing comma, as in {a="b",}. A lone comma in the braces still fails, at the
      // label name.
      if (check(ptkRBrace)) break;
    }
  }
  PromQlToken close = expect(ptkRBrace, "expected '}' after label matchers");
  return {open.start, close.end};
}

PromQlSpan PromQlParser::parseGroupingModifier(PromQlNode* agg) {
  PromQlToken kw = advance();
  // The callers have checked for by or without, so any kind other than ptkBy means without. An
  // empty list, "by ()", still sets the mode and so differs from having no modifier.
  agg->grouping = kw.kind == ptkBy ? groupingBy : groupingWithout;
  expect(ptkLParen, "expected '(' after grouping modifier");
  if (!check(ptkRParen)) {
    agg->groupingLabels.push(arena, expectLabelName("grouping label").text);
    while (check(ptkComma)) {
      advance();
      if (check(ptkRParen)) break;
      agg->groupingLabels.push(arena, expectLabelName("grouping label").text);
    }
  }
  PromQlToken close = expect(ptkRParen, "expected ')' after grouping labels");
  return {kw.start, close.end};
}

PromQlNode* PromQlParser::parseAggregation(const PromQlToken& op) {
  PromQlNode* agg = node(pqAggregate, {op.start, op.end});
  agg->name = op.text;
  bool grouped = false;
  if (check(ptkBy) || check(ptkWithout)) {
    // The returned span is not needed here: the closing parenthesis of the expression sets the end
    // later. A trailing modifier does extend it.
    parseGroupingModifier(agg);
    grouped = true;
  }
  expect(ptkLParen, "expected '(' after aggregation operator");
  // Exactly one argument is stored, and writeKind depends on that when it reads args[0].
  agg->args.push(arena, parseExpr(0));
  if (check(ptkComma)) fail("aggregation operator accepts exactly one expression");
  PromQlToken close = expect(ptkRParen, "expected ')' after aggregation expression");
  agg->span.end = close.end;
  if (check(ptkBy) || check(ptkWithout)) {
    if (grouped) fail("aggregation may contain only one grouping modifier");
    agg->span.end = parseGroupingModifier(agg).end;
  }
  return agg;
}

PromQlNode* PromQlParser::parseFunctionCall(const PromQlToken& name) {
  expect(ptkLParen, "expected '(' after function name");
  PromQlNode* call = node(pqFunctionCall, {name.start, name.end});
  call->name = name.text;
  if (!check(ptkRParen)) {
    call->args.push(arena, parseExpr(0));
    while (check(ptkComma)) {
      advance();
      // No trailing comma here: in "f(a,)" parseExpr meets the parenthesis and fails.
      call->args.push(arena, parseExpr(0));
    }
  }
  PromQlToken close = expect(ptkRParen, "expected ')' after function arguments");
  call->span.end = close.end;
  return call;
}

PromQlDuration PromQlParser::parseDuration(bool signAllowed) {
  int sign = 1;
  std::string_view prefix;
  if (signAllowed && (check(ptkMinus) || check(ptkPlus))) {
    sign = check(ptkMinus) ? -1 : 1;
    prefix = sign < 0 ? "-" : "+";
    advance();
  }
  PromQlToken tok = expect(ptkDuration, "expected duration");
  PromQlDuration d = decodeDuration(tok.text, tok.start);
  // The sign and the duration are separate tokens, so no single view of the input covers just
  // both. The joined string ends with this statement, hence the view from arena.copy.
  if (!prefix.empty()) d.raw = arena.copy(std::string(prefix) + std::string(tok.text));
  // decodeDuration keeps the value between 0 and the int64_t maximum, so negating it cannot
  // overflow.
  d.milliseconds *= sign;
  return d;
}

}  // namespace

// Walks the tree with a heap-allocated stack of nodes and their levels, since the tree may still
// be too tall for a recursive walk. Links a node's kind does not use are null and skipped. "1 + 2"
// has height 2.
size_t promQlTreeHeight(const PromQlNode* root) {
  if (!root) return 0;
  std::vector<std::pair<const PromQlNode*, size_t>> stack{{root, 1}};
  size_t best = 0;
  while (!stack.empty()) {
    auto [n, d] = stack.back();
    stack.pop_back();
    if (d > best) best = d;
    for (const PromQlNode* c : {n->left, n->right, n->operand, n->inner})
      if (c) stack.push_back({c, d + 1});
    for (const PromQlNode* c : n->args)
      if (c) stack.push_back({c, d + 1});
  }
  return best;
}

PromQlNode* parsePromQl(std::string_view text, Arena& arena) {
  PromQlParser p(text, arena);
  if (p.check(ptkEof)) p.fail("no expression found in input");
  PromQlNode* root = p.parseExpr(0);
  // parseExpr stops without error at the first token it cannot use, so the leftover "b" of "a b"
  // is caught only here.
  if (!p.check(ptkEof)) p.fail("unexpected token after expression");
  // Chains inside nested levels can stack past the per-chain bound; every walk is recursive.
  if (promQlTreeHeight(root) > kMaxPromQlTreeHeight) throw PromQlParseError(std::string(kTooTall));
  return root;
}

}  // namespace morvel::parser
