#pragma once
// The one list of SQL token kinds, in enumeration order. Every table of the lexer and the
// parser (the TokenKind enumeration, kind names, the keyword hash, the sets of keywords that
// serve as names or type words) is expanded from it:
//   TOKEN(name, category)          a kind the lexer makes from punctuation, literals or no text;
//   KEYWORD(name, word, category)  a keyword kind and its lower-case word;
//   WORD(name, word)               a further word for the keyword kind just above.
// Words that are not listed here (MERGE, COPY, RETURNING, CONFLICT ...) stay identifiers and
// are matched by the grammar under case folding, so they remain usable as names.

#include <cstdint>

namespace morvel::parser {

/// Token categories, bit flags: where the grammar accepts a keyword in place of a name.
enum TokenCategory : uint8_t {
  kcName = 1,     // table, column, savepoint and pragma names
  kcAlias = 2,    // implicit aliases
  kcColumn = 4,   // column names after a dot and in column positions
  kcPrimary = 8,  // names that start a primary expression
  kcType = 16,    // the word of a type name
  kcNameWord = kcName | kcAlias | kcColumn | kcPrimary,
  kcIdent = kcNameWord | kcType,
};

// clang-format off
#define MORVEL_SQL_TOKENS(TOKEN, KEYWORD, WORD) \
  TOKEN(Ident, kcIdent) \
  TOKEN(String, 0) \
  TOKEN(Integer, 0) \
  TOKEN(Float, 0) \
  KEYWORD(Select, "select", 0) \
  KEYWORD(Explain, "explain", 0) \
  KEYWORD(From, "from", 0) \
  KEYWORD(Where, "where", 0) \
  KEYWORD(And, "and", 0) \
  KEYWORD(Or, "or", 0) \
  KEYWORD(Not, "not", 0) \
  KEYWORD(Insert, "insert", 0) \
  KEYWORD(Into, "into", 0) \
  KEYWORD(Values, "values", 0) \
  KEYWORD(Update, "update", 0) \
  KEYWORD(Set, "set", 0) \
  KEYWORD(Delete, "delete", 0) \
  KEYWORD(Create, "create", 0) \
  KEYWORD(Drop, "drop", 0) \
  KEYWORD(Table, "table", 0) \
  KEYWORD(Alter, "alter", 0) \
  KEYWORD(Index, "index", 0) \
  KEYWORD(Pragma, "pragma", 0) \
  KEYWORD(Begin, "begin", kcNameWord) \
  KEYWORD(Start, "start", kcNameWord) \
  KEYWORD(Transaction, "transaction", kcNameWord) \
  KEYWORD(Commit, "commit", kcNameWord) \
  KEYWORD(Rollback, "rollback", kcNameWord) \
  KEYWORD(Savepoint, "savepoint", kcNameWord) \
  KEYWORD(Release, "release", kcNameWord) \
  KEYWORD(Join, "join", 0) \
  KEYWORD(Inner, "inner", 0) \
  KEYWORD(Left, "left", 0) \
  KEYWORD(Right, "right", 0) \
  KEYWORD(Full, "full", 0) \
  KEYWORD(Outer, "outer", 0) \
  KEYWORD(Cross, "cross", 0) \
  KEYWORD(On, "on", 0) \
  KEYWORD(Natural, "natural", 0) \
  KEYWORD(Using, "using", 0) \
  KEYWORD(As, "as", 0) \
  KEYWORD(Null, "null", 0) \
  KEYWORD(True, "true", 0) \
  KEYWORD(False, "false", 0) \
  KEYWORD(Order, "order", 0) \
  KEYWORD(By, "by", 0) \
  KEYWORD(Asc, "asc", 0) \
  KEYWORD(Desc, "desc", 0) \
  KEYWORD(Nulls, "nulls", 0) \
  KEYWORD(First, "first", kcColumn | kcPrimary) \
  KEYWORD(Last, "last", kcColumn | kcPrimary) \
  KEYWORD(Over, "over", 0) \
  KEYWORD(Partition, "partition", 0) \
  KEYWORD(Window, "window", 0) \
  KEYWORD(Qualify, "qualify", 0) \
  KEYWORD(Rows, "rows", 0) \
  KEYWORD(Range, "range", 0) \
  KEYWORD(Group, "group", 0) \
  KEYWORD(Having, "having", 0) \
  KEYWORD(Limit, "limit", 0) \
  KEYWORD(Offset, "offset", 0) \
  KEYWORD(Fetch, "fetch", kcName | kcColumn | kcPrimary) \
  KEYWORD(Next, "next", kcNameWord) \
  KEYWORD(Ties, "ties", kcNameWord) \
  KEYWORD(Only, "only", kcNameWord) \
  KEYWORD(Row, "row", kcNameWord) \
  KEYWORD(Like, "like", 0) \
  KEYWORD(ILike, "ilike", 0) \
  KEYWORD(Glob, "glob", 0) \
  KEYWORD(Similar, "similar", 0) \
  KEYWORD(To, "to", 0) \
  KEYWORD(For, "for", 0) \
  KEYWORD(In, "in", 0) \
  KEYWORD(Between, "between", 0) \
  KEYWORD(Is, "is", 0) \
  KEYWORD(Exists, "exists", 0) \
  KEYWORD(Any, "any", 0) \
  KEYWORD(Some, "some", 0) \
  KEYWORD(Distinct, "distinct", 0) \
  KEYWORD(All, "all", 0) \
  KEYWORD(Union, "union", 0) \
  KEYWORD(Intersect, "intersect", 0) \
  KEYWORD(Except, "except", 0) \
  KEYWORD(Cast, "cast", 0) \
  KEYWORD(Case, "case", 0) \
  KEYWORD(When, "when", 0) \
  KEYWORD(Then, "then", 0) \
  KEYWORD(Else, "else", 0) \
  KEYWORD(End, "end", 0) \
  KEYWORD(Now, "now", 0) \
  KEYWORD(Primary, "primary", 0) \
  KEYWORD(Key, "key", 0) \
  KEYWORD(Foreign, "foreign", 0) \
  KEYWORD(References, "references", 0) \
  KEYWORD(Unique, "unique", 0) \
  KEYWORD(Check, "check", 0) \
  KEYWORD(Default, "default", 0) \
  KEYWORD(Constraint, "constraint", 0) \
  KEYWORD(Escape, "escape", 0) \
  KEYWORD(With, "with", 0) \
  KEYWORD(Recursive, "recursive", 0) \
  KEYWORD(Int, "int", kcType) \
  WORD(Int, "integer") \
  KEYWORD(Bigint, "bigint", kcType) \
  KEYWORD(Smallint, "smallint", kcType) \
  KEYWORD(FloatType, "float", kcType) \
  KEYWORD(Real, "real", kcType) \
  KEYWORD(Double, "double", kcType) \
  KEYWORD(Decimal, "decimal", kcType) \
  WORD(Decimal, "numeric") \
  KEYWORD(Varchar, "varchar", kcType) \
  KEYWORD(Char, "char", kcType) \
  KEYWORD(Text, "text", kcType) \
  KEYWORD(Blob, "blob", kcType) \
  KEYWORD(Boolean, "boolean", kcType) \
  KEYWORD(Bool, "bool", kcType) \
  KEYWORD(Timestamp, "timestamp", kcType) \
  KEYWORD(Date, "date", kcType) \
  KEYWORD(Time, "time", kcColumn | kcType) \
  KEYWORD(Vector, "vector", kcType) \
  KEYWORD(Interval, "interval", kcType) \
  KEYWORD(Json, "json", kcType) \
  KEYWORD(Jsonb, "jsonb", kcType) \
  KEYWORD(Hnsw, "hnsw", 0) \
  KEYWORD(Btree, "btree", 0) \
  KEYWORD(Fts, "fts", 0) \
  KEYWORD(Cosine, "cosine", 0) \
  KEYWORD(L2, "l2", 0) \
  KEYWORD(If, "if", 0) \
  TOKEN(NotKw, 0) \
  TOKEN(Star, 0) \
  TOKEN(Comma, 0) \
  TOKEN(Dot, 0) \
  TOKEN(Colon, 0) \
  TOKEN(Semicolon, 0) \
  TOKEN(LParen, 0) \
  TOKEN(RParen, 0) \
  TOKEN(LBracket, 0) \
  TOKEN(RBracket, 0) \
  TOKEN(Eq, 0) \
  TOKEN(Neq, 0) \
  TOKEN(Lt, 0) \
  TOKEN(Le, 0) \
  TOKEN(Gt, 0) \
  TOKEN(Ge, 0) \
  TOKEN(Plus, 0) \
  TOKEN(Minus, 0) \
  TOKEN(Slash, 0) \
  TOKEN(Percent, 0) \
  TOKEN(PipePipe, 0) \
  TOKEN(Arrow, 0) \
  TOKEN(ArrowText, 0) \
  TOKEN(PathArrow, 0) \
  TOKEN(PathArrowText, 0) \
  TOKEN(BitAnd, 0) \
  TOKEN(BitOr, 0) \
  TOKEN(BitXor, 0) \
  TOKEN(BitNot, 0) \
  TOKEN(ShiftLeft, 0) \
  TOKEN(ShiftRight, 0) \
  TOKEN(Question, 0) \
  TOKEN(Eof, 0)
// clang-format on

}  // namespace morvel::parser
