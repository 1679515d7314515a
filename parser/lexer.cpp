#include "parser/lexer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <cstring>
#include <string>
#include <utility>

namespace morvel::parser {

namespace {

struct Keyword {
  std::string_view word;
  TokenKind kind;
};

constexpr Keyword kKeywords[] = {
#define MORVEL_NO_KEYWORD(name, category)
#define MORVEL_KEYWORD(name, word, category) {word, tk##name},
#define MORVEL_WORD(name, word) {word, tk##name},
    MORVEL_SQL_TOKENS(MORVEL_NO_KEYWORD, MORVEL_KEYWORD, MORVEL_WORD)
#undef MORVEL_NO_KEYWORD
#undef MORVEL_KEYWORD
#undef MORVEL_WORD
};
constexpr size_t kKeywordCount = sizeof(kKeywords) / sizeof(kKeywords[0]);
static_assert(kKeywordCount == 125);
constexpr size_t kMaxKeywordLength = 11;

// Keyword look-up by a perfect hash over the lower-cased word loaded as two little-endian
// 8-byte words (zero beyond the word): one probe and one comparison, no per-byte loop. The
// first eight bytes alone tell the keywords apart, so only they are hashed.
struct WordKey {
  uint64_t lo = 0;
  uint64_t hi = 0;
};
constexpr uint64_t kKeywordHashMultiplier = 0xd25138a9e83b33edull;
constexpr size_t kKeywordSlotBits = 10;
constexpr size_t keywordSlot(WordKey k) {
  return static_cast<size_t>((k.lo * kKeywordHashMultiplier) >> (64 - kKeywordSlotBits));
}
constexpr WordKey keyOfLowerWord(std::string_view w) {
  WordKey k;
  for (size_t i = 0; i < w.size(); ++i) {
    uint64_t byte = static_cast<unsigned char>(w[i]);
    if (i < 8)
      k.lo |= byte << (8 * i);
    else
      k.hi |= byte << (8 * (i - 8));
  }
  return k;
}
struct KeywordTable {
  uint8_t slots[size_t{1} << kKeywordSlotBits] = {};  // keyword index + 1, 0 for none
  WordKey keys[kKeywordCount + 1] = {};               // by slot entry; entry 0 matches nothing
  uint8_t kinds[kKeywordCount + 1] = {};              // by slot entry; tkIdent for entry 0
};
constexpr KeywordTable buildKeywordTable() {
  KeywordTable t{};
  t.keys[0] = {~uint64_t{0}, ~uint64_t{0}};  // no folded word has a byte 0xff
  t.kinds[0] = tkIdent;
  for (size_t i = 0; i < kKeywordCount; ++i) {
    t.keys[i + 1] = keyOfLowerWord(kKeywords[i].word);
    t.kinds[i + 1] = kKeywords[i].kind;
    size_t slot = keywordSlot(t.keys[i + 1]);
    if (t.slots[slot] != 0) throw "keyword hash collision";  // fails the constant build
    t.slots[slot] = static_cast<uint8_t>(i + 1);
  }
  return t;
}
constexpr KeywordTable kKeywordTable = buildKeywordTable();

constexpr std::string_view kTokenKindNames[] = {
#define MORVEL_KIND_NAME(name, ...) "tk" #name,
#define MORVEL_NO_NAME(name, word)
    MORVEL_SQL_TOKENS(MORVEL_KIND_NAME, MORVEL_KIND_NAME, MORVEL_NO_NAME)
#undef MORVEL_KIND_NAME
#undef MORVEL_NO_NAME
};
static_assert(sizeof(kTokenKindNames) / sizeof(kTokenKindNames[0]) == tkKindCount);

// Byte classes. A word byte is a letter, digit or "_"; bytes from 128 up end a word.
// kTrivia marks the bytes that may start whitespace or a comment.
enum : uint8_t { kAlpha = 1, kDigit = 2, kUnderscore = 4, kTrivia = 8 };
constexpr std::array<uint8_t, 256> buildClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kAlpha;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kAlpha;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  t['_'] = kUnderscore;
  for (int c : {' ', '\t', '\r', '\n', '-', '/'}) t[c] = kTrivia;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = buildClasses();

inline bool isDigit(unsigned char c) { return kClass[c] & kDigit; }
inline bool isWordByte(unsigned char c) { return kClass[c] & (kAlpha | kDigit | kUnderscore); }

inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;  // little-endian on the supported targets
}

// Masks keeping the first n bytes of the two words of a key, by n.
constexpr std::array<WordKey, kMaxKeywordLength + 1> buildWordMasks() {
  std::array<WordKey, kMaxKeywordLength + 1> t{};
  for (size_t n = 0; n <= kMaxKeywordLength; ++n)
    for (size_t i = 0; i < n; ++i) {
      if (i < 8)
        t[n].lo |= uint64_t{0xff} << (8 * i);
      else
        t[n].hi |= uint64_t{0xff} << (8 * (i - 8));
    }
  return t;
}
constexpr std::array<WordKey, kMaxKeywordLength + 1> kWordMasks = buildWordMasks();

// Keyword kind of the word of `n` bytes at `p` (1 <= n <= kMaxKeywordLength), or tkIdent. Reads
// 16 bytes at p, which the caller guarantees to be readable. Setting bit 5 of every byte folds
// A-Z to a-z and keeps digits; it turns "_" into DEL, which no keyword holds, so a word with
// "_" still misses as it should.
inline TokenKind lookupKeyword(const char* p, size_t n) {
  constexpr uint64_t kFold = 0x2020202020202020ull;
  WordKey k;
  k.lo = (load64(p) | kFold) & kWordMasks[n].lo;
  k.hi = (load64(p + 8) | kFold) & kWordMasks[n].hi;
  const uint8_t entry = kKeywordTable.slots[keywordSlot(k)];
  const WordKey& key = kKeywordTable.keys[entry];
  return ((key.lo ^ k.lo) | (key.hi ^ k.hi)) == 0
             ? static_cast<TokenKind>(kKeywordTable.kinds[entry])
             : tkIdent;
}

// Skips whitespace and comments from `p`, which holds a trivia byte; keeps the line counts.
// Returns the first byte of the next token, or `end`. Kept out of line: most tokens follow a
// single space, which the caller skips itself.
[[gnu::noinline]] const char* skipTriviaSlow(Lexer& lx, const char* p, const char* end) {
  for (;;) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!(kClass[c] & kTrivia)) return p;
    if (c == ' ' || c == '\t' || c == '\r') {
      ++p;  // the zero padding stops this at the end
    } else if (c == '\n') {
      if (p >= end) return end;
      ++p;
      ++lx.line;
      lx.lineStart = p;
    } else if (c == '-' && p[1] == '-') {
      // Up to, not including, the next line feed.
      const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
      p = nl ? static_cast<const char*>(nl) : end;
    } else if (c == '/' && p[1] == '*') {
      // Up to and including the first "*/" after the opening "/*"; to the end when unclosed.
      p += 2;
      for (;;) {
        if (p >= end) return end;
        if (*p == '*' && p[1] == '/') {
          p += 2;
          break;
        }
        if (*p == '\n') {
          ++lx.line;
          lx.lineStart = p + 1;
        }
        ++p;
      }
    } else {
      return p;
    }
  }
}

inline const char* skipTrivia(Lexer& lx, const char* p, const char* end) {
  if (*p == ' ') ++p;
  if (!(kClass[static_cast<unsigned char>(*p)] & kTrivia)) [[likely]]
    return p;
  return skipTriviaSlow(lx, p, end);
}

}  // namespace

std::string_view tokenKindName(int kind) {
  return kind >= 0 && kind < tkKindCount ? kTokenKindNames[kind] : std::string_view{};
}

TokenKind keywordKind(std::string_view word) {
  const size_t n = word.size();
  if (n > kMaxKeywordLength || n == 0) return tkIdent;
  for (char c : word)
    if (!isWordByte(static_cast<unsigned char>(c))) return tkIdent;
  char padded[16] = {};
  std::memcpy(padded, word.data(), n);
  return lookupKeyword(padded, n);
}

Lexer initLexer(std::string_view text, Arena& arena) {
  char* copy = static_cast<char*>(arena.allocate(text.size() + kInputPadding));
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  std::memset(copy + text.size(), 0, kInputPadding);
  Lexer lx;
  lx.input = {copy, text.size()};
  lx.arena = &arena;
  lx.next = lx.lineStart = copy;
  return lx;
}

namespace {

// The first byte from `p` on that is `q`, a line feed or a zero byte (the padding stops the
// scan). Reads 16 bytes at a time, so `p` must lie within the input or at its end.
inline const char* quotedTextStop(const char* p, char q) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8(q);
  const __m128i lineFeed = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  for (;; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stops =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, lineFeed)),
                     _mm_cmpeq_epi8(v, zero));
    if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stops)))
      return p + __builtin_ctz(mask);
  }
#else
  while (*p != q && *p != '\n' && *p != 0) ++p;
  return p;
#endif
}

// Quoted text after the opening quote byte q at `open`: a doubled q stands for one q; the text
// ends at the next single q or at the end of input. Fills the token's text and end; returns the
// position after the token.
[[gnu::noinline]] const char* scanQuoted(Lexer& lx, const char* open, const char* end, char q,
                                         Token& tok) {
  const char* start = open + 1;
  const char* p = start;
  bool doubled = false;
  const char* prevLineStart = lx.lineStart;
  for (;;) {
    p = quotedTextStop(p, q);
    char c = *p;
    if (c == q) {
      if (p[1] == q) {
        doubled = true;
        p += 2;
        continue;
      }
      break;
    }
    if (p >= end) break;
    if (c == '\n') {
      ++lx.line;
      prevLineStart = lx.lineStart;
      lx.lineStart = p + 1;
    }
    ++p;
  }
  const char* stop = p;
  if (p < end) {
    ++p;  // closing quote
  } else {
    // No closing quote: the rest of the text would silently become the literal.
    tok.kind = tkMalformed;
  }
  // The end is the position of the last byte consumed (a line feed when the text runs out
  // right after one).
  const char* last = p - 1;
  if (*last == '\n') {
    tok.span.endLine = lx.line - 1;
    tok.span.endCol = static_cast<int32_t>(last - prevLineStart + 1);
  } else {
    tok.span.endLine = lx.line;
    tok.span.endCol = static_cast<int32_t>(last - lx.lineStart + 1);
  }
  size_t rawSize = static_cast<size_t>(stop - start);
  if (tok.kind == tkMalformed) {
    tok.text = {open, static_cast<size_t>(stop - open)};
    return p;
  }
  if (!doubled) {
    tok.text = {start, rawSize};
    return p;
  }
  char* out = static_cast<char*>(lx.arena->allocate(rawSize));
  size_t n = 0;
  for (size_t i = 0; i < rawSize; ++i) {
    out[n++] = start[i];
    if (start[i] == q) ++i;  // the second of a doubled pair
  }
  tok.text = {out, n};
  return p;
}

}  // namespace

namespace {

// Kind of the bytes that always make a one-byte token of their own, 0 for the others.
constexpr std::array<uint8_t, 256> buildSingleByteKinds() {
  std::array<uint8_t, 256> t{};
  const std::pair<char, TokenKind> singles[] = {
      {'*', tkStar},      {',', tkComma},  {'.', tkDot},    {':', tkColon},
      {';', tkSemicolon}, {'(', tkLParen}, {')', tkRParen}, {'[', tkLBracket},
      {']', tkRBracket},  {'=', tkEq},     {'+', tkPlus},   {'%', tkPercent},
      {'&', tkBitAnd},    {'^', tkBitXor}, {'~', tkBitNot}, {'?', tkQuestion}};
  for (auto [c, k] : singles) t[static_cast<unsigned char>(c)] = k;
  return t;
}
constexpr std::array<uint8_t, 256> kSingleByteKind = buildSingleByteKinds();
static_assert(tkStar != 0 && tkQuestion != 0);

[[gnu::noinline]] void scanTokenSlow(Lexer& lx, Token& tok);

// The end of the number whose first digit is at `p`: digits, a point with digits after it, an
// exponent. `kind` becomes tkFloat with a point or an exponent. An exponent makes the number
// one decimal literal (1e5, 2.5E-3); without digits after the e it is not an exponent and the
// e starts the next token. The zero padding after the input stops every scan.
inline const char* numberEnd(const char* p, TokenKind& kind) {
  const char* q = p + 1;
  while (isDigit(static_cast<unsigned char>(*q))) ++q;
  if (q[0] == '.' && isDigit(static_cast<unsigned char>(q[1]))) {
    q += 2;
    while (isDigit(static_cast<unsigned char>(*q))) ++q;
    kind = tkFloat;
  }
  if (*q == 'e' || *q == 'E') {
    const char* e = q + 1;
    if (*e == '+' || *e == '-') ++e;
    if (isDigit(static_cast<unsigned char>(*e))) {
      while (isDigit(static_cast<unsigned char>(*e))) ++e;
      q = e;
      kind = tkFloat;
    }
  }
  return q;
}

// A string literal from its opening quote at `p`, as scanTokenSlow reads it (the quote is no
// trivia, so it starts the token); out of line, so that the short path saves no registers.
[[gnu::noinline]] void scanStringToken(Lexer& lx, const char* p, Token& tok) {
  tok.span.startLine = lx.line;
  tok.span.startCol = static_cast<int32_t>(p - lx.lineStart + 1);
  tok.kind = tkString;
  lx.next = scanQuoted(lx, p, lx.input.data() + lx.input.size(), '\'', tok);
}

// The span of a token of `len` bytes on one line from `col`: each (line, column) pair is one
// 8-byte word, the end's the start's with the column moved on.
inline void setLineSpan(Token& tok, int32_t line, int32_t col, size_t len) {
  const uint64_t first =
      static_cast<uint32_t>(line) | static_cast<uint64_t>(static_cast<uint32_t>(col)) << 32;
  const uint64_t pair[2] = {first, first + (static_cast<uint64_t>(len - 1) << 32)};
  static_assert(sizeof pair == sizeof tok.span);
  std::memcpy(&tok.span, pair, sizeof pair);
}

// The first byte from `q` on that is not a word byte (the zero padding stops the scan).
inline const char* wordEnd(const char* q) {
  while (isWordByte(static_cast<unsigned char>(*q))) ++q;
  return q;
}

}  // namespace

Token nextToken(Lexer& lx) {
  Token tok;
  scanToken(lx, tok);
  return tok;
}

// Words, numbers, minus signs and one-byte punctuation after at most one space, most of every
// text, take this short path; everything else goes to scanTokenSlow.
void scanToken(Lexer& lx, Token& tok) {
  const char* p = lx.next;
  p += *p == ' ';
  const unsigned char c = static_cast<unsigned char>(*p);
  // A word or one-byte token is never the zero padding, so p is inside the input here.
  if (kClass[c] & (kAlpha | kUnderscore)) {
    const char* q = wordEnd(p + 1);
    const size_t len = static_cast<size_t>(q - p);
    const int32_t col = static_cast<int32_t>(p - lx.lineStart + 1);
    // The kind last: the keyword look-up then needs only the word and the token.
    tok.text = {p, len};
    setLineSpan(tok, lx.line, col, len);
    lx.next = q;
    tok.kind = len <= kMaxKeywordLength ? lookupKeyword(p, len) : tkIdent;
    return;
  }
  if (kClass[c] & kDigit) {
    TokenKind kind = tkInteger;
    const char* q = numberEnd(p, kind);
    // Decimals and exponents too (the long numbers of a vector literal); a glued word byte or
    // a point after the number goes the long way.
    if (*q != '.' && !isWordByte(static_cast<unsigned char>(*q))) {
      const size_t len = static_cast<size_t>(q - p);
      const int32_t col = static_cast<int32_t>(p - lx.lineStart + 1);
      tok.kind = kind;
      tok.text = {p, len};
      setLineSpan(tok, lx.line, col, len);
      lx.next = q;
      return;
    }
  }
  // A minus that starts neither a comment nor an arrow.
  if (c == '-' && p[1] != '-' && p[1] != '>') {
    const int32_t col = static_cast<int32_t>(p - lx.lineStart + 1);
    tok.kind = tkMinus;
    tok.text = {p, 1};
    setLineSpan(tok, lx.line, col, 1);
    lx.next = p + 1;
    return;
  }
  if (const uint8_t kind = kSingleByteKind[c]) {
    const int32_t col = static_cast<int32_t>(p - lx.lineStart + 1);
    tok.kind = static_cast<TokenKind>(kind);
    tok.text = {p, 1};
    setLineSpan(tok, lx.line, col, 1);
    lx.next = p + 1;
    return;
  }
  if (c == '\'') {
    scanStringToken(lx, p, tok);
    return;
  }
  scanTokenSlow(lx, tok);
}

void scanTokenLongWay(Lexer& lx, Token& tok) { scanTokenSlow(lx, tok); }

namespace {

void scanTokenSlow(Lexer& lx, Token& tok) {
  const char* end = lx.input.data() + lx.input.size();
  const char* p = skipTrivia(lx, lx.next, end);
  const int32_t line = lx.line;
  const int32_t col = static_cast<int32_t>(p - lx.lineStart + 1);
  tok.span.startLine = line;
  tok.span.startCol = col;
  if (p >= end) {
    lx.next = end;
    tok.kind = tkEof;
    tok.text = {};
    tok.span.endLine = line;
    tok.span.endCol = col;
    return;
  }
  const unsigned char c = static_cast<unsigned char>(*p);
  size_t len = 1;
  TokenKind kind = tkIdent;
  // The zero padding after the input makes every look-ahead below safe: a zero byte matches
  // none of the bytes tested for.
  if (kClass[c] & (kAlpha | kUnderscore)) {
    const char* q = p + 1;
    while (isWordByte(static_cast<unsigned char>(*q))) ++q;
    len = static_cast<size_t>(q - p);
    kind = len <= kMaxKeywordLength ? lookupKeyword(p, len) : tkIdent;
  } else if (kClass[c] & kDigit) {
    kind = tkInteger;
    const char* q = numberEnd(p, kind);
    // A word byte right after the number (0x42F, 10abc, 1_000, 7days) would otherwise split
    // into a number and an alias.
    if (isWordByte(static_cast<unsigned char>(*q))) {
      q = wordEnd(q);
      kind = tkMalformed;
    }
    len = static_cast<size_t>(q - p);
  } else if (c == '\'' || c == '"') {
    tok.kind = c == '\'' ? tkString : tkIdent;
    lx.next = scanQuoted(lx, p, end, static_cast<char>(c), tok);
    return;
  } else {
    const char c1 = p[1];
    const char c2 = p[2];
    switch (c) {
      case '#':
        if (c1 == '>') {
          kind = c2 == '>' ? tkPathArrowText : tkPathArrow;
          len = c2 == '>' ? 3 : 2;
        }  // a lone "#" is a one-byte name
        break;
      case '-':
        if (c1 == '>') {
          kind = c2 == '>' ? tkArrowText : tkArrow;
          len = c2 == '>' ? 3 : 2;
        } else {
          kind = tkMinus;
        }
        break;
      case '<':
        if (c1 == '<') {
          kind = tkShiftLeft;
          len = 2;
        } else if (c1 == '=') {
          kind = tkLe;
          len = 2;
        } else if (c1 == '>') {
          kind = tkNeq;
          len = 2;
        } else {
          kind = tkLt;
        }
        break;
      case '>':
        if (c1 == '>') {
          kind = tkShiftRight;
          len = 2;
        } else if (c1 == '=') {
          kind = tkGe;
          len = 2;
        } else {
          kind = tkGt;
        }
        break;
      case '|':
        if (c1 == '|') {
          kind = tkPipePipe;
          len = 2;
        } else {
          kind = tkBitOr;
        }
        break;
      case '!':
        if (c1 == '=') {
          kind = tkNeq;
          len = 2;
        }  // a lone "!" is a one-byte name
        break;
      case '*':
        kind = tkStar;
        break;
      case ',':
        kind = tkComma;
        break;
      case '.':
        kind = tkDot;
        break;
      case ':':
        kind = tkColon;
        break;
      case ';':
        kind = tkSemicolon;
        break;
      case '(':
        kind = tkLParen;
        break;
      case ')':
        kind = tkRParen;
        break;
      case '[':
        kind = tkLBracket;
        break;
      case ']':
        kind = tkRBracket;
        break;
      case '=':
        kind = tkEq;
        break;
      case '+':
        kind = tkPlus;
        break;
      case '/':
        kind = tkSlash;
        break;
      case '%':
        kind = tkPercent;
        break;
      case '&':
        kind = tkBitAnd;
        break;
      case '^':
        kind = tkBitXor;
        break;
      case '~':
        kind = tkBitNot;
        break;
      case '?':
        kind = tkQuestion;
        break;
      default:
        // Any other byte (control bytes, "$", "@", bytes from 128 up) is a one-byte name; a
        // line feed cannot reach here, it is whitespace.
        break;
    }
  }
  // Words, numbers and operators hold no line feed: the token ends on its start line.
  tok.kind = kind;
  tok.text = {p, len};
  tok.span.endLine = line;
  tok.span.endCol = col + static_cast<int32_t>(len) - 1;
  lx.next = p + len;
}

}  // namespace

}  // namespace morvel::parser
