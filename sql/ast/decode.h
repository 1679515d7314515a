// Decoding a parser reply into the engine's syntax tree. The reply (the MessagePack buffer of
// morvel_parse_sql) is pre-scanned against the contract's bounds, then read in place: the
// statement list and each statement's {kind, span} straight from the reply, everything below
// a statement's kind through the descriptors of wire_record.h. The statements own all their
// texts, so the caller may release the reply as soon as this returns.
#pragma once

#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "sql/ast/msgpack_scan.h"
#include "sql/ast/statement.h"
#include "sql/errors/parser_error.h"

namespace morvel::sql::ast {

// The statements of a reply in order, or the contract error (ParserError::UnexpectedToken at
// line 0, column 0, expected "bounded MessagePack AST matching docs/ffi-ast-contract.md",
// found: the pre-scan's or the first decoder's message). Nothing partly decoded survives a
// failure. `limits` bound the reply (ReplyLimits::for_input of the text it was parsed from;
// the least bounds when the text is not known). Thread-safe; keeps no state.
Result<std::vector<Statement>, ParserError> decode_reply(ByteView reply,
                                                         const ReplyLimits& limits = {});
// The same outcome, always by the pre-scan first (decode_reply reads a well-formed reply without
// it, and takes this path for every other).
Result<std::vector<Statement>, ParserError> decode_reply_scanned(ByteView reply,
                                                                 const ReplyLimits& limits = {});

}  // namespace morvel::sql::ast
