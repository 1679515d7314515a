// The parser call: one SQL text through the parser library's C interface (compiled in, never
// loaded) into the engine's statements. One call starts the library once per process, checks
// its syntax-tree contract version, folds the text's case outside quotes and comments while
// noting the NATURAL markers, parses, maps an error text to a ParserError, pre-scans and decodes
// the reply, applies the markers, and gives every buffer back to the library exactly once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "parser/morvel_sql_parser.h"
#include "sql/ast/statement.h"
#include "sql/errors/parser_error.h"
#include "sql/parse/natural_joins.h"

namespace morvel::sql {

// The syntax-tree contract this engine reads.
inline constexpr std::string_view kParserContractVersion = "0.25.0";

// The library's entry points as the call uses them, with the once-only latch of its start. The
// linked library is the one in-process parser; tests hand in stand-ins.
struct ParserLibrary {
  void (*init)();
  const char* (*version)();
  ParserResult (*parse)(const char* input, int32_t length);
  void (*free_buffer)(void* buffer);
  std::once_flag* started;
};

// The parser compiled into the engine, with the process-wide latch.
const ParserLibrary& linked_parser_library();

// Runs the library's start through its latch: the first caller runs it, concurrent first
// callers wait for it to finish, later callers do nothing. Never reset.
void init_parser_once(const ParserLibrary& lib);

// The statements of `text` in reply order, or the first failure as one ParserError: the
// contract-version error, the mapped error text of the library, the empty-payload error, the
// contract error of the pre-scan or the decoding, or the NATURAL-marker error. `text` must hold
// at most 1048576 bytes and no NUL byte (parse_sql checks both). Thread-safe; nothing but the
// latch outlives a call, and nothing returned points into a parser buffer.
Result<std::vector<ast::Statement>, ParserError> ffi_parse_sql(const ParserLibrary& lib,
                                                               std::string_view text);
Result<std::vector<ast::Statement>, ParserError> ffi_parse_sql(std::string_view text);

// The text as the parser is handed it, and the NATURAL markers of its JOIN words.
struct PreparedSql {
  // Every ASCII letter outside quoted runs and comments in lower case; same length and lines.
  std::string folded;
  std::vector<NaturalMarker> markers;
  // Some word UNION, INTERSECT or EXCEPT stands outside every parenthesis.
  bool top_level_set_operator = false;
  // The text holds a NUL byte (which the parser call must not be handed).
  bool nul_byte = false;
};

// `text` read with the lexer's rules (sql_text_scan.h): quoted runs and comments are copied
// unchanged, so no string literal, quoted identifier or comment changes in any form the lexer
// reads, and words and numbers are found where the lexer finds them. One pass folds; the
// markers and the set-operator note take a second, token by token, only when the first saw one
// of the words JOIN, UNION, INTERSECT or EXCEPT. The folded text's buffer is the calling
// thread's, taken back by ffi_parse_prepared (a PreparedSql dropped otherwise just frees it).
PreparedSql prepare_sql_text(std::string_view text);

// ffi_parse_sql of a text already prepared (so a caller that reads the set-operator note pays
// for one pass, not two).
Result<std::vector<ast::Statement>, ParserError> ffi_parse_prepared(const ParserLibrary& lib,
                                                                    PreparedSql&& prepared);

// The ParserError of an error text of the library: InternalDefect behind the defect prefix;
// UnterminatedString or InvalidNumber (with the literal as written) for the positioned
// "unterminated string literal", "unterminated quoted identifier" and "invalid number literal";
// else UnexpectedToken (expected "valid SQL", found the whole text) at the line and column of
// "Parse error at line L, col C: ...", or at 0 and 0 when the text has no such shape.
ParserError parser_error_from_text(std::string_view text);

}  // namespace morvel::sql
