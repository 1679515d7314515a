// The SQL text entry: the one way SQL text becomes syntax-tree statements. It checks the text,
// cuts it into statements at top-level semicolons, and hands it to the parser call
// (parser_ffi.h) whole; only when the text holds a top-level UNION, INTERSECT or EXCEPT that the
// whole-text parse does not take does it parse statement by statement and operand by operand
// and assemble the set-operation chains itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/ast/statement.h"
#include "sql/errors/parser_error.h"
#include "sql/parse/parser_ffi.h"

namespace morvel::sql {

// The size limit of one SQL text.
inline constexpr uint64_t kMaxSqlBytes = 1048576;

// A word or semicolon at parenthesis depth 0: byte offsets [start, end).
struct TopLevelToken {
  enum class Kind : uint8_t { Word, Semicolon };
  uint64_t start = 0;
  uint64_t end = 0;
  Kind kind = Kind::Word;
  friend bool operator==(const TopLevelToken&, const TopLevelToken&) = default;
};

// One statement's bytes [start, end), without its semicolon and untrimmed.
struct StatementPiece {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const StatementPiece&, const StatementPiece&) = default;
};

// The top-level words and semicolons of `text` in text order. Quoted runs, comments, numbers
// and everything inside parentheses give none; one linear pass.
std::vector<TopLevelToken> pre_tokenize_sql(std::string_view text);

// The pieces between top-level semicolons whose text is not blank (Unicode white space).
std::vector<StatementPiece> split_statements(std::string_view text,
                                             const std::vector<TopLevelToken>& tokens);

// UNION, INTERSECT or EXCEPT for exactly that word in any ASCII case; none otherwise.
std::optional<ast::SetOperator> is_set_operator_word(std::string_view word);

// One set-operation operand [operand.start, operand.end) of `text`, trimmed and parsed alone:
// its one SELECT or VALUES as a QueryBody, or the parser's error, or the operand-count or
// non-query error.
Result<ast::QueryBody, ParserError> parse_set_operation_operand(const ParserLibrary& lib,
                                                                std::string_view text,
                                                                StatementPiece operand);

// The statements of `text` in source order, or one ParserError: the size error (more than
// 1048576 bytes, tested first), the NUL-byte error, an error of a parser call, or an error of
// assembling a set-operation chain. Holds no state; thread-safe.
Result<std::vector<ast::Statement>, ParserError> parse_sql(const ParserLibrary& lib,
                                                           std::string_view text);
Result<std::vector<ast::Statement>, ParserError> parse_sql(std::string_view text);

}  // namespace morvel::sql
