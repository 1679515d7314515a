// Decoders of query bodies (SELECT, VALUES), set operations, select items, GROUP BY items,
// named windows, WITH clauses and FROM items.
#include "sql/ast/decoders.h"

namespace morvel::sql::ast {

using P = Presence;

// SELECT bodies, select items and FROM items are read in the parser's own shape under reader
// bounds, where the padding after the reply makes a few dozen bytes readable at any value: the
// head of a choice is compared as words, runs of entries holding defaults (no DISTINCT ON, no
// windows, no LIMIT) as well, and the fields are taken in declaration order, doing what
// decode_tagged and the generated reader would (one depth guard for a choice and its record, the
// alternative built in place, a failure inside given way to a second tag). At the first byte that
// differs the general readers take over, from the start of a choice or from the entry reached, so
// every result and message is theirs.
namespace {

// Whether the N bytes at `p` are `image`: overlapping word compares.
template <size_t N>
[[gnu::always_inline]] inline bool has_image(const uint8_t* p, const uint8_t (&image)[N]) {
  static_assert(N <= 48);
  if constexpr (N < 8) {
    uint64_t word = 0;
    for (size_t i = 0; i < N; ++i) word |= uint64_t{image[i]} << (8 * i);
    return (load_le<uint64_t>(p) & ((uint64_t{1} << (8 * N)) - 1)) == word;
  }
  uint64_t diff = 0;
  for (size_t i = 0; i + 8 < N; i += 8) {
    diff |= load_le<uint64_t>(p + i) ^ load_le<uint64_t>(image + i);
  }
  diff |= load_le<uint64_t>(p + N - 8) ^ load_le<uint64_t>(image + N - 8);
  return diff == 0;
}

// The fixstr key of field I of F: marker and name.
template <class F, size_t I>
struct FieldKey {
  static constexpr std::string_view name = F::kFields[I].name;
  static constexpr size_t size = name.size() + 1;
  static_assert(size <= 32);
  static constexpr auto bytes = [] {
    std::array<uint8_t, 32> b{};
    b[0] = static_cast<uint8_t>(0xa0 | name.size());
    for (size_t i = 0; i < name.size(); ++i) b[i + 1] = static_cast<uint8_t>(name[i]);
    return b;
  }();
  // The little-endian word of bytes [at, at + 8), the part past the key masked out.
  static constexpr uint64_t word(size_t at) {
    uint64_t w = 0;
    for (size_t i = 0; i < 8 && at + i < size; ++i) w |= uint64_t{bytes[at + i]} << (8 * i);
    return w;
  }
  static constexpr uint64_t mask = size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * size)) - 1;
  static constexpr uint64_t first = word(0);
  static constexpr uint64_t middle = word(8);
  static constexpr uint64_t third = word(16);
  static constexpr uint64_t last = word(size < 8 ? 0 : size - 8);
};

// Whether field I's key is at `p`: a word or up to four, as the padding lets a word be read
// anywhere.
template <class F, size_t I>
[[gnu::always_inline]] inline bool key_at(const uint8_t* p) {
  using K = FieldKey<F, I>;
  if constexpr (K::size <= 8) {
    return (load_le<uint64_t>(p) & K::mask) == K::first;
  } else {
    uint64_t diff =
        (load_le<uint64_t>(p) ^ K::first) | (load_le<uint64_t>(p + K::size - 8) ^ K::last);
    if constexpr (K::size > 16) diff |= load_le<uint64_t>(p + 8) ^ K::middle;
    if constexpr (K::size > 24) diff |= load_le<uint64_t>(p + 16) ^ K::third;
    return diff == 0;
  }
}

// The general reader of F's map form from `at` on, its outcome put in `r`.
template <class F>
[[gnu::noinline]] void read_on(const WireValue& rest, void* out, MapProgress at, Next& r) {
  r = decode_record_map_from(rest, out, F::kDesc, at);
}

// Keeps a failure in the caller's result.
[[gnu::noinline, gnu::cold]] void keep_failure(Next& r, Next&& failed) { r = std::move(failed); }

// The value of field I of descriptor F at `q` as the generated reader reads it: its end, or
// null with the failure in `r`.
template <class F, size_t I>
[[gnu::always_inline]] inline const uint8_t* field_value(const uint8_t* q, void* out, Next& r) {
  constexpr FieldDesc f = F::kFields[I];
  if ((nil_gives_none(f.presence) && *q == 0xc0) || (f.list && *q == 0x90)) return q + 1;
  if constexpr (f.has_fast) {
    if (const uint8_t* end = f.fast(q, out)) return end;
  }
  Next d = decode_field_at<F::kFields[I]>(q, out);
  if (!d) [[unlikely]] {
    keep_failure(r, std::move(d));
    return nullptr;
  }
  return *d;
}

// Alternative I of choice T whose head, up to its first field's key, the caller matched at `p`
// (a map of `entries` entries whose tag comes first, the first field's value at `p + head`):
// `fields(rest, at, alt, r)` reads the fields from that value on and leaves the outcome in `r`,
// the one result object of every way out.
template <size_t I, class T, class Fields>
[[gnu::always_inline]] inline Next tagged_in_place(const uint8_t* p, uint32_t entries, size_t head,
                                                   T& out, Fields fields) {
  // The choice is fresh (decoders fill default values): an alternative already there is one.
  auto* fresh = std::get_if<I>(&out.value);
  auto& alt = fresh != nullptr ? *fresh : out.value.template emplace<I>();
  const detail::MapRestAt rest{p + 1, entries};
  Next r = nullptr;
  const DepthGuardOf<2> depth;  // the choice and its record
  if (!depth.ok()) [[unlikely]] {
    r = unexpected(depth_fault());
    return r;
  }
  fields(rest, MapProgress{p + head, 2, 1, 1}, alt, r);
  if (!r) [[unlikely]]
    r = unexpected(tagged_content_error(WireValue(rest), std::move(r).error()));
  return r;
}

// Whether field I's key is the next entry's (nothing is taken).
template <class F, size_t I, class V>
[[gnu::always_inline]] inline bool key_is_next(const V& rest, const MapProgress& at) {
  return at.entry != rest.raw_count() && key_at<F, I>(at.p);
}

// Field I of F whose key is next at `at`: the value read and `at` moved on; false when the value
// failed.
template <class F, size_t I>
[[gnu::always_inline]] inline bool take_value(void* out, MapProgress& at, Next& r) {
  const uint8_t* end = field_value<F, I>(at.p + FieldKey<F, I>::size, out, r);
  if (end == nullptr) [[unlikely]]
    return false;
  at = MapProgress{end, at.entry + 1, at.seen | 1u << I, I + 1};
  return true;
}

// Field I of F when its key is next at `at`: the key is taken, the value read and `at` moved
// on. Otherwise false, with the general reader's outcome from `at` in `r`; false also when the
// value failed.
template <class F, size_t I, class V>
[[gnu::always_inline]] inline bool take_field(const V& rest, void* out, MapProgress& at, Next& r) {
  if (!key_is_next<F, I>(rest, at)) [[unlikely]] {
    read_on<F>(rest, out, at, r);
    return false;
  }
  return take_value<F, I>(out, at, r);
}

// Field I of F, a span, read in place (the parser's image without a call).
template <class F, size_t I, class V>
[[gnu::always_inline]] inline bool take_span_field(const V& rest, void* out, MapProgress& at,
                                                   Span& span, Next& r) {
  static_assert(FieldKey<F, I>::name == "span");
  if (!key_is_next<F, I>(rest, at)) [[unlikely]] {
    read_on<F>(rest, out, at, r);
    return false;
  }
  const uint8_t* end = detail::take_small_span(at.p + 5, span);
  if (end == nullptr) [[unlikely]] {
    Next d = decode_span_value(WireValue::at(at.p + 5), span);
    if (!d) {
      keep_failure(r, std::move(d));
      return false;
    }
    end = *d;
  }
  at = MapProgress{end, at.entry + 1, at.seen | 1u << I, I + 1};
  return true;
}

// Done when the field read last was the map's last entry and every field that must be there
// was.
template <class F, class V>
[[gnu::always_inline]] inline void record_end(const V& rest, void* out, const MapProgress& at,
                                              Next& r) {
  constexpr size_t n = std::size(F::kFields);
  constexpr uint32_t may_be_absent = [] {
    uint32_t mask = 0;
    for (size_t i = 0; i < n; ++i) {
      if (F::kFields[i].presence != Presence::Required) mask |= 1u << i;
    }
    return mask;
  }();
  if (at.entry == rest.raw_count() && (at.seen | may_be_absent) == (1u << n) - 1) [[likely]] {
    *r = at.p;
    return;
  }
  read_on<F>(rest, out, at, r);
}

// `count` entries from field I on, each holding its field's default, when `image` is next.
template <size_t I, uint32_t count, size_t N>
[[gnu::always_inline]] inline bool take_defaults(const WireValue& rest, MapProgress& at,
                                                 const uint8_t (&image)[N]) {
  if (at.entry + count > rest.raw_count() || !has_image(at.p, image)) return false;
  constexpr uint32_t fields = ((1u << count) - 1) << I;
  at = MapProgress{at.p + N, at.entry + count, at.seen | fields, I + count};
  return true;
}

// The head of alternative R of a choice as the parser writes it, up to its first field's key:
// the map's marker (R's fields and the tag, less `left_out` fields written only when set), the
// tag with the alternative's name, then the first field's key.
template <size_t N>
struct VariantHead {
  uint8_t bytes[N];
};
template <class R, size_t N>
constexpr auto variant_head(const char (&name)[N], size_t left_out = 0) {
  using D = RecordFields<R>;
  constexpr std::string_view first = D::kFields[0].name;
  constexpr std::string_view tag = "variant";
  static_assert(std::size(D::kFields) < 15 && N - 1 < 32 && first.size() < 32);
  VariantHead<1 + 1 + tag.size() + N + 1 + first.size()> head{};
  size_t k = 0;
  auto put = [&](std::string_view text) {
    head.bytes[k++] = static_cast<uint8_t>(0xa0 | text.size());
    for (char c : text) head.bytes[k++] = static_cast<uint8_t>(c);
  };
  head.bytes[k++] = static_cast<uint8_t>(0x80 | (std::size(D::kFields) + 1 - left_out));
  put(tag);
  put({name, N - 1});
  put(first);
  return head;
}

// Fields I on of record R in declaration order; false when the reading ended (outcome in `r`).
// A span is read in place; a field the parser writes only when set is taken when its key is next.
template <class R, size_t I = 1, class V>
[[gnu::always_inline]] inline bool later_fields(const V& rest, MapProgress& at, R& rec, Next& r) {
  using D = RecordFields<R>;
  if constexpr (I == std::size(D::kFields)) {
    return true;
  } else {
    constexpr FieldDesc f = D::kFields[I];
    bool taken;
    if constexpr (f.name == "span") {
      taken = take_span_field<D, I>(rest, &rec, at, rec.span, r);
    } else if constexpr (f.presence == Presence::Defaulted ||
                         f.presence == Presence::DefaultedNone) {
      taken = !key_is_next<D, I>(rest, at) || take_value<D, I>(&rec, at, r);
    } else {
      taken = take_field<D, I>(rest, &rec, at, r);
    }
    return taken && later_fields<R, I + 1, V>(rest, at, rec, r);
  }
}

// Record R from its first field's value at `at` on, as tagged_in_place's `fields`.
template <class R>
void variant_fields(const detail::MapRestAt& rest, MapProgress at, R& rec, Next& r) {
  using D = RecordFields<R>;
  at.p = field_value<D, 0>(at.p, &rec, r);
  if (at.p == nullptr) [[unlikely]]
    return;
  if (later_fields<R>(rest, at, rec, r)) record_end<D>(rest, &rec, at, r);
}

// Alternative I of choice T when its head (variant_head) is at `p`, else null (nothing read).
template <size_t I, class T, size_t N>
[[gnu::always_inline]] inline bool variant_in_place(const uint8_t* p, const VariantHead<N>& head,
                                                    T& out, Next& r) {
  if (!has_image(p, head.bytes)) return false;
  using R = std::variant_alternative_t<I, typename T::Value>;
  r = tagged_in_place<I>(p, head.bytes[0] & 0x0fu, N, out, &variant_fields<R>);
  return true;
}

}  // namespace

MORVEL_TAGGED(QueryBody, "QueryBody", "Select", "Values")

template <>
struct RecordFields<Select> {
  static constexpr FieldDesc kFields[] = {
      field<&Select::with>("with", P::DefaultedNone),
      field<&Select::distinct>("distinct"),
      field<&Select::distinct_on>("distinct_on", P::Defaulted),
      field<&Select::projection>("projection"),
      field<&Select::from>("from"),
      field<&Select::selection>("selection", P::Optional),
      field<&Select::group_by>("group_by", P::Optional),
      field<&Select::having>("having", P::Optional),
      field<&Select::windows>("windows", P::Defaulted),
      field<&Select::qualify>("qualify", P::DefaultedNone),
      field<&Select::set_operations>("set_operations", P::Defaulted),
      field<&Select::order_by>("order_by"),
      field<&Select::limit>("limit", P::Optional),
      field<&Select::offset>("offset", P::Optional),
      field<&Select::limit_with_ties>("limit_with_ties", P::Defaulted),
      field<&Select::span>("span", P::Defaulted)};
  static constexpr RecordDesc kDesc{"struct Select", std::span<const FieldDesc>(kFields)};
};
const RecordDesc& record_desc(DescTag, const Select*) { return RecordFields<Select>::kDesc; }
void write_value(TreeWriter& w, const Select& v) {
  write_record(w, &v, record_desc(DescTag{}, &v));
}

namespace {

// a8 "distinct" c2 ab "distinct_on" 90: neither DISTINCT nor DISTINCT ON.
constexpr uint8_t kNotDistinct[] = {0xa8, 'd', 'i', 's', 't', 'i', 'n', 'c', 't', 0xc2, 0xab, 'd',
                                    'i',  's', 't', 'i', 'n', 'c', 't', '_', 'o', 'n',  0x90};
// a7 "windows" 90 a7 "qualify" c0 ae "set_operations" 90: no WINDOW, QUALIFY or set operation.
constexpr uint8_t kNoWindowQualifySetOps[] = {
    0xa7, 'w',  'i', 'n', 'd', 'o', 'w', 's', 0x90, 0xa7, 'q', 'u', 'a', 'l', 'i', 'f', 'y',
    0xc0, 0xae, 's', 'e', 't', '_', 'o', 'p', 'e',  'r',  'a', 't', 'i', 'o', 'n', 's', 0x90};
// a5 "limit" c0 a6 "offset" c0 af "limit_with_ties" c2: no LIMIT or OFFSET.
constexpr uint8_t kNoLimit[] = {0xa5, 'l', 'i', 'm',  'i',  't', 0xc0, 0xa6, 'o', 'f', 'f',
                                's',  'e', 't', 0xc0, 0xaf, 'l', 'i',  'm',  'i', 't', '_',
                                'w',  'i', 't', 'h',  '_',  't', 'i',  'e',  's', 0xc2};

// 84 a4 "expr": a sort key as the parser writes it, its key "expr" included.
constexpr uint8_t kSortKeyHead[] = {0x84, 0xa4, 'e', 'x', 'p', 'r'};
constexpr uint8_t kAscKey[] = {0xa3, 'a', 's', 'c'};
constexpr uint8_t kNullsFirstKey[] = {0xab, 'n', 'u', 'l', 'l', 's', '_', 'f', 'i', 'r', 's', 't'};
constexpr uint8_t kSpanKey[] = {0xa4, 's', 'p', 'a', 'n'};

// An optional boolean written as nil, false or true.
[[gnu::always_inline]] inline bool take_flag(const uint8_t*& p, std::optional<bool>& out) {
  if (*p == 0xc0) {
    ++p;
    return true;
  }
  if ((*p | 1) != 0xc3) return false;
  out = *p++ == 0xc3;
  return true;
}

// One sort key from `p` (where kSortKeyHead stands) as OrderByExpr's decoder reads it: its end,
// or null with the failure in `r`.
const uint8_t* sort_key(const uint8_t* p, OrderByExpr& out, Next& r) {
  const DepthGuard depth;
  if (!depth.ok()) [[unlikely]] {
    keep_failure(r, unexpected(depth_fault()));
    return nullptr;
  }
  Next e = decode_value_at(p + sizeof kSortKeyHead, out.expr);
  if (!e) [[unlikely]] {
    keep_failure(r, std::move(e));
    return nullptr;
  }
  const uint8_t* q = *e;
  MapProgress at{q, 1, 1, 1};
  if (has_image(q, kAscKey) && (q += sizeof kAscKey, take_flag(q, out.asc))) {
    at = MapProgress{q, 2, 3, 2};
    if (has_image(q, kNullsFirstKey) &&
        (q += sizeof kNullsFirstKey, take_flag(q, out.nulls_first))) {
      at = MapProgress{q, 3, 7, 3};
      if (has_image(q, kSpanKey)) {
        if (const uint8_t* end = detail::take_small_span(q + sizeof kSpanKey, out.span)) return end;
      }
    }
  }
  // Any other shape from the entry reached on.
  Next rest = decode_record_map_from(WireValue::at(p), &out, record_desc(DescTag{}, &out), at);
  if (!rest) [[unlikely]] {
    keep_failure(r, std::move(rest));
    return nullptr;
  }
  return *rest;
}

// The list of field I of Select (a vector or an optional one) when its key is next: a
// fixarray's elements read one after another by `element(at, element, r)` (their end, or null with
// the failure in `r`), as the general list reader would; any other value by the general readers.
template <size_t I, class List, class Element>
[[gnu::always_inline]] inline bool take_list(const WireValue& v, MapProgress& at, List& field,
                                             Select& out, Next& r, Element element) {
  using D = RecordFields<Select>;
  const uint8_t* q = at.p + FieldKey<D, I>::size;
  if (!key_is_next<D, I>(v, at) || (*q & 0xf0) != 0x90 || *q == 0x90) {
    return take_field<D, I>(v, &out, at, r);
  }
  const uint32_t n = *q & 0x0fu;
  const DepthGuard depth;  // the list
  if (!depth.ok()) [[unlikely]] {
    r = unexpected(depth_fault());
    return false;
  }
  // GROUP BY's list is optional: a list given makes it present.
  auto& list = [&]() -> auto& {
    if constexpr (IsVector<List>::value) {
      return field;
    } else {
      return field.emplace();
    }
  }
  ();
  list.reserve(n);
  ++q;
  for (uint32_t i = 0; i < n; ++i) {
    q = element(q, list.emplace_back(), r);
    if (q == nullptr) [[unlikely]]
      return false;
  }
  at = MapProgress{q, at.entry + 1, at.seen | 1u << I, I + 1};
  return true;
}

// An element by its decoder.
template <class T>
const uint8_t* list_element(const uint8_t* p, T& out, Next& r) {
  Next e = decode_value_from(p, out);
  if (!e) [[unlikely]] {
    keep_failure(r, std::move(e));
    return nullptr;
  }
  return *e;
}

// Select items and FROM items at `p`, under reader bounds (defined with their readers below).
Next select_item_at(const uint8_t* p, SelectItem& out);
Next from_item_at(const uint8_t* p, FromItem& out);

// An element by a reader of its own under reader bounds.
template <class T, Next (*Read)(const uint8_t*, T&)>
const uint8_t* bounded_element(const uint8_t* p, T& out, Next& r) {
  Next e = Read(p, out);
  if (!e) [[unlikely]] {
    keep_failure(r, std::move(e));
    return nullptr;
  }
  return *e;
}

// A sort key in the parser's shape by sort_key, any other by its decoder.
const uint8_t* order_by_element(const uint8_t* p, OrderByExpr& out, Next& r) {
  if (has_image(p, kSortKeyHead)) return sort_key(p, out, r);
  return list_element(p, out, r);
}

// The fields of a SELECT body in declaration order from `at` on, the outcome left in `r`.
void select_fields(const WireValue& v, MapProgress at, Select& out, Next& r) {
  using D = RecordFields<Select>;
  // WITH and the span are written only when there is one.
  if (key_is_next<D, 0>(v, at) && !take_field<D, 0>(v, &out, at, r)) return;
  if (!take_defaults<1, 2>(v, at, kNotDistinct) &&
      !(take_field<D, 1>(v, &out, at, r) && take_field<D, 2>(v, &out, at, r))) {
    return;
  }
  if (!(take_list<3>(v, at, out.projection, out, r,
                     &bounded_element<SelectItem, &select_item_at>) &&
        take_list<4>(v, at, out.from, out, r, &bounded_element<FromItem, &from_item_at>) &&
        take_field<D, 5>(v, &out, at, r) &&
        take_list<6>(v, at, out.group_by, out, r, &list_element<GroupByItem>) &&
        take_field<D, 7>(v, &out, at, r))) {
    return;
  }
  if (!take_defaults<8, 3>(v, at, kNoWindowQualifySetOps) &&
      !(take_field<D, 8>(v, &out, at, r) && take_field<D, 9>(v, &out, at, r) &&
        take_field<D, 10>(v, &out, at, r))) {
    return;
  }
  if (!take_list<11>(v, at, out.order_by, out, r, &order_by_element)) return;
  if (!take_defaults<12, 3>(v, at, kNoLimit) &&
      !(take_field<D, 12>(v, &out, at, r) && take_field<D, 13>(v, &out, at, r) &&
        take_field<D, 14>(v, &out, at, r))) {
    return;
  }
  if (key_is_next<D, 15>(v, at) && !take_span_field<D, 15>(v, &out, at, out.span, r)) return;
  record_end<D>(v, &out, at, r);
}

}  // namespace

// The parser writes a body as the rest of its tagged map, the tag first; a plain map stands for
// an INSERT's SELECT.
Next decode_value(const WireValue& v, Select& out) {
  using D = RecordFields<Select>;
  const bool rest = v.form() == WireValue::Form::MapRest;
  if (reader_bounds.end == nullptr || v.kind() != WireKind::Map || (rest && v.tag_entry() != 0)) {
    return decode_fields<D>(v, &out);
  }
  Next r = nullptr;
  const DepthGuard depth;
  if (!depth.ok()) [[unlikely]] {
    r = unexpected(depth_fault());
    return r;
  }
  const uint8_t* p = v.first();
  if (rest) p = skip_value(skip_value(p));  // the tag's key and name
  select_fields(v, MapProgress{p, rest ? 1u : 0u, 0, 0}, out, r);
  return r;
}

MORVEL_RECORD(Values, "struct Values", field<&Values::with>("with", P::DefaultedNone),
              field<&Values::rows>("rows"),
              field<&Values::set_operations>("set_operations", P::Defaulted),
              field<&Values::order_by>("order_by", P::Defaulted),
              field<&Values::limit>("limit", P::DefaultedNone),
              field<&Values::offset>("offset", P::DefaultedNone),
              field<&Values::limit_with_ties>("limit_with_ties", P::Defaulted),
              field<&Values::span>("span", P::Defaulted))

MORVEL_RECORD(SetOperation, "struct SetOperation", field<&SetOperation::op>("operator"),
              field<&SetOperation::all>("all"), field<&SetOperation::right>("right"),
              field<&SetOperation::span>("span", P::Defaulted))

using SI = SelectItem;
MORVEL_RECORD(SI::Wildcard, "struct variant SelectItem::Wildcard",
              field<&SI::Wildcard::span>("span"))
MORVEL_RECORD(SI::QualifiedWildcard, "struct variant SelectItem::QualifiedWildcard",
              field<&SI::QualifiedWildcard::table>("table"),
              field<&SI::QualifiedWildcard::span>("span"))
MORVEL_RECORD(SI::Expr, "struct variant SelectItem::Expr", field<&SI::Expr::expr>("expr"),
              field<&SI::Expr::alias>("alias", P::Optional), field<&SI::Expr::span>("span"))

MORVEL_TAGGED_DESC(SelectItem, "SelectItem", "Wildcard", "QualifiedWildcard", "Expr")

namespace {

constexpr auto kExprItemHead = variant_head<SI::Expr>("Expr");

// The item at `p` under reader bounds.
Next select_item_at(const uint8_t* p, SelectItem& out) {
  Next r = nullptr;
  if (variant_in_place<2>(p, kExprItemHead, out, r)) return r;
  return decode_tagged(WireValue::at(p), out, choice_desc(DescTag{}, &out));
}

}  // namespace

Next decode_value(const WireValue& v, SelectItem& out) {
  if (v.form() == WireValue::Form::Plain && reader_bounds.end != nullptr) {
    return select_item_at(v.data(), out);
  }
  return decode_tagged(v, out, choice_desc(DescTag{}, &out));
}

using G = GroupByItem;
MORVEL_RECORD(G::Expr, "struct variant GroupByItem::Expr", field<&G::Expr::expr>("expr"))

MORVEL_TAGGED_DESC(GroupByItem, "GroupByItem", "Expr", "Rollup", "Cube", "GroupingSets")

namespace {
constexpr auto kGroupExprHead = variant_head<G::Expr>("Expr");
}  // namespace

Next decode_value(const WireValue& v, GroupByItem& out) {
  Next r = nullptr;
  if (v.form() == WireValue::Form::Plain && reader_bounds.end != nullptr &&
      variant_in_place<0>(v.data(), kGroupExprHead, out, r)) {
    return r;
  }
  return decode_tagged(v, out, choice_desc(DescTag{}, &out));
}

MORVEL_GENERAL_RECORD(G::Rollup, "struct variant GroupByItem::Rollup",
                      field<&G::Rollup::exprs>("exprs"))
MORVEL_GENERAL_RECORD(G::Cube, "struct variant GroupByItem::Cube", field<&G::Cube::exprs>("exprs"))
MORVEL_GENERAL_RECORD(G::GroupingSets, "struct variant GroupByItem::GroupingSets",
                      field<&G::GroupingSets::sets>("sets"))

MORVEL_GENERAL_RECORD(NamedWindow, "struct NamedWindow", field<&NamedWindow::name>("name"),
                      field<&NamedWindow::spec>("spec"),
                      field<&NamedWindow::span>("span", P::Defaulted))

MORVEL_RECORD(WithClause, "struct WithClause", field<&WithClause::recursive>("recursive"),
              field<&WithClause::ctes>("ctes"), field<&WithClause::span>("span"))
MORVEL_RECORD(CommonTableExpr, "struct CommonTableExpr", field<&CommonTableExpr::name>("name"),
              field<&CommonTableExpr::columns>("columns", P::Defaulted),
              field<&CommonTableExpr::query>("query"), field<&CommonTableExpr::span>("span"))

using F = FromItem;
MORVEL_RECORD(F::Table, "struct variant FromItem::Table", field<&F::Table::name>("name"),
              field<&F::Table::alias>("alias", P::Optional),
              field<&F::Table::columns>("columns", P::Defaulted), field<&F::Table::span>("span"))
MORVEL_RECORD(F::Join, "struct variant FromItem::Join", field<&F::Join::left>("left"),
              field<&F::Join::right>("right"), field<&F::Join::join_type>("join_type"),
              field<&F::Join::condition>("condition", P::Optional),
              field<&F::Join::using_columns>("using", P::Optional),
              field<&F::Join::natural>("natural", P::Defaulted), field<&F::Join::span>("span"))
MORVEL_RECORD(F::Derived, "struct variant FromItem::Derived",
              field<&F::Derived::subquery>("subquery"),
              field<&F::Derived::alias>("alias", P::Optional),
              field<&F::Derived::columns>("columns", P::Defaulted),
              field<&F::Derived::lateral>("lateral", P::Defaulted),
              field<&F::Derived::span>("span"))
MORVEL_GENERAL_RECORD(F::Function, "struct variant FromItem::Function",
                      field<&F::Function::name>("name"), field<&F::Function::args>("args"),
                      field<&F::Function::alias>("alias", P::Optional),
                      field<&F::Function::columns>("columns", P::Defaulted),
                      field<&F::Function::lateral>("lateral", P::Defaulted),
                      field<&F::Function::with_ordinality>("with_ordinality", P::Defaulted),
                      field<&F::Function::span>("span"))

MORVEL_TAGGED_DESC(FromItem, "FromItem", "Table", "Join", "Derived", "Function")

namespace {

constexpr auto kTableHead = variant_head<F::Table>("Table");
// NATURAL is written only where it was.
constexpr auto kJoinHead = variant_head<F::Join>("Join", 1);

// The item at `p` under reader bounds.
Next from_item_at(const uint8_t* p, FromItem& out) {
  Next r = nullptr;
  if (variant_in_place<0>(p, kTableHead, out, r) || variant_in_place<1>(p, kJoinHead, out, r)) {
    return r;
  }
  return decode_tagged(WireValue::at(p), out, choice_desc(DescTag{}, &out));
}

}  // namespace

Next decode_value(const WireValue& v, FromItem& out) {
  if (v.form() == WireValue::Form::Plain && reader_bounds.end != nullptr) {
    return from_item_at(v.data(), out);
  }
  return decode_tagged(v, out, choice_desc(DescTag{}, &out));
}

}  // namespace morvel::sql::ast
