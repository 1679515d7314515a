// The bounded pre-scan of a parser reply: one walk that proves the reply is exactly one
// complete MessagePack value inside the syntax-tree contract's limits, before any decoder reads
// it. It builds nothing and allocates nothing; the decoders (wire_value.h) rely on its proof
// and read the reply without bounds checks.
//
// The limits hold per statement: when the reply is the statement list (an array), each of its
// elements is bounded on its own (bytes, values, nesting below the list), so a long script or a
// long multi-row INSERT is not refused for the size of its neighbours. A reply that is not an
// array is bounded as one statement. Bytes, values and array elements grow with the SQL text
// the reply was made from (ReplyLimits::for_input), so every statement the parser accepts within
// its input limit passes; nesting follows from the parser's tree-height limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "sql/errors/parser_error.h"

namespace morvel::sql::ast {

// Bytes of one statement (of the whole reply when it is not an array), at the least.
inline constexpr uint64_t kMaxReplyBytes = 1048576;
// Levels: the statement list is level 1, a statement level 2. The parser refuses trees taller
// than 1000 nodes, and no node takes more than four levels of the reply (an element of a
// subscript or JSON-access chain takes three: its Expr, its kind and the argument list), so
// every tree it writes fits, with room for the statement around it.
inline constexpr uint32_t kParserTreeHeight = 1000;
inline constexpr uint32_t kMaxNesting = 4 * kParserTreeHeight + 96;
// Values entered within one statement, containers included, at the least.
inline constexpr uint64_t kMaxValues = 262144;
// Array elements (also the number of statements) of one header, at the least; map pairs.
inline constexpr uint64_t kMaxArrayElements = 262144;
inline constexpr uint64_t kMaxMapPairs = 131072;

// The bounds of the reply to a text of `input_bytes` bytes: the figures above, or more in
// proportion to the text. The parser writes at most about 100 bytes and 25 values per byte of
// its input (a select list of one-byte items; see the parse tests), and an array cannot hold
// more elements than its text has bytes; the factors leave room above that.
struct ReplyLimits {
  uint64_t bytes = kMaxReplyBytes;
  uint64_t values = kMaxValues;
  uint64_t array_elements = kMaxArrayElements;

  static constexpr uint64_t kBytesPerInputByte = 256;
  static constexpr uint64_t kValuesPerInputByte = 64;
  static constexpr ReplyLimits for_input(uint64_t input_bytes) {
    ReplyLimits l;
    if (input_bytes * kBytesPerInputByte > l.bytes) l.bytes = input_bytes * kBytesPerInputByte;
    if (input_bytes * kValuesPerInputByte > l.values) l.values = input_bytes * kValuesPerInputByte;
    if (input_bytes > l.array_elements) l.array_elements = input_bytes;
    return l;
  }
};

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
inline constexpr uint32_t kReaderNestingBudget = kMaxNesting;
inline constexpr std::string_view kReaderDepthMessage = "depth limit exceeded";

// Walks one complete value at `state.position` whose nesting level is `level` (the top-level
// value is level 1), within `limits` (values and array elements). On success the position is
// just past the value. It does not recurse: a value deeper than kMaxNesting fails before
// anything of it is read.
std::optional<MsgpackScanError> bounded_msgpack_scan(ScanState& state, uint32_t level,
                                                     const ReplyLimits& limits = {});

// The whole pre-scan of a non-empty reply: one complete value, nothing after it; a statement
// list is walked statement by statement, each within `limits`.
std::optional<MsgpackScanError> prescan_reply(ByteView reply, const ReplyLimits& limits = {});
// The same, giving the position of the first container the reader's budget refuses (UINT64_MAX
// when there is none) on success.
std::optional<MsgpackScanError> prescan_reply(ByteView reply, uint64_t& deepest_container,
                                              const ReplyLimits& limits = {});

// The found text of a scan outcome ("truncated MessagePack payload", "MessagePack payload
// exceeds 1048576 bytes", ...), naming the bound of `limits` that was passed.
std::string msgpack_scan_message(MsgpackScanError e, const ReplyLimits& limits = {});

// The expected text of every contract error.
inline constexpr std::string_view kContractExpected =
    "bounded MessagePack AST matching docs/ffi-ast-contract.md";

// The contract error: ParserError::UnexpectedToken at line 0, column 0 with the contract's
// expected text and `found`.
ParserError contract_error(std::string found);
inline ParserError bounded_msgpack_error(MsgpackScanError e, const ReplyLimits& limits = {}) {
  return contract_error(msgpack_scan_message(e, limits));
}

}  // namespace morvel::sql::ast
