/*
 * Turns PromQL text into tokens, one per nextPromQlToken call. That function skips white space,
 * notes the start position and picks a scanner by the first byte; the scanners consume bytes
 * through advanceChar, which keeps line, column and offset in step. Token texts view the arena
 * copy made by initPromQlLexer, except quoted strings, which are decoded and then copied to the
 * arena. Bad input goes to promQlFail, which throws, so there is no error token to handle.
 */
#include "parser/promql_lexer.h"

#include <cstring>

namespace morvel::parser {

void promQlFail(const PromQlPosition& at, std::string_view near, std::string_view message) {
  std::string text = "PromQL parse error at line " + std::to_string(at.line) + ", col " +
                     std::to_string(at.column) + ", offset " + std::to_string(at.offset) +
                     " near '";
  text += near;
  text += "': ";
  text += message;
  throw PromQlParseError(std::move(text));
}

// Tokens view this copy and not the caller's `text`, so the arena must outlive them.
PromQlLexer initPromQlLexer(std::string_view text, Arena& arena) {
  PromQlLexer lx;
  lx.input = arena.copy(text);
  lx.arena = &arena;
  return lx;
}

namespace {

// Past the end this yields NUL, so callers may look ahead without a bounds check. A NUL byte
// inside the input reads the same, and the scanners treat it as the end too.
char peekChar(const PromQlLexer& lx, int64_t k) {
  int64_t at = lx.pos + k;
  return at < static_cast<int64_t>(lx.input.size()) ? lx.input[static_cast<size_t>(at)] : '\0';
}

// Columns count bytes: a two-byte UTF-8 character moves the column by 2. Nothing stops the cursor
// at the end of the input, so callers first make sure that a byte is left.
char advanceChar(PromQlLexer& lx) {
  char c = peekChar(lx, 0);
  if (c == '\n') {
    ++lx.line;
    lx.column = 1;
  } else {
    ++lx.column;
  }
  ++lx.pos;
  return c;
}

PromQlPosition position(const PromQlLexer& lx) { return {lx.line, lx.column, lx.pos}; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view sourceFrom(const PromQlLexer& lx, const PromQlPosition& start) {
  return lx.input.substr(static_cast<size_t>(start.offset),
                         static_cast<size_t>(lx.pos - start.offset));
}

// The end position is one past the last byte: `by` at column 1 ends at column 3.
PromQlToken finish(const PromQlLexer& lx, PromQlTokenKind kind, std::string_view text,
                   const PromQlPosition& start) {
  return {kind, text, start, position(lx)};
}

PromQlToken scanNumber(PromQlLexer& lx, const PromQlPosition& start) {
  if (peekChar(lx, 0) == '.') advanceChar(lx);
  while (isDigit(peekChar(lx, 0))) advanceChar(lx);
  // The dot joins the number only when a digit follows: `5.` gives the number 5 and leaves the dot
  // to the next call, which rejects it.
  if (peekChar(lx, 0) == '.' && isDigit(peekChar(lx, 1))) {
    advanceChar(lx);
    while (isDigit(peekChar(lx, 0))) advanceChar(lx);
  }
  char c = peekChar(lx, 0);
  if (c == 'e' || c == 'E') {
    advanceChar(lx);
    if (peekChar(lx, 0) == '+' || peekChar(lx, 0) == '-') advanceChar(lx);
    // Once the e is consumed a digit is required: 1e-3 is a number, while 1e+ fails with the
    // position of its first byte.
    if (!isDigit(peekChar(lx, 0)))
      promQlFail(start, sourceFrom(lx, start), "invalid numeric exponent");
    while (isDigit(peekChar(lx, 0))) advanceChar(lx);
    return finish(lx, ptkNumber, sourceFrom(lx, start), start);
  }
  if (c == 'd' || c == 'h' || c == 'm' || c == 's' || c == 'w' || c == 'y') {
    // The first letter has already decided the kind, so the whole run is taken: 1h30m is one
    // ptkDuration, and 100ms gets here through its m. Units and their order are not checked here.
    for (c = peekChar(lx, 0); isLetter(c) || isDigit(c) || c == '.'; c = peekChar(lx, 0))
      advanceChar(lx);
    return finish(lx, ptkDuration, sourceFrom(lx, start), start);
  }
  return finish(lx, ptkNumber, sourceFrom(lx, start), start);
}

// The token's text is the decoded content without quotes, while its positions include them. `out`
// is gone on return, hence the arena copy at the end.
PromQlToken scanQuotedString(PromQlLexer& lx, const PromQlPosition& start) {
  const char quote = advanceChar(lx);
  std::string out;
  for (;;) {
    if (lx.pos >= static_cast<int64_t>(lx.input.size()) || peekChar(lx, 0) == '\0')
      promQlFail(start, std::string_view(&quote, 1), "unterminated string literal");
    char c = advanceChar(lx);
    if (c == quote) break;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (lx.pos >= static_cast<int64_t>(lx.input.size()) || peekChar(lx, 0) == '\0')
      promQlFail(start, "\\", "unterminated escape sequence");
    char e = advanceChar(lx);
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
      case '"':
      case '\'':
        out += e;
        break;
      default: {
        // A local array is enough because promQlFail copies it into the message before throwing;
        // the throw also keeps this case from returning to the loop.
        char near[2] = {'\\', e};
        promQlFail(start, std::string_view(near, 2), "unsupported escape sequence");
      }
    }
  }
  return finish(lx, ptkString, lx.arena->copy(out), start);
}

// Backslashes and line breaks stay as written, so the text can view the input directly with no
// decoding.
PromQlToken scanRawString(PromQlLexer& lx, const PromQlPosition& start) {
  advanceChar(lx);
  int64_t from = lx.pos;
  for (;;) {
    if (lx.pos >= static_cast<int64_t>(lx.input.size()) || peekChar(lx, 0) == '\0')
      promQlFail(start, "`", "unterminated raw string literal");
    if (peekChar(lx, 0) == '`') break;
    advanceChar(lx);
  }
  std::string_view text =
      lx.input.substr(static_cast<size_t>(from), static_cast<size_t>(lx.pos - from));
  advanceChar(lx);
  return finish(lx, ptkString, text, start);
}

}  // namespace

PromQlToken nextPromQlToken(PromQlLexer& lx) {
  for (char c = peekChar(lx, 0); c == ' ' || c == '\t' || c == '\r' || c == '\n';
       c = peekChar(lx, 0))
    advanceChar(lx);
  const PromQlPosition start = position(lx);
  // The cursor does not move at the end, so further calls return ptkEof again.
  if (lx.pos >= static_cast<int64_t>(lx.input.size()) || peekChar(lx, 0) == '\0')
    return {ptkEof, {}, start, start};
  const char c = peekChar(lx, 0);
  auto single = [&](PromQlTokenKind kind) {
    advanceChar(lx);
    return finish(lx, kind, sourceFrom(lx, start), start);
  };
  switch (c) {
    case '(':
      return single(ptkLParen);
    case ')':
      return single(ptkRParen);
    case '[':
      return single(ptkLBracket);
    case ']':
      return single(ptkRBracket);
    case '{':
      return single(ptkLBrace);
    case '}':
      return single(ptkRBrace);
    case ',':
      return single(ptkComma);
    case '+':
      return single(ptkPlus);
    case '-':
      return single(ptkMinus);
    case '*':
      return single(ptkMul);
    case '/':
      return single(ptkDiv);
    case '%':
      return single(ptkMod);
    case '^':
      return single(ptkPow);
    case '=':
      // The longer operator wins: =~ is one token, whereas == comes out as two ptkEq tokens.
      advanceChar(lx);
      if (peekChar(lx, 0) == '~') {
        advanceChar(lx);
        return finish(lx, ptkRegexMatch, sourceFrom(lx, start), start);
      }
      return finish(lx, ptkEq, sourceFrom(lx, start), start);
    case '!':
      advanceChar(lx);
      if (peekChar(lx, 0) == '=') {
        advanceChar(lx);
        return finish(lx, ptkNeq, sourceFrom(lx, start), start);
      }
      if (peekChar(lx, 0) == '~') {
        advanceChar(lx);
        return finish(lx, ptkRegexNoMatch, sourceFrom(lx, start), start);
      }
      promQlFail(start, "!", "expected '=' or '~'");
    case '"':
    case '\'':
      return scanQuotedString(lx, start);
    case '`':
      return scanRawString(lx, start);
    default:
      break;
  }
  if (c == '.') {
    if (isDigit(peekChar(lx, 1))) return scanNumber(lx, start);
    promQlFail(start, ".", "unexpected character");
  }
  if (isDigit(c)) return scanNumber(lx, start);
  if (isLetter(c) || c == '_' || c == ':') {
    for (char d = peekChar(lx, 0); isLetter(d) || isDigit(d) || d == '_' || d == ':';
         d = peekChar(lx, 0))
      advanceChar(lx);
    std::string_view text = sourceFrom(lx, start);
    // The whole word is compared, with case: `by` is ptkBy, but `BY` and `bytes` are ptkIdent.
    PromQlTokenKind kind = text == "offset"    ? ptkOffset
                           : text == "by"      ? ptkBy
                           : text == "without" ? ptkWithout
                                               : ptkIdent;
    return finish(lx, kind, text, start);
  }
  // The message shows the single byte `c`, even when it begins a longer UTF-8 character, and
  // reports `start`, which this move does not change.
  advanceChar(lx);
  promQlFail(start, std::string_view(&c, 1), "unexpected character");
}

}  // namespace morvel::parser
