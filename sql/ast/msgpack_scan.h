// The bounded pre-scan of a parser reply: one walk that proves the reply is exactly one
// complete MessagePack value inside the syntax-tree contract's limits, before any decoder reads
// it. It builds nothing and allocates nothing; the decoders (wire_value.h) rely on its proof
// and read the reply without bounds checks.
//
// The limits hold per statement: when the reply is the statement list (an array), each of its
// elements is bounded on its own (bytes, values, nesting below the list), so a long script or a
// long multi-row INSERT is not refused for the size of its neighbours. A reply that is not an
// array is bounded as one statement. The figures are sized for what the parser writes: its tree
// is at most 1000 nodes tall, and a left-deep chain of binary operators takes two levels a node.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/bytes.h"
#include "sql/errors/parser_error.h"

namespace morvel::sql::ast {

// Bytes of one statement (of the whole reply when it is not an array).
inline constexpr uint64_t kMaxReplyBytes = 1048576;
// Levels: the statement list is level 1, a statement level 2.
inline constexpr uint32_t kMaxNesting = 1024;
// Values entered within one statement, containers included.
inline constexpr uint64_t kMaxValues = 262144;
// Array elements (also the number of statements) and map pairs of one header.
inline constexpr uint64_t kMaxArrayElements = 262144;
inline constexpr uint64_t kMaxMapPairs = 131072;

enum class MsgpackScanError : uint8_t {
  PayloadTooLarge,
  NestingTooDeep,
  CollectionLimit,
  Truncated,
  ReservedMarker,
  TrailingBytes,
};

// Walk state over one reply; `values` counts the values entered in the current statement.
struct ScanState {
  ByteView reply;
  uint64_t position = 0;
  uint64_t values = 0;
  // Where the first array, map or ext value at level kReaderNestingBudget or deeper starts.
  uint64_t deepest_container = UINT64_MAX;
};

// The reader that decodes a reply opens one unit of this budget per container (array, map or
// ext value) and refuses a container when one unit is left: containers at this level or deeper
// fail with "depth limit exceeded" once the decoders reach them.
inline constexpr uint32_t kReaderNestingBudget = 1024;
inline constexpr std::string_view kReaderDepthMessage = "depth limit exceeded";

// Walks one complete value at `state.position` whose nesting level is `level` (the top-level
// value is level 1). On success the position is just past the value. It does not recurse: a
// value at level 129 fails before anything of it is read.
std::optional<MsgpackScanError> bounded_msgpack_scan(ScanState& state, uint32_t level);

// The whole pre-scan of a non-empty reply: one complete value, nothing after it; a statement
// list is walked statement by statement, each within the limits above.
std::optional<MsgpackScanError> prescan_reply(ByteView reply);
// The same, giving the position of the first container the reader's budget refuses (UINT64_MAX
// when there is none) on success.
std::optional<MsgpackScanError> prescan_reply(ByteView reply, uint64_t& deepest_container);

// The found text of a scan outcome ("truncated MessagePack payload", ...).
std::string_view msgpack_scan_message(MsgpackScanError e);

// The expected text of every contract error.
inline constexpr std::string_view kContractExpected =
    "bounded MessagePack AST matching docs/ffi-ast-contract.md";

// The contract error: ParserError::UnexpectedToken at line 0, column 0 with the contract's
// expected text and `found`.
ParserError contract_error(std::string found);
inline ParserError bounded_msgpack_error(MsgpackScanError e) {
  return contract_error(std::string(msgpack_scan_message(e)));
}

}  // namespace morvel::sql::ast
