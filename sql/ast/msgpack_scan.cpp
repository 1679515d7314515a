// Bounded pre-scan of parser replies. Lengths and counts are big-endian; every header is read
// before its limit is tested and the limit before any element is walked.
#include "sql/ast/msgpack_scan.h"

#include "common/endian.h"

namespace morvel::sql::ast {

namespace {

// Skips `n` bytes, or reports truncation.
inline bool skip_bytes(ScanState& s, uint64_t n) {
  if (s.reply.size() - s.position < n) return false;
  s.position += n;
  return true;
}

// Reads a big-endian length of `width` bytes.
inline bool read_length(ScanState& s, unsigned width, uint64_t& out) {
  if (s.reply.size() - s.position < width) return false;
  const uint8_t* p = s.reply.data() + s.position;
  switch (width) {
    case 1:
      out = p[0];
      break;
    case 2:
      out = load_be<uint16_t>(p);
      break;
    default:
      out = load_be<uint32_t>(p);
      break;
  }
  s.position += width;
  return true;
}

// Reads one value's marker and header at `level`; a container gives its element count in
// `elements` (keys and values counted apart), everything else is skipped whole.
inline std::optional<MsgpackScanError> scan_head(ScanState& s, uint32_t level, uint64_t& elements) {
  using E = MsgpackScanError;
  elements = 0;
  if (level > kMaxNesting) return E::NestingTooDeep;
  if (s.values >= kMaxValues) return E::CollectionLimit;
  ++s.values;
  if (s.position >= s.reply.size()) return E::Truncated;
  const uint8_t m = s.reply[s.position++];
  uint64_t n = 0;
  if (m <= 0x7f || m >= 0xe0) return std::nullopt;
  if (m <= 0x8f) {
    elements = 2 * uint64_t{m & 0x0fu};
    return std::nullopt;
  }
  if (m <= 0x9f) {
    elements = m & 0x0fu;
    return std::nullopt;
  }
  if (m <= 0xbf) return skip_bytes(s, m & 0x1fu) ? std::nullopt : std::optional(E::Truncated);
  switch (m) {
    case 0xc0:
    case 0xc2:
    case 0xc3:
      return std::nullopt;
    case 0xc1:
      return E::ReservedMarker;
    case 0xc4:
    case 0xd9:
    case 0xc5:
    case 0xda:
    case 0xc6:
    case 0xdb: {
      const unsigned width = (m == 0xc4 || m == 0xd9) ? 1 : (m == 0xc5 || m == 0xda) ? 2 : 4;
      if (!read_length(s, width, n) || !skip_bytes(s, n)) return E::Truncated;
      return std::nullopt;
    }
    case 0xc7:
    case 0xc8:
    case 0xc9: {
      const unsigned width = m == 0xc7 ? 1 : m == 0xc8 ? 2 : 4;
      if (!read_length(s, width, n) || !skip_bytes(s, n + 1)) return E::Truncated;
      return std::nullopt;
    }
    case 0xcc:
    case 0xd0:
      return skip_bytes(s, 1) ? std::nullopt : std::optional(E::Truncated);
    case 0xcd:
    case 0xd1:
      return skip_bytes(s, 2) ? std::nullopt : std::optional(E::Truncated);
    case 0xca:
    case 0xce:
    case 0xd2:
      return skip_bytes(s, 4) ? std::nullopt : std::optional(E::Truncated);
    case 0xcb:
    case 0xcf:
    case 0xd3:
      return skip_bytes(s, 8) ? std::nullopt : std::optional(E::Truncated);
    case 0xd4:
      return skip_bytes(s, 2) ? std::nullopt : std::optional(E::Truncated);
    case 0xd5:
      return skip_bytes(s, 3) ? std::nullopt : std::optional(E::Truncated);
    case 0xd6:
      return skip_bytes(s, 5) ? std::nullopt : std::optional(E::Truncated);
    case 0xd7:
      return skip_bytes(s, 9) ? std::nullopt : std::optional(E::Truncated);
    case 0xd8:
      return skip_bytes(s, 17) ? std::nullopt : std::optional(E::Truncated);
    case 0xdc:
      if (!read_length(s, 2, n)) return E::Truncated;
      elements = n;
      return std::nullopt;
    case 0xdd:
      if (!read_length(s, 4, n)) return E::Truncated;
      if (n > kMaxArrayElements) return E::CollectionLimit;
      elements = n;
      return std::nullopt;
    case 0xde:
    case 0xdf:
      if (!read_length(s, m == 0xde ? 2 : 4, n)) return E::Truncated;
      if (n > kMaxMapPairs) return E::CollectionLimit;
      elements = 2 * n;
      return std::nullopt;
    default:
      return E::ReservedMarker;  // unreachable: every marker is handled above
  }
}

}  // namespace

// The walk keeps, for each open container, the number of its elements still to be walked, so it
// needs no recursion: at most kMaxNesting containers are open at once.
std::optional<MsgpackScanError> bounded_msgpack_scan(ScanState& s, uint32_t level) {
  uint32_t pending[kMaxNesting + 1];  // element counts fit: 2 * kMaxMapPairs
  static_assert(2 * kMaxMapPairs <= UINT32_MAX && kMaxArrayElements <= UINT32_MAX);
  uint32_t open = 0;
  uint64_t elements = 0;
  if (auto e = scan_head(s, level, elements)) return e;
  if (elements == 0) return std::nullopt;
  pending[open++] = static_cast<uint32_t>(elements);
  while (open != 0) {
    if (pending[open - 1] == 0) {
      --open;
      continue;
    }
    --pending[open - 1];
    if (auto e = scan_head(s, level + open, elements)) return e;
    if (elements != 0) pending[open++] = static_cast<uint32_t>(elements);
  }
  return std::nullopt;
}

namespace {

// The element count of a statement list's header at the start of `reply`, with the header's
// length; none when the reply does not start with an array header.
struct ListHeader {
  uint64_t count = 0;
  uint64_t length = 0;
};
std::optional<ListHeader> list_header(ByteView reply) {
  const uint8_t m = reply[0];
  if (m >= 0x90 && m <= 0x9f) return ListHeader{m & 0x0fu, 1};
  if (m == 0xdc && reply.size() >= 3) return ListHeader{load_be<uint16_t>(reply.data() + 1), 3};
  if (m == 0xdd && reply.size() >= 5) return ListHeader{load_be<uint32_t>(reply.data() + 1), 5};
  return std::nullopt;
}

}  // namespace

std::optional<MsgpackScanError> prescan_reply(ByteView reply) {
  ScanState s{reply, 0, 0};
  const auto list = reply.empty() ? std::nullopt : list_header(reply);
  if (!list) {
    if (reply.size() > kMaxReplyBytes) return MsgpackScanError::PayloadTooLarge;
    if (auto e = bounded_msgpack_scan(s, 1)) return e;
  } else {
    if (list->count > kMaxArrayElements) return MsgpackScanError::CollectionLimit;
    s.position = list->length;
    for (uint64_t i = 0; i < list->count; ++i) {
      const uint64_t start = s.position;
      s.values = 0;
      if (auto e = bounded_msgpack_scan(s, 2)) return e;
      if (s.position - start > kMaxReplyBytes) return MsgpackScanError::PayloadTooLarge;
    }
  }
  if (s.position != reply.size()) return MsgpackScanError::TrailingBytes;
  return std::nullopt;
}

std::string_view msgpack_scan_message(MsgpackScanError e) {
  static_assert(kMaxReplyBytes == 1048576 && kMaxNesting == 1024 && kMaxValues == 262144,
                "the messages name the limits");
  switch (e) {
    case MsgpackScanError::PayloadTooLarge:
      return "MessagePack payload exceeds 1048576 bytes";
    case MsgpackScanError::NestingTooDeep:
      return "MessagePack nesting exceeds 1024 levels";
    case MsgpackScanError::CollectionLimit:
      return "MessagePack collection limit of 262144 values exceeded";
    case MsgpackScanError::Truncated:
      return "truncated MessagePack payload";
    case MsgpackScanError::ReservedMarker:
      return "reserved MessagePack marker 0xc1";
    case MsgpackScanError::TrailingBytes:
      return "trailing bytes after MessagePack payload";
  }
  return "truncated MessagePack payload";
}

ParserError contract_error(std::string found) {
  return ParserError::UnexpectedToken{{0, 0}, std::string(kContractExpected), std::move(found)};
}

}  // namespace morvel::sql::ast
