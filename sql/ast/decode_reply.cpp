// The top of a reply read straight from its bytes: the statement list, each statement record,
// its span and locations, and the tag of its kind. These follow the reader's rules, which
// differ from the buffered ones: every unsigned width counts as a key or tag position, a bin
// value standing for a record is read as an array of byte-sized integers, an array too long
// gives "array had incorrect length", and invalid UTF-8 where text is read is a reader error.
#include <algorithm>
#include <cstring>
#include <memory>

#include "common/utf8.h"
#include "sql/ast/decode.h"
#include "sql/ast/decoders.h"
#include "sql/ast/msgpack_scan.h"

namespace morvel::sql::ast {

namespace {

constexpr std::string_view kStatementKindNames[] = {"Explain",
                                                    "CreateTable",
                                                    "DropTable",
                                                    "CreateView",
                                                    "DropView",
                                                    "AlterTable",
                                                    "Truncate",
                                                    "CreateIndex",
                                                    "DropIndex",
                                                    "CreateSequence",
                                                    "AlterSequence",
                                                    "DropSequence",
                                                    "CreateContinuousAggregate",
                                                    "Pragma",
                                                    "Begin",
                                                    "SetTransaction",
                                                    "Commit",
                                                    "Rollback",
                                                    "Savepoint",
                                                    "RollbackToSavepoint",
                                                    "ReleaseSavepoint",
                                                    "Select",
                                                    "Values",
                                                    "Insert",
                                                    "Update",
                                                    "Delete",
                                                    "Merge",
                                                    "Copy"};
constexpr NameIndex kStatementKindIndex = make_name_index(kStatementKindNames);
constexpr ChoiceDesc kStatementKind{
    "StatementKind", std::span<const std::string_view>(kStatementKindNames), &kStatementKindIndex};

bool is_unsigned(WireKind k) {
  return k == WireKind::U8 || k == WireKind::U16 || k == WireKind::U32 || k == WireKind::U64;
}

AstDecodeError utf8_error(std::string_view bytes) {
  auto e = validate_utf8(as_bytes(bytes));
  return {"string found to be invalid utf8: " + (e ? e->message() : std::string())};
}

AstDecodeError array_length_mismatch(uint32_t expected) {
  return {"array had incorrect length, expected " + std::to_string(expected)};
}

// Refusal of a value that is neither map, array nor bin where a record stands.
AstDecodeError not_a_record(const WireHead& h, const uint8_t* p, std::string_view expecting) {
  if (h.kind == WireKind::Str && !is_valid_utf8(as_bytes(body_view(h)))) {
    return utf8_error(body_view(h));
  }
  if (h.kind == WireKind::Reserved) return {"wrong msgpack marker Reserved"};
  return invalid_type(WireValue::at(p), expecting);
}

// A map key of a two-field record read straight from the reply: 0, 1, or 2 for "ignored".
Result<uint32_t, AstDecodeError> two_field_key(const uint8_t* p, std::string_view first,
                                               std::string_view second) {
  const WireHead key = read_head(p);
  if (key.kind == WireKind::Str || key.kind == WireKind::Bin) {
    const std::string_view name = body_view(key);
    return name == first ? 0u : name == second ? 1u : 2u;
  }
  if (is_unsigned(key.kind)) return key.u < 2 ? static_cast<uint32_t>(key.u) : 2u;
  return unexpected(invalid_type(WireValue::at(p), "field identifier"));
}

// A two-field record {first, second} straight from the reply, read by `read0` and `read1`.
// The container the reader's nesting budget refuses (decode_reply), or null.
struct Budget {
  const uint8_t* refused = nullptr;
  // Whether it lies in the value at [from, to).
  bool within(const uint8_t* from, const uint8_t* to) const {
    return refused != nullptr && refused >= from && refused < to;
  }
  bool within_value(const uint8_t* at) const {
    return refused != nullptr && refused >= at && refused < skip_value(at);
  }
};

AstDecodeError depth_error() { return {std::string(kReaderDepthMessage)}; }

template <class R0, class R1>
Next reply_pair(const uint8_t* p, std::string_view type, std::string_view first,
                std::string_view second, R0 read0, R1 read1, bool bin_as_location,
                const Budget& budget) {
  const WireHead h = read_head(p);
  auto expecting = [&] { return "struct " + std::string(type); };
  auto length_text = [&] { return expecting() + " with 2 elements"; };
  if (h.kind == WireKind::Map) {
    bool seen[2] = {false, false};
    const uint8_t* q = h.body;
    for (uint32_t i = 0; i < h.length; ++i) {
      auto idx = two_field_key(q, first, second);
      if (!idx) return unexpected(std::move(idx).error());
      const uint8_t* value = skip_value(q);
      if (*idx == 2) {
        q = skip_value(value);
        // Passing over a value still enters its containers.
        if (budget.within(value, q)) return unexpected(depth_error());
        continue;
      }
      if (seen[*idx]) return unexpected(duplicate_field(*idx == 0 ? first : second));
      seen[*idx] = true;
      auto r = *idx == 0 ? read0(value) : read1(value);
      if (!r) return r;
      q = *r;
    }
    if (!seen[0]) return unexpected(missing_field(first));
    if (!seen[1]) return unexpected(missing_field(second));
    return q;
  }
  if (h.kind == WireKind::Array) {
    const uint8_t* q = h.body;
    if (h.length == 0) return unexpected(invalid_length(0, length_text()));
    auto r0 = read0(q);
    if (!r0) return r0;
    if (h.length == 1) return unexpected(invalid_length(1, length_text()));
    auto r1 = read1(*r0);
    if (!r1) return r1;
    q = *r1;
    if (h.length > 2) return unexpected(array_length_mismatch(2));
    return q;
  }
  if (h.kind == WireKind::Bin) {
    if (h.length == 0) return unexpected(invalid_length(0, length_text()));
    if (!bin_as_location) {
      return unexpected(
          invalid_type_text("integer `" + std::to_string(h.body[0]) + "`", "struct Location"));
    }
    if (h.length < 2) return unexpected(invalid_length(h.length, length_text()));
    return h.next;  // the caller reads the two bytes itself
  }
  return unexpected(not_a_record(h, p, expecting()));
}

Next reply_location(const uint8_t* p, Location& out, const Budget& budget) {
  const WireHead h = read_head(p);
  if (h.kind == WireKind::Bin && h.length >= 2) {
    out.line = h.body[0];
    out.column = h.body[1];
    return h.next;
  }
  auto read_u64 = [](uint64_t& dst) {
    return [&dst](const uint8_t* q) { return decode_value(WireValue::at(q), dst); };
  };
  return reply_pair(p, "Location", "line", "column", read_u64(out.line), read_u64(out.column), true,
                    budget);
}

Next reply_span(const uint8_t* p, Span& out, const Budget& budget) {
  if (const uint8_t* end = take_span(p, out)) return end;
  return reply_pair(
      p, "Span", "start", "end",
      [&](const uint8_t* q) { return reply_location(q, out.start, budget); },
      [&](const uint8_t* q) { return reply_location(q, out.end, budget); }, false, budget);
}

Result<uint32_t, AstDecodeError> reply_tag(const uint8_t* p) {
  const WireHead h = read_head(p);
  if (h.kind == WireKind::Str || h.kind == WireKind::Bin) {
    auto r = match_variant_name(body_view(h), kStatementKind);
    if (!r && h.kind == WireKind::Str && !is_valid_utf8(as_bytes(body_view(h))))
      return unexpected(utf8_error(body_view(h)));
    return r;
  }
  if (is_unsigned(h.kind)) {
    if (h.u < std::size(kStatementKindNames)) return static_cast<uint32_t>(h.u);
    return unexpected(invalid_value(WireValue::at(p), "variant index 0 <= i < 28"));
  }
  return unexpected(invalid_type(WireValue::at(p), "variant identifier"));
}

// The kind's value is buffered whole before its variant decodes, so a refused container anywhere
// in it fails first; in the map form, entries before the tag are buffered before the tag is read.
Next reply_statement_kind(const uint8_t* p, StatementKind& out, const Budget& budget) {
  const bool refused_here = budget.within_value(p);
  const WireHead h = read_head(p);
  WireValue rest;
  uint32_t index = 0;
  if (h.kind == WireKind::Map) {
    const uint8_t* q = h.body;
    uint32_t i = 0;
    for (; i < h.length; ++i) {
      const WireHead key = read_head(q);
      if ((key.kind == WireKind::Str || key.kind == WireKind::Bin) && body_view(key) == "variant") {
        if (refused_here && budget.within(h.body, q)) return unexpected(depth_error());
        auto tag = reply_tag(key.next);
        if (!tag) return unexpected(std::move(tag).error());
        index = *tag;
        break;
      }
      q = skip_value(skip_value(q));  // a key may itself be a container
    }
    if (i == h.length) return unexpected(refused_here ? depth_error() : missing_field("variant"));
    rest = WireValue::map_rest(h.body, h.length, i);
  } else if (h.kind == WireKind::Array) {
    if (h.length == 0) return unexpected(missing_field("variant"));
    auto tag = reply_tag(h.body);
    if (!tag) return unexpected(std::move(tag).error());
    index = *tag;
    rest = WireValue::array_rest(skip_value(h.body), h.length - 1);
  } else {
    return unexpected(not_a_record(h, p, "internally tagged enum StatementKind"));
  }
  if (refused_here) return unexpected(depth_error());
  auto r = decode_variant_content(index, rest, out.value);
  if (!r && rest.form() == WireValue::Form::MapRest)
    return unexpected(tagged_content_error(rest, std::move(r).error()));
  return r;
}

Next reply_statement(const uint8_t* p, Statement& out, const Budget& budget) {
  const WireHead h = read_head(p);
  if (h.kind == WireKind::Bin && h.length > 0) {
    return unexpected(invalid_type_text("integer `" + std::to_string(h.body[0]) + "`",
                                        "internally tagged enum StatementKind"));
  }
  return reply_pair(
      p, "Statement", "kind", "span",
      [&](const uint8_t* q) { return reply_statement_kind(q, out.kind, budget); },
      [&](const uint8_t* q) { return reply_span(q, out.span, budget); }, true, budget);
}

// The statement record as the parser writes it, {"kind": {"variant": "Name", ...}, "span": S},
// under reader bounds: the kind's tag taken from its head by one compare and a name lookup, its
// content handed to the variant's decoder as reply_statement_kind would, then the span. Any
// other shape is read by reply_statement (from the start: nothing is decoded before the shape
// is known but the kind, which it decodes again).
Next reply_statement_bounded(const uint8_t* p, Statement& out, const Budget& budget) {
  const uint32_t entries = kind_head(p);
  const uint32_t index =
      entries != 0 ? find_fixstr_variant(p + kKindHeadSize, kStatementKind) : kNoVariant;
  if (index == kNoVariant) return reply_statement(p, out, budget);
  const WireValue rest = WireValue::map_rest(p + 7, entries, 0);  // the kind's first entry
  auto r = decode_variant_content(index, rest, out.kind.value);
  if (!r) return unexpected(tagged_content_error(rest, std::move(r).error()));
  const uint8_t* q = *r;
  if (!take_fixstr(q, "span")) return reply_statement(p, out, budget);
  return reply_span(q, out.span, budget);
}

Result<std::vector<Statement>, AstDecodeError> reply_statements(const uint8_t* p,
                                                                const Budget& budget) {
  const WireHead h = read_head(p);
  std::vector<Statement> out;
  if (h.kind == WireKind::Array) {
    out.reserve(capped_reserve<Statement>(h.length));
    const uint8_t* q = h.body;
    for (uint32_t i = 0; i < h.length; ++i) {
      auto r = reply_statement(q, out.emplace_back(), budget);
      if (!r) return unexpected(std::move(r).error());
      q = *r;
    }
    return out;
  }
  if (h.kind == WireKind::Bin) {
    if (h.length == 0) return out;
    return unexpected(
        invalid_type_text("integer `" + std::to_string(h.body[0]) + "`", "struct Statement"));
  }
  return unexpected(not_a_record(h, p, "a sequence"));
}

// The reader bounds of one attempt, restored when it ends.
class BoundsScope {
 public:
  explicit BoundsScope(const uint8_t* end) : saved_(reader_bounds) {
    reader_bounds = ReaderBounds{end, kBoundedDepth, false};
  }
  ~BoundsScope() { reader_bounds = saved_; }
  BoundsScope(const BoundsScope&) = delete;
  BoundsScope& operator=(const BoundsScope&) = delete;

  // Records, choices and lists open at once. Every container a decoder enters is one of them or
  // holds one or is a leaf of fixed depth, and a passed-over value is walked at most 64 levels
  // deep, so a walk within this stays far from both nesting limits (msgpack_scan.h).
  static constexpr uint32_t kBoundedDepth = 256;
  static_assert(3 + 2 * kBoundedDepth + 64 + 4 < kReaderNestingBudget);

 private:
  ReaderBounds saved_;
};

// The whole reply decoded before any pre-scan, or none when that decides nothing: any error or
// bound hit (the pre-scanned path then gives the outcome). The walk proves what the pre-scan
// would: every header within the reply, no reserved marker, nesting far below the limits, each
// statement within kMaxValues bytes (so within its value count and byte limit), the list within
// its count, and nothing after it.
std::optional<std::vector<Statement>> decode_unscanned(ByteView reply) {
  constexpr size_t kOnStack = 8192;
  // A reply's bytes mostly arrive cold: their lines are asked for at once, ahead of the copy.
  const size_t ahead = std::min(reply.size(), kOnStack);
#pragma GCC unroll 8
  for (size_t at = 0; at < ahead; at += 64) __builtin_prefetch(reply.data() + at);
  uint8_t local[kOnStack + kReplyPadding];
  std::unique_ptr<uint8_t[]> heap;
  uint8_t* copy = local;
  if (reply.size() > kOnStack) {
    heap.reset(new uint8_t[reply.size() + kReplyPadding]);
    copy = heap.get();
  }
  std::memcpy(copy, reply.data(), reply.size());
  std::memset(copy + reply.size(), 0xc1, kReplyPadding);
  const uint8_t* const end = copy + reply.size();
  const BoundsScope scope(end);

  const WireHead h = read_head(copy);
  if (h.kind != WireKind::Array || h.length > kMaxArrayElements) return std::nullopt;
  std::vector<Statement> out;
  out.reserve(capped_reserve<Statement>(h.length));
  const Budget unlimited;
  const uint8_t* q = h.body;
  for (uint32_t i = 0; i < h.length; ++i) {
    const uint8_t* start = q;
    auto r = reply_statement_bounded(q, out.emplace_back(), unlimited);
    if (!r || reader_bounds.fault) return std::nullopt;
    q = *r;
    if (q - start > static_cast<ptrdiff_t>(kMaxValues)) return std::nullopt;
  }
  if (q != end || reader_bounds.fault) return std::nullopt;
  return out;
}

}  // namespace

Result<std::vector<Statement>, ParserError> decode_reply_scanned(ByteView reply,
                                                                 const ReplyLimits& limits) {
  if (reply.empty()) return unexpected(bounded_msgpack_error(MsgpackScanError::Truncated));
  uint64_t deepest = UINT64_MAX;
  if (auto e = prescan_reply(reply, deepest, limits)) {
    return unexpected(bounded_msgpack_error(*e, limits));
  }
  Budget budget;
  if (deepest != UINT64_MAX) budget.refused = reply.data() + deepest;
  auto r = reply_statements(reply.data(), budget);
  if (!r) return unexpected(contract_error(std::move(r).error().message));
  return std::move(*r);
}

Result<std::vector<Statement>, ParserError> decode_reply(ByteView reply,
                                                         const ReplyLimits& limits) {
  if (!reply.empty()) {
    if (auto r = decode_unscanned(reply)) return std::move(*r);
  }
  return decode_reply_scanned(reply, limits);
}

}  // namespace morvel::sql::ast
