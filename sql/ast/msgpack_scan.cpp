// Bounded pre-scan of parser replies. Lengths and counts are big-endian; every header is read
// before its limit is tested and the limit before any element is walked.
#include "sql/ast/msgpack_scan.h"

#include "common/endian.h"
#include "sql/ast/wire_value.h"

namespace morvel::sql::ast {

namespace {

// What follows a marker of 0xc0..0xdf: a big-endian length of `length_width` bytes (str, bin and
// ext lengths, array and map counts), then `fixed` bytes besides the length's own; `container`
// 1 for an array, 2 for a map (elements per counted entry).
struct Marker {
  uint8_t length_width;
  uint8_t fixed;
  uint8_t container;
  bool reserved;
};

constexpr Marker kMarkers[32] = {
    {0, 0, 0, false},   // c0 nil
    {0, 0, 0, true},    // c1 reserved
    {0, 0, 0, false},   // c2 false
    {0, 0, 0, false},   // c3 true
    {1, 0, 0, false},   // c4 bin8
    {2, 0, 0, false},   // c5 bin16
    {4, 0, 0, false},   // c6 bin32
    {1, 1, 0, false},   // c7 ext8 (the type byte)
    {2, 1, 0, false},   // c8 ext16
    {4, 1, 0, false},   // c9 ext32
    {0, 4, 0, false},   // ca float32
    {0, 8, 0, false},   // cb float64
    {0, 1, 0, false},   // cc uint8
    {0, 2, 0, false},   // cd uint16
    {0, 4, 0, false},   // ce uint32
    {0, 8, 0, false},   // cf uint64
    {0, 1, 0, false},   // d0 int8
    {0, 2, 0, false},   // d1 int16
    {0, 4, 0, false},   // d2 int32
    {0, 8, 0, false},   // d3 int64
    {0, 2, 0, false},   // d4 fixext1
    {0, 3, 0, false},   // d5 fixext2
    {0, 5, 0, false},   // d6 fixext4
    {0, 9, 0, false},   // d7 fixext8
    {0, 17, 0, false},  // d8 fixext16
    {1, 0, 0, false},   // d9 str8
    {2, 0, 0, false},   // da str16
    {4, 0, 0, false},   // db str32
    {2, 0, 1, false},   // dc array16
    {4, 0, 1, false},   // dd array32
    {2, 0, 2, false},   // de map16
    {4, 0, 2, false},   // df map32
};

// The entries of a span map as the parser writes it, {"start": {"line": L, "column": C}, "end":
// {...}}, with positions of at most 16 bits: their length after the map's marker, or 0.
constexpr uint64_t kLongestSpan = 12 + 7 + 10 + 7 + 4 * 3;

inline bool pass_position(const uint8_t*& p) {
  const unsigned width = *p <= 0x7f ? 1 : *p == 0xcc ? 2 : *p == 0xcd ? 3 : 0;
  p += width;
  return width != 0;
}

// Reads at most kLongestSpan bytes after the map's marker.
[[gnu::always_inline]] inline bool pass_location(const uint8_t*& p) {
  return *p++ == 0x82 && take_fixstr(p, "line") && pass_position(p) && take_fixstr(p, "column") &&
         pass_position(p);
}

inline uint64_t span_length(const uint8_t* const start) {
  const uint8_t* p = start;
  if (take_fixstr(p, "start") && pass_location(p) && take_fixstr(p, "end") && pass_location(p))
    return static_cast<uint64_t>(p - start);
  return 0;
}

inline bool is_container_or_ext(uint8_t m) {
  return (m >= 0x80 && m <= 0x9f) || (m >= 0xc7 && m <= 0xc9) || (m >= 0xd4 && m <= 0xd8) ||
         (m >= 0xdc && m <= 0xdf);
}

}  // namespace

// The walk keeps, for each open container, the number of its elements still to be walked, so it
// needs no recursion: at most kMaxNesting containers are open at once. Each value is checked in
// the same order: its level, the value count, the end of the reply, its marker, then its length
// or count against what is left and against the collection limits. Position and count live in
// locals, as the reply's bytes may alias anything a pointer reaches.
std::optional<MsgpackScanError> bounded_msgpack_scan(ScanState& s, uint32_t level,
                                                     const ReplyLimits& limits) {
  using E = MsgpackScanError;
  static_assert(2 * kMaxMapPairs <= UINT32_MAX);
  // Element counts are kept in 32 bits: an array32 count is one already.
  const uint64_t max_values = limits.values;
  const uint64_t max_elements = limits.array_elements;
  const uint8_t* const data = s.reply.data();
  const uint64_t size = s.reply.size();
  uint64_t pos = s.position;
  uint64_t values = s.values;
  uint64_t deepest = s.deepest_container;
  // Elements still to walk: `top` of the innermost open container, `pending` of those around it.
  uint32_t pending[kMaxNesting];  // element counts fit: 2 * kMaxMapPairs
  uint32_t top = 0;
  uint32_t open = 0;
  // Every value's level is checked first; the level changes only when a container opens, so
  // the check stands there (and before the first value).
  if (level > kMaxNesting) return E::NestingTooDeep;
  std::optional<E> outcome;
  for (;;) {
    if (values >= max_values) {
      outcome = E::CollectionLimit;
      break;
    }
    ++values;
    if (pos >= size) {
      outcome = E::Truncated;
      break;
    }
    const uint8_t m = data[pos++];
    uint32_t elements = 0;
    // Branches rather than a table: a predicted branch lets the next marker's load start before
    // this one's length is known.
    if (m >= 0xa0 && m <= 0xbf) {  // fixstr: every key
      const uint64_t n = m & 0x1fu;
      if (size - pos < n) {
        outcome = E::Truncated;
        break;
      }
      pos += n;
    } else if (m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) {
      // fixint, nil, false, true
    } else if (m <= 0x9f) {  // fixmap, fixarray
      if (level + open >= kReaderNestingBudget && deepest == UINT64_MAX) deepest = pos - 1;
      elements = m <= 0x8f ? 2 * (m & 0x0fu) : m & 0x0fu;
      // A span in the parser's shape is passed over whole: its 13 values hold no error.
      if (m == 0x82 && level + open + 2 <= kMaxNesting && values + 12 <= max_values &&
          size - pos >= kLongestSpan) {
        if (const uint64_t n = span_length(data + pos)) {
          pos += n;
          values += 12;
          elements = 0;
        }
      }
    } else {
      if (level + open >= kReaderNestingBudget && deepest == UINT64_MAX && is_container_or_ext(m))
        deepest = pos - 1;
      const Marker k = kMarkers[m - 0xc0];
      if (k.reserved) {
        outcome = E::ReservedMarker;
        break;
      }
      if (size - pos < k.length_width) {
        outcome = E::Truncated;
        break;
      }
      const uint8_t* at = data + pos;
      const uint64_t n = k.length_width == 0   ? 0
                         : k.length_width == 1 ? at[0]
                         : k.length_width == 2 ? load_be<uint16_t>(at)
                                               : load_be<uint32_t>(at);
      pos += k.length_width;
      if (k.container == 0) {
        if (size - pos < n + k.fixed) {
          outcome = E::Truncated;
          break;
        }
        pos += n + k.fixed;
      } else if (k.container == 1) {
        if (n > max_elements) {
          outcome = E::CollectionLimit;
          break;
        }
        elements = static_cast<uint32_t>(n);
      } else {
        if (n > kMaxMapPairs) {
          outcome = E::CollectionLimit;
          break;
        }
        elements = static_cast<uint32_t>(2 * n);
      }
    }
    if (elements != 0) {
      if (open != 0) pending[open - 1] = top;
      top = elements;
      ++open;
      if (level + open > kMaxNesting) {  // the first element's level
        outcome = E::NestingTooDeep;
        break;
      }
    }
    while (top == 0 && open != 0) {
      --open;
      if (open != 0) top = pending[open - 1];
    }
    if (open == 0) break;
    --top;
  }
  s.position = pos;
  s.values = values;
  s.deepest_container = deepest;
  return outcome;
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

std::optional<MsgpackScanError> prescan_reply(ByteView reply, const ReplyLimits& limits) {
  uint64_t deepest = UINT64_MAX;
  return prescan_reply(reply, deepest, limits);
}

std::optional<MsgpackScanError> prescan_reply(ByteView reply, uint64_t& deepest_container,
                                              const ReplyLimits& limits) {
  ScanState s{reply, 0, 0};
  const auto list = reply.empty() ? std::nullopt : list_header(reply);
  if (!list) {
    if (reply.size() > limits.bytes) return MsgpackScanError::PayloadTooLarge;
    if (auto e = bounded_msgpack_scan(s, 1, limits)) return e;
  } else {
    if (list->count > limits.array_elements) return MsgpackScanError::CollectionLimit;
    s.position = list->length;
    for (uint64_t i = 0; i < list->count; ++i) {
      const uint64_t start = s.position;
      s.values = 0;
      if (auto e = bounded_msgpack_scan(s, 2, limits)) return e;
      if (s.position - start > limits.bytes) return MsgpackScanError::PayloadTooLarge;
    }
  }
  if (s.position != reply.size()) return MsgpackScanError::TrailingBytes;
  deepest_container = s.deepest_container;
  return std::nullopt;
}

std::string msgpack_scan_message(MsgpackScanError e, const ReplyLimits& limits) {
  switch (e) {
    case MsgpackScanError::PayloadTooLarge:
      return "MessagePack payload exceeds " + std::to_string(limits.bytes) + " bytes";
    case MsgpackScanError::NestingTooDeep:
      return "MessagePack nesting exceeds " + std::to_string(kMaxNesting) + " levels";
    case MsgpackScanError::CollectionLimit:
      return "MessagePack collection limit of " + std::to_string(limits.values) +
             " values exceeded";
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
