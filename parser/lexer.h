#pragma once
// SQL lexer: turns the text of one parse call into tokens on demand. It works on bytes, never
// fails, and keeps 1-based line and byte-column positions. The parser core (parser_core.h)
// copies the Lexer value to look ahead, so a Lexer is a small plain value.

#include <cstdint>
#include <string_view>

#include "parser/arena.h"
#include "parser/sql_node.h"

namespace morvel::parser {

enum TokenKind : uint8_t {
  tkIdent,
  tkString,
  tkInteger,
  tkFloat,
  tkSelect,
  tkExplain,
  tkFrom,
  tkWhere,
  tkAnd,
  tkOr,
  tkNot,
  tkInsert,
  tkInto,
  tkValues,
  tkUpdate,
  tkSet,
  tkDelete,
  tkCreate,
  tkDrop,
  tkTable,
  tkAlter,
  tkIndex,
  tkPragma,
  tkBegin,
  tkStart,
  tkTransaction,
  tkCommit,
  tkRollback,
  tkSavepoint,
  tkRelease,
  tkJoin,
  tkInner,
  tkLeft,
  tkRight,
  tkFull,
  tkOuter,
  tkCross,
  tkOn,
  tkNatural,
  tkUsing,
  tkAs,
  tkNull,
  tkTrue,
  tkFalse,
  tkOrder,
  tkBy,
  tkAsc,
  tkDesc,
  tkNulls,
  tkFirst,
  tkLast,
  tkOver,
  tkPartition,
  tkWindow,
  tkQualify,
  tkRows,
  tkRange,
  tkGroup,
  tkHaving,
  tkLimit,
  tkOffset,
  tkFetch,
  tkNext,
  tkTies,
  tkOnly,
  tkRow,
  tkLike,
  tkILike,
  tkGlob,
  tkSimilar,
  tkTo,
  tkFor,
  tkIn,
  tkBetween,
  tkIs,
  tkExists,
  tkAny,
  tkSome,
  tkDistinct,
  tkAll,
  tkUnion,
  tkIntersect,
  tkExcept,
  tkCast,
  tkCase,
  tkWhen,
  tkThen,
  tkElse,
  tkEnd,
  tkNow,
  tkPrimary,
  tkKey,
  tkForeign,
  tkReferences,
  tkUnique,
  tkCheck,
  tkDefault,
  tkConstraint,
  tkEscape,
  tkWith,
  tkRecursive,
  tkInt,
  tkBigint,
  tkSmallint,
  tkFloatType,
  tkReal,
  tkDouble,
  tkDecimal,
  tkVarchar,
  tkChar,
  tkText,
  tkBlob,
  tkBoolean,
  tkBool,
  tkTimestamp,
  tkDate,
  tkTime,
  tkVector,
  tkInterval,
  tkJson,
  tkJsonb,
  tkHnsw,
  tkBtree,
  tkFts,
  tkCosine,
  tkL2,
  tkIf,
  tkNotKw,
  tkStar,
  tkComma,
  tkDot,
  tkColon,
  tkSemicolon,
  tkLParen,
  tkRParen,
  tkLBracket,
  tkRBracket,
  tkEq,
  tkNeq,
  tkLt,
  tkLe,
  tkGt,
  tkGe,
  tkPlus,
  tkMinus,
  tkSlash,
  tkPercent,
  tkPipePipe,
  tkArrow,
  tkArrowText,
  tkPathArrow,
  tkPathArrowText,
  tkBitAnd,
  tkBitOr,
  tkBitXor,
  tkBitNot,
  tkShiftLeft,
  tkShiftRight,
  tkQuestion,
  tkEof,
  tkKindCount
};

/// The member's name ("tkIdent" ... "tkEof"); "" outside the enumeration.
std::string_view tokenKindName(int kind);

/// One token. `text` views the input, or the arena for a quoted text with doubled quotes.
struct Token {
  TokenKind kind = tkEof;
  std::string_view text;
  SqlSpan span;
};

/// Scanning state over one input; the arena must outlive it. `input` is the lexer's own copy,
/// followed in the arena by kInputPadding zero bytes, so scanning may look a few bytes ahead
/// without bounds checks. A plain value: the parser copies it to look ahead.
struct Lexer {
  std::string_view input;
  Arena* arena = nullptr;
  int64_t pos = 0;        // byte index of the next unread byte
  int64_t line = 1;       // line of the next unread byte
  int64_t lineStart = 0;  // byte index where that line starts; the column is pos - lineStart + 1
};

/// Zero bytes that follow a lexer's copy of its input.
inline constexpr size_t kInputPadding = 16;

/// A lexer at the start of a copy of `text` made in `arena`.
Lexer initLexer(std::string_view text, Arena& arena);

/// The next token; after the last one, tkEof for ever.
Token nextToken(Lexer& lexer);
/// nextToken into `out` (every field is set), without a temporary.
void scanToken(Lexer& lexer, Token& out);

/// Keyword kind of a word under ASCII case folding, or tkIdent.
TokenKind keywordKind(std::string_view word);

}  // namespace morvel::parser
