#include "parser/lexer.h"

#include <array>
#include <string>

namespace morvel::parser {

namespace {

struct Keyword {
  std::string_view word;
  TokenKind kind;
};

constexpr Keyword kKeywords[] = {{"select", tkSelect},
                                 {"explain", tkExplain},
                                 {"from", tkFrom},
                                 {"where", tkWhere},
                                 {"and", tkAnd},
                                 {"or", tkOr},
                                 {"not", tkNot},
                                 {"insert", tkInsert},
                                 {"into", tkInto},
                                 {"values", tkValues},
                                 {"update", tkUpdate},
                                 {"set", tkSet},
                                 {"delete", tkDelete},
                                 {"create", tkCreate},
                                 {"drop", tkDrop},
                                 {"table", tkTable},
                                 {"alter", tkAlter},
                                 {"index", tkIndex},
                                 {"pragma", tkPragma},
                                 {"begin", tkBegin},
                                 {"start", tkStart},
                                 {"transaction", tkTransaction},
                                 {"commit", tkCommit},
                                 {"rollback", tkRollback},
                                 {"savepoint", tkSavepoint},
                                 {"release", tkRelease},
                                 {"join", tkJoin},
                                 {"inner", tkInner},
                                 {"left", tkLeft},
                                 {"right", tkRight},
                                 {"full", tkFull},
                                 {"outer", tkOuter},
                                 {"cross", tkCross},
                                 {"on", tkOn},
                                 {"natural", tkNatural},
                                 {"using", tkUsing},
                                 {"as", tkAs},
                                 {"null", tkNull},
                                 {"true", tkTrue},
                                 {"false", tkFalse},
                                 {"order", tkOrder},
                                 {"by", tkBy},
                                 {"asc", tkAsc},
                                 {"desc", tkDesc},
                                 {"nulls", tkNulls},
                                 {"first", tkFirst},
                                 {"last", tkLast},
                                 {"over", tkOver},
                                 {"partition", tkPartition},
                                 {"window", tkWindow},
                                 {"qualify", tkQualify},
                                 {"rows", tkRows},
                                 {"range", tkRange},
                                 {"group", tkGroup},
                                 {"having", tkHaving},
                                 {"limit", tkLimit},
                                 {"offset", tkOffset},
                                 {"fetch", tkFetch},
                                 {"next", tkNext},
                                 {"ties", tkTies},
                                 {"only", tkOnly},
                                 {"row", tkRow},
                                 {"like", tkLike},
                                 {"ilike", tkILike},
                                 {"glob", tkGlob},
                                 {"similar", tkSimilar},
                                 {"to", tkTo},
                                 {"for", tkFor},
                                 {"in", tkIn},
                                 {"between", tkBetween},
                                 {"is", tkIs},
                                 {"exists", tkExists},
                                 {"any", tkAny},
                                 {"some", tkSome},
                                 {"distinct", tkDistinct},
                                 {"all", tkAll},
                                 {"union", tkUnion},
                                 {"intersect", tkIntersect},
                                 {"except", tkExcept},
                                 {"cast", tkCast},
                                 {"case", tkCase},
                                 {"when", tkWhen},
                                 {"then", tkThen},
                                 {"else", tkElse},
                                 {"end", tkEnd},
                                 {"now", tkNow},
                                 {"primary", tkPrimary},
                                 {"key", tkKey},
                                 {"foreign", tkForeign},
                                 {"references", tkReferences},
                                 {"unique", tkUnique},
                                 {"check", tkCheck},
                                 {"default", tkDefault},
                                 {"constraint", tkConstraint},
                                 {"escape", tkEscape},
                                 {"with", tkWith},
                                 {"recursive", tkRecursive},
                                 {"int", tkInt},
                                 {"integer", tkInt},
                                 {"bigint", tkBigint},
                                 {"smallint", tkSmallint},
                                 {"float", tkFloatType},
                                 {"real", tkReal},
                                 {"double", tkDouble},
                                 {"decimal", tkDecimal},
                                 {"numeric", tkDecimal},
                                 {"varchar", tkVarchar},
                                 {"char", tkChar},
                                 {"text", tkText},
                                 {"blob", tkBlob},
                                 {"boolean", tkBoolean},
                                 {"bool", tkBool},
                                 {"timestamp", tkTimestamp},
                                 {"date", tkDate},
                                 {"time", tkTime},
                                 {"vector", tkVector},
                                 {"interval", tkInterval},
                                 {"json", tkJson},
                                 {"jsonb", tkJsonb},
                                 {"hnsw", tkHnsw},
                                 {"btree", tkBtree},
                                 {"fts", tkFts},
                                 {"cosine", tkCosine},
                                 {"l2", tkL2},
                                 {"if", tkIf}};
constexpr size_t kKeywordCount = sizeof(kKeywords) / sizeof(kKeywords[0]);
static_assert(kKeywordCount == 125);
constexpr size_t kMaxKeywordLength = 11;
// Keywords bucketed by length and first letter: a word is compared, case folded, only with the
// few keywords that share both, so most identifiers are rejected without touching their bytes.
constexpr size_t kBucketWidth = 8;
struct KeywordBuckets {
  uint8_t entries[kMaxKeywordLength + 1][26][kBucketWidth] = {};  // keyword index + 1
};
constexpr KeywordBuckets buildKeywordBuckets() {
  KeywordBuckets b{};
  for (size_t i = 0; i < kKeywordCount; ++i) {
    std::string_view w = kKeywords[i].word;
    uint8_t* bucket = b.entries[w.size()][w[0] - 'a'];
    size_t j = 0;
    while (bucket[j] != 0) ++j;
    if (j + 1 >= kBucketWidth) throw "keyword bucket too small";  // fails the constant build
    bucket[j] = static_cast<uint8_t>(i + 1);
  }
  return b;
}
constexpr KeywordBuckets kKeywordBuckets = buildKeywordBuckets();

constexpr std::string_view kTokenKindNames[] = {
    "tkIdent",     "tkString",      "tkInteger",   "tkFloat",
    "tkSelect",    "tkExplain",     "tkFrom",      "tkWhere",
    "tkAnd",       "tkOr",          "tkNot",       "tkInsert",
    "tkInto",      "tkValues",      "tkUpdate",    "tkSet",
    "tkDelete",    "tkCreate",      "tkDrop",      "tkTable",
    "tkAlter",     "tkIndex",       "tkPragma",    "tkBegin",
    "tkStart",     "tkTransaction", "tkCommit",    "tkRollback",
    "tkSavepoint", "tkRelease",     "tkJoin",      "tkInner",
    "tkLeft",      "tkRight",       "tkFull",      "tkOuter",
    "tkCross",     "tkOn",          "tkNatural",   "tkUsing",
    "tkAs",        "tkNull",        "tkTrue",      "tkFalse",
    "tkOrder",     "tkBy",          "tkAsc",       "tkDesc",
    "tkNulls",     "tkFirst",       "tkLast",      "tkOver",
    "tkPartition", "tkWindow",      "tkQualify",   "tkRows",
    "tkRange",     "tkGroup",       "tkHaving",    "tkLimit",
    "tkOffset",    "tkFetch",       "tkNext",      "tkTies",
    "tkOnly",      "tkRow",         "tkLike",      "tkILike",
    "tkGlob",      "tkSimilar",     "tkTo",        "tkFor",
    "tkIn",        "tkBetween",     "tkIs",        "tkExists",
    "tkAny",       "tkSome",        "tkDistinct",  "tkAll",
    "tkUnion",     "tkIntersect",   "tkExcept",    "tkCast",
    "tkCase",      "tkWhen",        "tkThen",      "tkElse",
    "tkEnd",       "tkNow",         "tkPrimary",   "tkKey",
    "tkForeign",   "tkReferences",  "tkUnique",    "tkCheck",
    "tkDefault",   "tkConstraint",  "tkEscape",    "tkWith",
    "tkRecursive", "tkInt",         "tkBigint",    "tkSmallint",
    "tkFloatType", "tkReal",        "tkDouble",    "tkDecimal",
    "tkVarchar",   "tkChar",        "tkText",      "tkBlob",
    "tkBoolean",   "tkBool",        "tkTimestamp", "tkDate",
    "tkTime",      "tkVector",      "tkInterval",  "tkJson",
    "tkJsonb",     "tkHnsw",        "tkBtree",     "tkFts",
    "tkCosine",    "tkL2",          "tkIf",        "tkNotKw",
    "tkStar",      "tkComma",       "tkDot",       "tkColon",
    "tkSemicolon", "tkLParen",      "tkRParen",    "tkLBracket",
    "tkRBracket",  "tkEq",          "tkNeq",       "tkLt",
    "tkLe",        "tkGt",          "tkGe",        "tkPlus",
    "tkMinus",     "tkSlash",       "tkPercent",   "tkPipePipe",
    "tkArrow",     "tkArrowText",   "tkPathArrow", "tkPathArrowText",
    "tkBitAnd",    "tkBitOr",       "tkBitXor",    "tkBitNot",
    "tkShiftLeft", "tkShiftRight",  "tkQuestion",  "tkEof"};
static_assert(sizeof(kTokenKindNames) / sizeof(kTokenKindNames[0]) == tkKindCount);
static_assert(tkKindCount == 160);

enum : uint8_t { kAlpha = 1, kDigit = 2, kUnderscore = 4, kSpace = 8 };
constexpr std::array<uint8_t, 256> buildClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kAlpha;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kAlpha;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  t['_'] = kUnderscore;
  t[' '] = t['\t'] = t['\r'] = t['\n'] = kSpace;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = buildClasses();

inline bool isAlpha(unsigned char c) { return kClass[c] & kAlpha; }
inline bool isDigit(unsigned char c) { return kClass[c] & kDigit; }
inline bool isWordByte(unsigned char c) { return kClass[c] & (kAlpha | kDigit | kUnderscore); }

inline unsigned char at(const Lexer& lx, int64_t i) {
  return i < static_cast<int64_t>(lx.input.size()) ? static_cast<unsigned char>(lx.input[i]) : 0;
}

inline bool atEnd(const Lexer& lx) { return lx.pos >= static_cast<int64_t>(lx.input.size()); }

// Consumes one byte, keeping the position counts.
inline void advanceChar(Lexer& lx) {
  lx.lastLine = lx.line;
  lx.lastCol = lx.col;
  if (at(lx, lx.pos) == '\n' && !atEnd(lx)) {
    ++lx.line;
    lx.col = 1;
  } else {
    ++lx.col;
  }
  ++lx.pos;
}

// Consumes `n` bytes known to hold no line feed.
inline void advanceFlat(Lexer& lx, int64_t n) {
  lx.pos += n;
  lx.col += n;
  lx.lastLine = lx.line;
  lx.lastCol = lx.col - 1;
}

void skipTrivia(Lexer& lx) {
  for (;;) {
    if (atEnd(lx)) return;
    unsigned char c = static_cast<unsigned char>(lx.input[lx.pos]);
    if (c == ' ') {
      advanceFlat(lx, 1);
    } else if (c == '\t' || c == '\r' || c == '\n') {
      advanceChar(lx);
    } else if (c == '-' && at(lx, lx.pos + 1) == '-') {
      while (!atEnd(lx) && at(lx, lx.pos) != '\n') advanceChar(lx);
    } else if (c == '/' && at(lx, lx.pos + 1) == '*') {
      advanceChar(lx);
      advanceChar(lx);
      for (;;) {
        if (atEnd(lx)) return;
        if (at(lx, lx.pos) == '*' && at(lx, lx.pos + 1) == '/' &&
            lx.pos + 1 < static_cast<int64_t>(lx.input.size())) {
          advanceChar(lx);
          advanceChar(lx);
          break;
        }
        advanceChar(lx);
      }
    } else {
      return;
    }
  }
}

// Reads quoted text after the opening quote byte q; returns its contents.
std::string_view scanQuoted(Lexer& lx, char q) {
  advanceChar(lx);  // opening quote
  int64_t start = lx.pos;
  bool doubled = false;
  const int64_t n = static_cast<int64_t>(lx.input.size());
  while (lx.pos < n) {
    char c = lx.input[lx.pos];
    if (c == q) {
      if (lx.pos + 1 < n && lx.input[lx.pos + 1] == q) {
        doubled = true;
        advanceChar(lx);
        advanceChar(lx);
        continue;
      }
      break;
    }
    advanceChar(lx);
  }
  int64_t stop = lx.pos;
  if (lx.pos < n) advanceChar(lx);  // closing quote
  std::string_view raw = lx.input.substr(start, stop - start);
  if (!doubled) return raw;
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    text.push_back(raw[i]);
    if (raw[i] == q) ++i;  // the second of a doubled pair
  }
  return lx.arena->copy(text);
}

}  // namespace

std::string_view tokenKindName(int kind) {
  return kind >= 0 && kind < tkKindCount ? kTokenKindNames[kind] : std::string_view{};
}

namespace {

// Keyword kind of `n` bytes at `p` (1 <= n <= kMaxKeywordLength), or tkIdent.
inline TokenKind lookupKeyword(const char* p, size_t n) {
  unsigned char first = static_cast<unsigned char>(p[0]) | 0x20;
  if (first < 'a' || first > 'z') return tkIdent;
  const uint8_t* bucket = kKeywordBuckets.entries[n][first - 'a'];
  for (size_t j = 0; j < kBucketWidth && bucket[j] != 0; ++j) {
    std::string_view w = kKeywords[bucket[j] - 1].word;
    size_t i = 1;
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(p[i]);
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
      if (c != static_cast<unsigned char>(w[i])) break;
      ++i;
    }
    if (i == n) return kKeywords[bucket[j] - 1].kind;
  }
  return tkIdent;
}

}  // namespace

TokenKind keywordKind(std::string_view word) {
  const size_t n = word.size();
  if (n > kMaxKeywordLength || n == 0) return tkIdent;
  return lookupKeyword(word.data(), n);
}

Lexer initLexer(std::string_view text, Arena& arena) {
  Lexer lx;
  lx.input = text;
  lx.arena = &arena;
  return lx;
}

Token nextToken(Lexer& lx) {
  skipTrivia(lx);
  Token tok;
  tok.span.startLine = lx.line;
  tok.span.startCol = lx.col;
  if (atEnd(lx)) {
    tok.kind = tkEof;
    tok.span.endLine = lx.line;
    tok.span.endCol = lx.col;
    return tok;
  }
  const int64_t start = lx.pos;
  const int64_t n = static_cast<int64_t>(lx.input.size());
  unsigned char c = at(lx, start);
  auto simple = [&](TokenKind kind, int64_t len) {
    advanceFlat(lx, len);
    tok.kind = kind;
    tok.text = lx.input.substr(start, len);
  };
  if (isAlpha(c) || c == '_') {
    int64_t end = start + 1;
    const char* in = lx.input.data();
    while (end < n && isWordByte(static_cast<unsigned char>(in[end]))) ++end;
    size_t len = static_cast<size_t>(end - start);
    advanceFlat(lx, end - start);
    tok.text = lx.input.substr(start, len);
    tok.kind = len <= kMaxKeywordLength ? lookupKeyword(in + start, len) : tkIdent;
  } else if (isDigit(c)) {
    int64_t end = start + 1;
    while (end < n && isDigit(static_cast<unsigned char>(lx.input[end]))) ++end;
    tok.kind = tkInteger;
    if (end + 1 < n && lx.input[end] == '.' &&
        isDigit(static_cast<unsigned char>(lx.input[end + 1]))) {
      end += 2;
      while (end < n && isDigit(static_cast<unsigned char>(lx.input[end]))) ++end;
      tok.kind = tkFloat;
    }
    // An exponent makes the number one decimal literal (1e5, 2.5E-3); without digits after
    // the e it is not an exponent and the e starts the next token.
    if (end < n && (lx.input[end] == 'e' || lx.input[end] == 'E')) {
      int64_t e = end + 1;
      if (e < n && (lx.input[e] == '+' || lx.input[e] == '-')) ++e;
      if (e < n && isDigit(static_cast<unsigned char>(lx.input[e]))) {
        while (e < n && isDigit(static_cast<unsigned char>(lx.input[e]))) ++e;
        end = e;
        tok.kind = tkFloat;
      }
    }
    advanceFlat(lx, end - start);
    tok.text = lx.input.substr(start, end - start);
  } else if (c == '\'') {
    tok.text = scanQuoted(lx, '\'');
    tok.kind = tkString;
  } else if (c == '"') {
    tok.text = scanQuoted(lx, '"');
    tok.kind = tkIdent;
  } else {
    unsigned char c1 = at(lx, start + 1);
    unsigned char c2 = at(lx, start + 2);
    bool has1 = start + 1 < n;
    bool has2 = start + 2 < n;
    switch (c) {
      case '#':
        if (has1 && c1 == '>') {
          if (has2 && c2 == '>')
            simple(tkPathArrowText, 3);
          else
            simple(tkPathArrow, 2);
        } else {
          simple(tkIdent, 1);
        }
        break;
      case '-':
        if (has1 && c1 == '>') {
          if (has2 && c2 == '>')
            simple(tkArrowText, 3);
          else
            simple(tkArrow, 2);
        } else {
          simple(tkMinus, 1);
        }
        break;
      case '<':
        if (has1 && c1 == '<')
          simple(tkShiftLeft, 2);
        else if (has1 && c1 == '=')
          simple(tkLe, 2);
        else if (has1 && c1 == '>')
          simple(tkNeq, 2);
        else
          simple(tkLt, 1);
        break;
      case '>':
        if (has1 && c1 == '>')
          simple(tkShiftRight, 2);
        else if (has1 && c1 == '=')
          simple(tkGe, 2);
        else
          simple(tkGt, 1);
        break;
      case '|':
        if (has1 && c1 == '|')
          simple(tkPipePipe, 2);
        else
          simple(tkBitOr, 1);
        break;
      case '!':
        if (has1 && c1 == '=')
          simple(tkNeq, 2);
        else
          simple(tkIdent, 1);
        break;
      case '*':
        simple(tkStar, 1);
        break;
      case ',':
        simple(tkComma, 1);
        break;
      case '.':
        simple(tkDot, 1);
        break;
      case ':':
        simple(tkColon, 1);
        break;
      case ';':
        simple(tkSemicolon, 1);
        break;
      case '(':
        simple(tkLParen, 1);
        break;
      case ')':
        simple(tkRParen, 1);
        break;
      case '[':
        simple(tkLBracket, 1);
        break;
      case ']':
        simple(tkRBracket, 1);
        break;
      case '=':
        simple(tkEq, 1);
        break;
      case '+':
        simple(tkPlus, 1);
        break;
      case '/':
        simple(tkSlash, 1);
        break;
      case '%':
        simple(tkPercent, 1);
        break;
      case '&':
        simple(tkBitAnd, 1);
        break;
      case '^':
        simple(tkBitXor, 1);
        break;
      case '~':
        simple(tkBitNot, 1);
        break;
      case '?':
        simple(tkQuestion, 1);
        break;
      default:
        // Any other byte (control bytes, "$", "@", bytes from 128 up) is a one-byte name; a
        // line feed cannot reach here, it is whitespace.
        simple(tkIdent, 1);
        break;
    }
  }
  tok.span.endLine = lx.lastLine;
  tok.span.endCol = lx.lastCol;
  return tok;
}

}  // namespace morvel::parser
