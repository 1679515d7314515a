// Decoders of spans and locations, literals, expressions and their 21 kinds, CASE branches,
// sort keys and window definitions.
#include <memory>

#include "sql/ast/decoders.h"

namespace morvel::sql::ast {

using P = Presence;

MORVEL_RECORD(Location, "struct Location", field<&Location::line>("line"),
              field<&Location::column>("column"))
const RecordDesc& record_desc(DescTag, const Span*) {
  static constexpr FieldDesc kFields[] = {field<&Span::start>("start"), field<&Span::end>("end")};
  static constexpr RecordDesc kDesc{"struct Span", std::span<const FieldDesc>(kFields)};
  return kDesc;
}

namespace {

// {"line": L, "column": C}
inline bool take_location(const uint8_t*& p, Location& out) {
  return p[0] == 0x82 && (++p, take_fixstr(p, "line")) && take_unsigned(p, out.line) &&
         take_fixstr(p, "column") && take_unsigned(p, out.column);
}

// Under reader bounds: a position written as a positive fixint or a uint8.
[[gnu::always_inline]] inline bool take_short_position(const uint8_t*& p, uint64_t& out) {
  if (p[0] < 0x80) {
    out = p[0];
    p += 1;
    return true;
  }
  if (p[0] != 0xcc) return false;
  out = p[1];
  p += 2;
  return true;
}

// Under reader bounds: the keys compared as words. 82 a4 "line" is six bytes, a6 "column" seven.
inline bool take_short_location(const uint8_t*& p, Location& out) {
  constexpr uint64_t kLineKey = 0x656e'696c'a482u;
  constexpr uint64_t kColumnKey = 0x6e'6d75'6c6f'63a6u;
  if ((load_le<uint64_t>(p) & 0xffff'ffff'ffffu) != kLineKey) return false;
  p += 6;
  if (!take_short_position(p, out.line)) return false;
  if ((load_le<uint64_t>(p) & 0xff'ffff'ffff'ffffu) != kColumnKey) return false;
  p += 7;
  return take_short_position(p, out.column);
}

// Under reader bounds, a span whose positions are below 256 (lines and columns past 127 are
// uint8): 82 a5 "start" is seven bytes, a3 "end" four.
inline const uint8_t* take_short_span(const uint8_t* p, Span& out) {
  constexpr uint64_t kStartKey = 0x74'7261'7473'a582u;
  constexpr uint32_t kEndKey = 0x646e'65a3u;
  if ((load_le<uint64_t>(p) & 0xff'ffff'ffff'ffffu) != kStartKey) return nullptr;
  p += 7;
  if (!take_short_location(p, out.start) || load_le<uint32_t>(p) != kEndKey) return nullptr;
  p += 4;
  if (!take_short_location(p, out.end)) return nullptr;
  return p;
}

}  // namespace

// Every node carries a span, so the parser's own shape is read without the generic machinery.
const uint8_t* take_span(const uint8_t* p, Span& out) {
  if (p[0] != 0x82) return nullptr;
  if (reader_bounds.end != nullptr) {
    if (const uint8_t* end = detail::take_small_span(p, out)) return end;
    if (const uint8_t* end = take_short_span(p, out)) return end;
  }
  ++p;
  if (take_fixstr(p, "start") && take_location(p, out.start) && take_fixstr(p, "end") &&
      take_location(p, out.end))
    return p;
  return nullptr;
}

Next decode_span_value(const WireValue& v, Span& out) {
  if (v.form() == WireValue::Form::Plain) {
    if (const uint8_t* end = take_span(v.data(), out)) return end;
  }
  return decode_record(v, &out, record_desc(DescTag{}, &out));
}

// The diagnostic text writes spans directly: every typed expression holds one, so identity keys
// write one per node.
void write_debug(DebugWriter& w, const Location& v) {
  DebugWriter::Group g = w.record("Location");
  w.field(g, "line");
  w.unsigned_int(v.line);
  w.field(g, "column");
  w.unsigned_int(v.column);
  w.close(g);
}

void write_debug(DebugWriter& w, const Span& v) {
  if (w.span_placeholder()) return w.name("_");
  DebugWriter::Group g = w.record("Span");
  w.field(g, "start");
  write_debug(w, v.start);
  w.field(g, "end");
  write_debug(w, v.end);
  w.close(g);
}

// Text: "1:8-1:20".
void write_value(TreeWriter& w, const Span& v) {
  if (w.debug_mode()) return write_debug(w.debug(), v);
  if (!w.text_mode()) return write_record(w, &v, record_desc(DescTag{}, &v));
  w.raw(std::to_string(v.start.line) + ":" + std::to_string(v.start.column) + "-" +
        std::to_string(v.end.line) + ":" + std::to_string(v.end.column));
}

// Literal: adjacently tagged by "variant" and "value".
namespace {

constexpr std::string_view kLiteralNames[] = {"Number", "String", "Boolean", "Null", "Interval"};
constexpr NameIndex kLiteralIndex = make_name_index(kLiteralNames);
constexpr ChoiceDesc kLiteralDesc{"Literal", std::span<const std::string_view>(kLiteralNames),
                                  &kLiteralIndex};

Next literal_payload(uint32_t index, const WireValue* payload, void* out) {
  Literal& lit = *static_cast<Literal*>(out);
  lit.kind = static_cast<Literal::Kind>(index);
  if (lit.kind == Literal::Kind::Null) {
    if (payload == nullptr) return nullptr;  // the caller keeps its own position
    if (!payload->is_nil()) return unexpected(invalid_type(*payload, "unit variant Literal::Null"));
    return payload->data() + 1;
  }
  if (payload == nullptr) return unexpected(missing_field("value"));
  if (lit.kind == Literal::Kind::Boolean) return decode_value(*payload, lit.boolean);
  return decode_value(*payload, lit.text);
}

}  // namespace

namespace {

// Under reader bounds, the head of a number or a string as the parser writes it,
// 82 a7 "variant" a6 "Number" (or "String") a5 "value", compared as words: the kind, or
// kNoVariant for any other bytes.
[[gnu::always_inline]] inline uint32_t text_literal_head(const uint8_t* p) {
  constexpr uint64_t kTagKey = 0x6e61'6972'6176'a782u;  // 82 a7 "varian"
  constexpr uint16_t kTagEnd = 0xa674u;                 // "t" a6
  constexpr uint64_t kNumber = 0x76a5'7265'626d'754eu;  // "Number" a5 "v"
  constexpr uint64_t kString = 0x76a5'676e'6972'7453u;  // "String" a5 "v"
  constexpr uint32_t kValueEnd = 0x6575'6c61u;          // "alue"
  if (load_le<uint64_t>(p) != kTagKey || load_le<uint16_t>(p + 8) != kTagEnd ||
      load_le<uint32_t>(p + 18) != kValueEnd) {
    return kNoVariant;
  }
  const uint64_t name = load_le<uint64_t>(p + 10);
  if (name == kNumber) return static_cast<uint32_t>(Literal::Kind::Number);
  if (name == kString) return static_cast<uint32_t>(Literal::Kind::String);
  return kNoVariant;
}
constexpr size_t kTextLiteralHeadSize = 22;

}  // namespace

// The parser writes {"variant": "Number", "value": "1"}, and {"variant": "Null"}: read in place,
// the general reader taking any other shape (nothing is decoded before that is known).
Next decode_value(const WireValue& v, Literal& out) {
  const uint8_t m = *v.data();
  if (v.form() == WireValue::Form::Plain && (m == 0x82 || m == 0x81)) {
    const uint8_t* p = v.data() + 1;
    uint32_t index = kNoVariant;
    if (reader_bounds.end != nullptr && (index = text_literal_head(v.data())) != kNoVariant) {
      p = v.data() + kTextLiteralHeadSize;
    } else if (take_fixstr(p, "variant")) {
      index = find_fixstr_variant(p, kLiteralDesc);
      if (index != kNoVariant) {
        p += 1 + (*p & 0x1fu);
        if (m == 0x81) {
          auto r = literal_payload(index, nullptr, &out);
          if (!r) return r;
          return p;
        }
        if (!take_fixstr(p, "value")) index = kNoVariant;
      }
    }
    if (index != kNoVariant) {
      // A short text or a boolean in place; literal_payload takes any other payload.
      const auto kind = static_cast<Literal::Kind>(index);
      if (kind == Literal::Kind::Boolean) {
        if ((*p | 1) == 0xc3) {
          out.kind = kind;
          out.boolean = *p == 0xc3;
          return p + 1;
        }
      } else if (kind != Literal::Kind::Null) {
        if (const uint8_t* end = detail::take_short_name(p, out.text)) {
          out.kind = kind;
          return end;
        }
      }
      const WireValue payload = WireValue::at(p);
      return literal_payload(index, &payload, &out);
    }
  }
  return decode_adjacent(v, kLiteralDesc, &literal_payload, &out);
}

// Map {"variant": name, "value": payload} (no "value" for Null), array [name, payload], text
// Number(1.5), String("a"), Boolean(true), Null, Interval("1 day").
void write_debug(DebugWriter& w, const Literal& v) {
  const std::string_view name = kLiteralNames[static_cast<size_t>(v.kind)];
  if (v.kind == Literal::Kind::Null) return w.name(name);
  w.one_value(name, [&] {
    if (v.kind == Literal::Kind::Boolean) {
      w.boolean(v.boolean);
    } else {
      w.text(v.text);
    }
  });
}

void write_value(TreeWriter& w, const Literal& v) {
  const std::string_view name = kLiteralNames[static_cast<size_t>(v.kind)];
  const bool is_null = v.kind == Literal::Kind::Null;
  auto payload = [&] {
    if (v.kind == Literal::Kind::Boolean) {
      w.boolean(v.boolean);
    } else {
      w.str(v.text);
    }
  };
  switch (w.mode()) {
    case TreeWriter::Mode::Debug:
      return write_debug(w.debug(), v);
    case TreeWriter::Mode::Text:
      w.raw(name);
      if (!is_null) {
        w.raw("(");
        payload();
        w.raw(")");
      }
      return;
    case TreeWriter::Mode::Map:
      w.map_header(is_null ? 1 : 2);
      w.str("variant");
      w.str(name);
      if (!is_null) {
        w.str("value");
        payload();
      }
      return;
    case TreeWriter::Mode::Array:
      w.array_header(2);
      w.str(name);
      if (is_null) {
        w.nil();
      } else {
        payload();
      }
      return;
  }
}

namespace {

Next decode_usize(const WireValue& v, uint64_t& out) {
  return decode_unsigned(v, UINT64_MAX, "usize", out);
}

}  // namespace

const RecordDesc& record_desc(DescTag, const Expr*) {
  static constexpr FieldDesc kFields[] = {field<&Expr::kind>("kind"), field<&Expr::span>("span")};
  static constexpr RecordDesc kDesc{"struct Expr", std::span<const FieldDesc>(kFields)};
  return kDesc;
}

// Text: the kind alone, then "@span" when spans are shown.
void write_value(TreeWriter& w, const Expr& v) {
  if (!w.text_mode()) return write_record(w, &v, record_desc(DescTag{}, &v));
  write_value(w, v.kind);
  if (w.spans()) {
    w.raw("@");
    write_value(w, v.span);
  }
}

MORVEL_TAGGED(ExprKind, "ExprKind", "Literal", "ColumnRef", "BinaryOp", "UnaryOp", "Case",
              "FunctionCall", "Cast", "TryCast", "Between", "Like", "InList", "IsNull", "Row",
              "TruthPredicate", "IsDistinctFrom", "VectorLiteral", "ScalarSubquery", "InSubquery",
              "Exists", "Quantified", "Parameter")

using K = ExprKind;
MORVEL_RECORD(K::Literal, "struct variant ExprKind::Literal",
              field<&K::Literal::literal>("literal"))
MORVEL_RECORD(K::ColumnRef, "struct variant ExprKind::ColumnRef",
              field<&K::ColumnRef::table>("table", P::Optional),
              field<&K::ColumnRef::column>("column"))
MORVEL_RECORD(K::BinaryOp, "struct variant ExprKind::BinaryOp", field<&K::BinaryOp::left>("left"),
              field<&K::BinaryOp::op>("op"), field<&K::BinaryOp::right>("right"))
MORVEL_RECORD(K::UnaryOp, "struct variant ExprKind::UnaryOp", field<&K::UnaryOp::op>("op"),
              field<&K::UnaryOp::operand>("operand"))
MORVEL_RECORD(K::Case, "struct variant ExprKind::Case",
              field<&K::Case::operand>("operand", P::Optional),
              field<&K::Case::branches>("branches"),
              field<&K::Case::else_expr>("else_expr", P::Optional))
MORVEL_RECORD(K::FunctionCall, "struct variant ExprKind::FunctionCall",
              field<&K::FunctionCall::name>("name"), field<&K::FunctionCall::args>("args"),
              field<&K::FunctionCall::distinct>("distinct"), field<&K::FunctionCall::star>("star"),
              field<&K::FunctionCall::order_by>("order_by", P::Defaulted),
              field<&K::FunctionCall::within_group>("within_group", P::Defaulted),
              field<&K::FunctionCall::filter>("filter", P::DefaultedNone),
              field<&K::FunctionCall::over>("over", P::DefaultedNone))
MORVEL_RECORD(K::Cast, "struct variant ExprKind::Cast", field<&K::Cast::expr>("expr"),
              field<&K::Cast::target_type>("target_type"))
MORVEL_RECORD(K::TryCast, "struct variant ExprKind::TryCast", field<&K::TryCast::expr>("expr"),
              field<&K::TryCast::target_type>("target_type"))
MORVEL_RECORD(K::Between, "struct variant ExprKind::Between", field<&K::Between::expr>("expr"),
              field<&K::Between::low>("low"), field<&K::Between::high>("high"),
              field<&K::Between::negated>("negated"))
MORVEL_RECORD(K::Like, "struct variant ExprKind::Like", field<&K::Like::expr>("expr"),
              field<&K::Like::pattern>("pattern"), field<&K::Like::escape>("escape", P::Optional),
              field<&K::Like::negated>("negated"), field<&K::Like::kind>("kind", P::Defaulted))
MORVEL_RECORD(K::InList, "struct variant ExprKind::InList", field<&K::InList::expr>("expr"),
              field<&K::InList::list>("list"), field<&K::InList::negated>("negated"))
MORVEL_RECORD(K::IsNull, "struct variant ExprKind::IsNull", field<&K::IsNull::expr>("expr"),
              field<&K::IsNull::negated>("negated"))
MORVEL_RECORD(K::Row, "struct variant ExprKind::Row", field<&K::Row::items>("items"))
MORVEL_RECORD(K::TruthPredicate, "struct variant ExprKind::TruthPredicate",
              field<&K::TruthPredicate::expr>("expr"), field<&K::TruthPredicate::value>("value"),
              field<&K::TruthPredicate::negated>("negated"))
MORVEL_RECORD(K::IsDistinctFrom, "struct variant ExprKind::IsDistinctFrom",
              field<&K::IsDistinctFrom::left>("left"), field<&K::IsDistinctFrom::right>("right"),
              field<&K::IsDistinctFrom::negated>("negated"))
MORVEL_RECORD(K::VectorLiteral, "struct variant ExprKind::VectorLiteral",
              field_with<&K::VectorLiteral::values, &decode_f64_list>("values"))
MORVEL_RECORD(K::ScalarSubquery, "struct variant ExprKind::ScalarSubquery",
              field<&K::ScalarSubquery::subquery>("subquery"))
MORVEL_RECORD(K::InSubquery, "struct variant ExprKind::InSubquery",
              field<&K::InSubquery::expr>("expr"), field<&K::InSubquery::subquery>("subquery"),
              field<&K::InSubquery::negated>("negated"))
MORVEL_RECORD(K::Exists, "struct variant ExprKind::Exists", field<&K::Exists::subquery>("subquery"),
              field<&K::Exists::negated>("negated"))
MORVEL_RECORD(K::Quantified, "struct variant ExprKind::Quantified",
              field<&K::Quantified::expr>("expr"), field<&K::Quantified::op>("op"),
              field<&K::Quantified::quantifier>("quantifier"),
              field<&K::Quantified::subquery>("subquery"))
MORVEL_RECORD(K::Parameter, "struct variant ExprKind::Parameter",
              field_with<&K::Parameter::index, &decode_usize>("index"))

// The parser writes every expression as {"kind": {"variant": "Name", fields...}, "span": S}.
// Under reader bounds (where the padding makes 15 bytes readable at any value) the head up to
// the variant name is compared as two words, and the kind's record is read by its generated
// reader straight from there: what decode_tagged and decode_fields would do, one depth guard
// for both levels, and a boxed node built with its kind's alternative in place. Any other shape
// takes the general readers (the kind is then decoded again from the start).
namespace {

const ChoiceDesc& expr_kind_desc() {
  return choice_desc(DescTag{}, static_cast<ExprKind*>(nullptr));
}

// Alternative I's record from the entry after the tag on, then the span; the expression starts
// at `expr` and its kind has `entries` entries.
template <size_t I>
[[gnu::always_inline]] inline Next expr_after_tag(const uint8_t* expr, uint32_t entries,
                                                  Expr& out) {
  const uint8_t* kind_first = expr + 7;
  const uint8_t* fields = expr + kKindHeadSize + 1 + (expr[kKindHeadSize] & 0x1fu);
  using A = std::variant_alternative_t<I, ExprKind::Value>;
  using F = RecordFields<A>;
  static_assert(!std::is_empty_v<A> && detail::in_order_reader<F>());
  const detail::MapRestAt rest{kind_first, entries};
  // One result object for every way out, so that it is built in the caller's slot.
  Next r = nullptr;
  {
    const DepthGuardOf<2> depth;  // the choice and its record
    if (!depth.ok()) [[unlikely]] {
      r = unexpected(depth_fault());
      return r;
    }
    detail::fields_in_order<F>(r, rest, std::get_if<I>(&out.kind.value),
                               MapProgress{fields, 1, 0, 0}, entries,
                               std::make_index_sequence<std::size(F::kFields)>());
    if (!r) [[unlikely]] {
      r = unexpected(tagged_content_error(WireValue(rest), std::move(r).error()));
      return r;
    }
  }
  const uint8_t* p = *r;
  if (take_fixstr(p, "span")) [[likely]] {
    if (const uint8_t* end = detail::take_small_span(p, out.span)) [[likely]] {
      *r = end;
      return r;
    }
    r = decode_span_value(WireValue::at(p), out.span);
    return r;
  }
  r = decode_record(WireValue::at(expr), &out, record_desc(DescTag{}, &out));
  return r;
}

// Makes a fresh alternative I the kind of `e`, as emplace does. A node is mostly fresh, its kind
// a Literal: that one is released by its own type and the kind built over it, without the visit
// of emplace.
template <size_t I>
[[gnu::always_inline]] inline void set_kind(Expr& e) {
  ExprKind::Value& v = e.kind.value;
  if (v.index() == 0) {
    std::destroy_at(std::get_if<0>(&v));
    std::construct_at(&v, std::in_place_index<I>);
  } else {
    v.template emplace<I>();
  }
}

template <size_t I>
[[gnu::noinline]] Next expr_in_place(const uint8_t* expr, uint32_t entries, Expr& out) {
  set_kind<I>(out);
  return expr_after_tag<I>(expr, entries, out);
}

// A node built member by member: an aggregate initialisation of Expr (Expr{ExprKind{...}})
// clears every byte of it first, in one slow string store. The kind's reader is the in-place
// one, called: a second inlined copy of every kind's reader cost more compile time than the call.
template <size_t I>
Next expr_boxed(const uint8_t* expr, uint32_t entries, Box<Expr>& out) {
  out.reset(new Expr);
  auto r = expr_in_place<I>(expr, entries, *out);
  if (!r) out.reset();
  return r;
}

template <class Out, size_t... I>
constexpr auto expr_readers(std::index_sequence<I...>) {
  if constexpr (std::is_same_v<Out, Expr>) {
    return std::array<Next (*)(const uint8_t*, uint32_t, Expr&), sizeof...(I)>{
        &expr_in_place<I>...};
  } else {
    return std::array<Next (*)(const uint8_t*, uint32_t, Box<Expr>&), sizeof...(I)>{
        &expr_boxed<I>...};
  }
}

// Under reader bounds, the tag's variant when `p` holds the parser's head and a known name, else
// kNoVariant.
[[gnu::always_inline]] inline uint32_t expr_variant(const uint8_t* p, uint32_t& entries) {
  if (reader_bounds.end == nullptr) return kNoVariant;
  entries = kind_head(p);
  if (entries == 0) return kNoVariant;
  return find_fixstr_variant(p + kKindHeadSize, expr_kind_desc());
}

constexpr auto kKinds = std::make_index_sequence<std::variant_size_v<ExprKind::Value>>();

}  // namespace

Next decode_value_at(const uint8_t* p, Expr& out) {
  uint32_t entries = 0;
  const uint32_t index = expr_variant(p, entries);
  if (index != kNoVariant) {
    static constexpr auto kReaders = expr_readers<Expr>(kKinds);
    return kReaders[index](p, entries, out);
  }
  if (*p == 0x82) {
    const uint8_t* q = p + 1;
    if (take_fixstr(q, "kind")) {
      auto r = decode_value(WireValue::at(q), out.kind);
      if (!r) return r;
      q = *r;
      if (take_fixstr(q, "span")) return decode_value(WireValue::at(q), out.span);
    }
  }
  return decode_record(WireValue::at(p), &out, record_desc(DescTag{}, &out));
}

Next decode_value(const WireValue& v, Expr& out) {
  if (v.form() == WireValue::Form::Plain) return decode_value_at(v.data(), out);
  return decode_record(v, &out, record_desc(DescTag{}, &out));
}

Next decode_value_at(const uint8_t* p, Box<Expr>& out) {
  uint32_t entries = 0;
  const uint32_t index = expr_variant(p, entries);
  if (index != kNoVariant) {
    static constexpr auto kReaders = expr_readers<Box<Expr>>(kKinds);
    return kReaders[index](p, entries, out);
  }
  out = Box<Expr>(new Expr);
  auto r = decode_value_at(p, *out);
  if (!r) out.reset();
  return r;
}

Next decode_value(const WireValue& v, Box<Expr>& out) {
  if (v.form() == WireValue::Form::Plain) return decode_value_at(v.data(), out);
  out = Box<Expr>(new Expr);
  auto r = decode_value(v, *out);
  if (!r) out.reset();
  return r;
}

MORVEL_RECORD(CaseWhen, "struct CaseWhen", field<&CaseWhen::when>("when"),
              field<&CaseWhen::then>("then"))
MORVEL_RECORD(OrderByExpr, "struct OrderByExpr", field<&OrderByExpr::expr>("expr"),
              field<&OrderByExpr::asc>("asc", P::Optional),
              field<&OrderByExpr::nulls_first>("nulls_first", P::Optional),
              field<&OrderByExpr::span>("span"))

// Windows.
MORVEL_RECORD(WindowSpec, "struct WindowSpec", field<&WindowSpec::base>("base", P::DefaultedNone),
              field<&WindowSpec::partition_by>("partition_by", P::Defaulted),
              field<&WindowSpec::order_by>("order_by", P::Defaulted),
              field<&WindowSpec::frame>("frame", P::DefaultedNone))
MORVEL_RECORD(WindowFrame, "struct WindowFrame", field<&WindowFrame::units>("units"),
              field<&WindowFrame::start_bound>("start_bound"),
              field<&WindowFrame::end_bound>("end_bound"))

namespace {

constexpr std::string_view kBoundNames[] = {"UnboundedPreceding", "Preceding", "CurrentRow",
                                            "Following", "UnboundedFollowing"};
constexpr NameIndex kBoundIndex = make_name_index(kBoundNames);
constexpr ChoiceDesc kBoundDesc{"WindowFrameBound", std::span<const std::string_view>(kBoundNames),
                                &kBoundIndex};

Next bound_payload(uint32_t index, const WireValue* payload, void* out) {
  WindowFrameBound& b = *static_cast<WindowFrameBound*>(out);
  b.kind = static_cast<WindowFrameBound::Kind>(index);
  const bool has_offset =
      b.kind == WindowFrameBound::Kind::Preceding || b.kind == WindowFrameBound::Kind::Following;
  if (!has_offset) {
    if (payload == nullptr) return nullptr;
    if (!payload->is_nil()) {
      return unexpected(invalid_type(*payload, std::string("unit variant WindowFrameBound::") +
                                                   std::string(kBoundNames[index])));
    }
    return payload->data() + 1;
  }
  if (payload == nullptr) return unexpected(missing_field("value"));
  return decode_value(*payload, b.offset);
}

}  // namespace

Next decode_value(const WireValue& v, WindowFrameBound& out) {
  return decode_adjacent(v, kBoundDesc, &bound_payload, &out);
}

void write_debug(DebugWriter& w, const WindowFrameBound& v) {
  const std::string_view name = kBoundNames[static_cast<size_t>(v.kind)];
  if (v.kind != WindowFrameBound::Kind::Preceding && v.kind != WindowFrameBound::Kind::Following) {
    return w.name(name);
  }
  w.one_value(name, [&] { w.unsigned_int(v.offset); });
}

void write_value(TreeWriter& w, const WindowFrameBound& v) {
  const std::string_view name = kBoundNames[static_cast<size_t>(v.kind)];
  const bool has_offset =
      v.kind == WindowFrameBound::Kind::Preceding || v.kind == WindowFrameBound::Kind::Following;
  switch (w.mode()) {
    case TreeWriter::Mode::Debug:
      return write_debug(w.debug(), v);
    case TreeWriter::Mode::Text:
      w.raw(name);
      if (has_offset) w.raw("(" + std::to_string(v.offset) + ")");
      return;
    case TreeWriter::Mode::Map:
      w.map_header(has_offset ? 2 : 1);
      w.str("variant");
      w.str(name);
      if (has_offset) {
        w.str("value");
        w.uint(v.offset);
      }
      return;
    case TreeWriter::Mode::Array:
      w.array_header(2);
      w.str(name);
      if (has_offset) {
        w.uint(v.offset);
      } else {
        w.nil();
      }
      return;
  }
}

}  // namespace morvel::sql::ast
