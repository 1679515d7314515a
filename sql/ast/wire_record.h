// The one decoding framework of the syntax tree: declarative descriptors of records (field
// names in declaration order, each required, optional or defaulted) and of choices (variant
// names in order, tag form), and the generic readers that produce both the map and the array
// form and every message from them. Every decoder under sql/ast is a descriptor plus, where a
// Part says so, a few lines of its own. Included only by the decoder sources.
//
// Every decoder has the shape `Next decode_value(const WireValue&, T&)`: it reads one value and
// gives the position just past it (for the rest of a tagged map, just past the whole map), so
// a reply is walked once.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/endian.h"
#include "sql/ast/box.h"
#include "sql/ast/tree_writer.h"
#include "sql/ast/wire_value.h"

namespace morvel::sql::ast {

// A decoder's outcome: the position just past what it read, or a failure. The failure's message
// waits in a slot of the thread until it is taken with error(), so that the outcome itself is
// two words, returned in registers and tested without a load (decoders return one per value).
// Only the latest failure is held: a failed outcome is passed up or dropped before the next
// decoder runs, and its message taken at most once.
void hold_decode_error(AstDecodeError&& e);
AstDecodeError take_decode_error();
const AstDecodeError& held_decode_error();

class [[nodiscard]] Next {
 public:
  Next(const uint8_t* p) noexcept : p_(p), ok_(true) {}
  Next(std::nullptr_t) noexcept : p_(nullptr), ok_(true) {}
  [[gnu::cold]] Next(std::unexpected<AstDecodeError>&& e) : p_(nullptr), ok_(false) {
    hold_decode_error(std::move(e).error());
  }

  explicit operator bool() const noexcept { return ok_; }
  bool has_value() const noexcept { return ok_; }
  const uint8_t*& operator*() noexcept { return p_; }
  const uint8_t* operator*() const noexcept { return p_; }
  AstDecodeError error() && { return take_decode_error(); }
  const AstDecodeError& error() const& { return held_decode_error(); }

 private:
  const uint8_t* p_;
  bool ok_;
};
static_assert(std::is_trivially_copyable_v<Next> && sizeof(Next) == 16);

// How a field may be left out.
enum class Presence : uint8_t {
  Required,       // must appear in both forms
  Optional,       // map: absent or nil gives none; array: the element must be there (nil: none)
  Defaulted,      // absent key or a short array gives the member's default; nil is decoded
  DefaultedNone,  // as Defaulted, and nil also gives none
};

class TreeWriter;

struct FieldDesc {
  std::string_view name;  // wire name
  Presence presence;
  Next (*decode)(const WireValue&, void* record);
  // Writes the member of `record` (of a default record when null) in the writer's form.
  void (*write)(const void* record, TreeWriter& w);
  // A list member, whose empty array leaves the member as it is (empty).
  bool list = false;
  // The member's commonest encodings read straight from the bytes (when `has_fast`): it gives
  // null, having changed nothing, for any other value, which `decode` then reads.
  bool has_fast = false;
  const uint8_t* (*fast)(const uint8_t* p, void* record) = nullptr;
  // When `has_decode_at`, the member read from the plain value at `p` as `decode` reads
  // WireValue::at(p), without building the WireValue (expressions, the most numerous children).
  bool has_decode_at = false;
  Next (*decode_at)(const uint8_t* p, void* record) = nullptr;
};

enum class KeyRule : uint8_t {
  SkipUnknown,    // keys naming no field are skipped with their values
  RejectUnknown,  // they fail (unknown-field message; positions: "field index 0 <= i < N")
};

struct RecordDesc {
  std::string_view expecting;  // "struct Select", "struct variant ExprKind::Case"
  std::span<const FieldDesc> fields;
  KeyRule keys = KeyRule::SkipUnknown;
};

// Reads a record, map or array form, into `out` (whose members hold their defaults).
Next decode_record(const WireValue& v, void* out, const RecordDesc& d);
// Where a reader of a record's map form stands: entry `entry` at `p`, the fields of `seen` read,
// `hint` the field after the last one read (the one most likely next).
struct MapProgress {
  const uint8_t* p;
  uint32_t entry;
  uint32_t seen;
  uint32_t hint;
};
// The map form from `at` on, by the general rules.
Next decode_record_map_from(const WireValue& v, void* out, const RecordDesc& d, MapProgress at);

constexpr bool nil_gives_none(Presence p) {
  return p == Presence::Optional || p == Presence::DefaultedNone;
}

// The descriptor of a record type, for the generated reader (MORVEL_RECORD_DESC specialises it).
template <class T>
struct RecordFields;

// An expression from the plain value at `p`: decode_value of WireValue::at(p), its outcome and
// message included (defined with the expression decoders).
Next decode_value_at(const uint8_t* p, Expr& out);
Next decode_value_at(const uint8_t* p, Box<Expr>& out);
template <class T>
constexpr bool has_value_at_reader = std::is_same_v<T, Expr> || std::is_same_v<T, Box<Expr>>;
// `out` from the plain value at `p`, as decode_value of WireValue::at(p) reads it.
template <class T>
[[gnu::always_inline]] inline Next decode_value_from(const uint8_t* p, T& out) {
  if constexpr (has_value_at_reader<T>) {
    return decode_value_at(p, out);
  } else {
    return decode_value(WireValue::at(p), out);
  }
}

// Field f's member from the plain value at `p`.
template <const FieldDesc& f>
[[gnu::always_inline]] inline Next decode_field_at(const uint8_t* p, void* out) {
  if constexpr (f.has_decode_at) {
    return f.decode_at(p, out);
  } else {
    return f.decode(WireValue::at(p), out);
  }
}

namespace detail {

// Field I of the map form in declaration order, its decoder called directly. A field that may be
// left out and whose key is not next is taken as absent. False when the reading ends here: the
// field failed (`r` holds the error), or on any other key the general reader went on from that
// entry in the same state (`r` holds its outcome), so every outcome is its own.
template <class F, size_t I, class V>
[[gnu::always_inline]] inline bool field_in_order(const V& v, void* out, MapProgress& at,
                                                  uint32_t entries, Next& r) {
  constexpr FieldDesc f = F::kFields[I];
  // The name is read only once the marker shows a fixstr of its length.
  constexpr uint8_t marker = static_cast<uint8_t>(0xa0 | f.name.size());
  if (at.entry != entries && *at.p == marker && same_bytes(at.p + 1, f.name)) {
    const uint8_t* value = at.p + 1 + f.name.size();
    if ((nil_gives_none(f.presence) && *value == 0xc0) || (f.list && *value == 0x90)) {
      at.p = value + 1;
    } else {
      const uint8_t* q = nullptr;
      if constexpr (f.has_fast) q = f.fast(value, out);
      if (q != nullptr) {
        at.p = q;
      } else {
        auto d = decode_field_at<F::kFields[I]>(value, out);
        if (!d) [[unlikely]] {
          r = std::move(d);
          return false;
        }
        at.p = *d;
      }
    }
    ++at.entry;
    at.seen |= 1u << I;
    at.hint = I + 1;
    return true;
  }
  if constexpr (f.presence == Presence::Required) {
    r = decode_record_map_from(v, out, F::kDesc, at);
    return false;
  }
  return true;
}

// The rest of a choice whose tag comes first, as WireValue::map_rest(first, entries, 0) makes
// it, built only when asked for.
struct MapRestAt {
  const uint8_t* first;
  uint32_t entries;
  operator WireValue() const { return WireValue::map_rest(first, entries, 0); }
  uint32_t raw_count() const { return entries; }
};

// The outcome is left in `r` (which holds a position on entry), the caller's result object.
// `v` is the map (a WireValue, or a MapRestAt made into one only where the general reader takes
// over).
template <class F, class V, size_t... I>
[[gnu::always_inline]] inline void fields_in_order(Next& r, const V& v, void* out, MapProgress at,
                                                   uint32_t entries, std::index_sequence<I...>) {
  constexpr size_t n = sizeof...(I);
  constexpr uint32_t may_be_absent = [] {
    uint32_t mask = 0;
    for (size_t i = 0; i < n; ++i) {
      if (F::kFields[i].presence != Presence::Required) mask |= 1u << i;
    }
    return mask;
  }();
  if (!(field_in_order<F, I>(v, out, at, entries, r) && ...)) return;
  if (at.entry == entries && (at.seen | may_be_absent) == (1u << n) - 1) [[likely]] {
    *r = at.p;
    return;
  }
  r = decode_record_map_from(v, out, F::kDesc, at);
}

template <class F>
constexpr bool in_order_reader() {
  if (std::size(F::kFields) >= 32) return false;
  for (const FieldDesc& f : F::kFields) {
    if (f.name.empty() || f.name.size() > 31 || f.name == "variant") return false;
  }
  return true;
}

}  // namespace detail

// The record of descriptor F: the map form with its fields in declaration order (what the
// parser writes, also as the rest of a choice whose tag comes first) by the generated reader,
// any other form by decode_record.
template <class F>
Next decode_fields(const WireValue& v, void* out) {
  if constexpr (detail::in_order_reader<F>()) {
    if (v.kind() == WireKind::Map) {
      const bool rest = v.form() == WireValue::Form::MapRest;
      if (!rest || v.tag_entry() == 0) {
        const DepthGuard depth;
        if (!depth.ok()) return unexpected(depth_fault());
        const uint8_t* p = v.first();
        if (rest) p = skip_value(skip_value(p));  // the tag's key and name
        Next r = nullptr;
        detail::fields_in_order<F>(r, v, out, MapProgress{p, rest ? 1u : 0u, 0, 0}, v.raw_count(),
                                   std::make_index_sequence<std::size(F::kFields)>());
        return r;
      }
    }
  }
  return decode_record(v, out, F::kDesc);
}

// A choice: its type name and variant names in declaration order.
// Variant names bucketed by length and first, middle and last byte, so that a name is found with
// one comparison; built at compile time from the names (make_name_index). The weights keep the
// names of every choice of the tree in buckets of their own; a shared bucket is still correct.
struct NameIndex {
  static constexpr uint8_t kNone = 0;      // no name in the bucket
  static constexpr uint8_t kShared = 255;  // more than one: search the names in order
  uint8_t slot[256] = {};                  // otherwise the variant position + 1
  // Under reader bounds a fixstr name is found from its first word, the marker and up to seven
  // bytes (name_word): `word_slot` at the word's top byte times `multiplier` holds the variant
  // position + 1 (no two names of the choice share it), and `words` each name's first word.
  uint64_t multiplier = 0;  // 0: some names are no fixstr or share a first word: use the buckets
  uint8_t word_slot[256] = {};
  uint64_t words[64] = {};
};
[[gnu::always_inline]] constexpr uint32_t name_bucket(std::string_view n) {
  return static_cast<uint32_t>(n.size() + static_cast<uint8_t>(n.front()) * 10u +
                               static_cast<uint8_t>(n.back()) * 15u +
                               static_cast<uint8_t>(n[n.size() / 2])) &
         255;
}
// The fixstr marker of a name of n bytes and its first min(n, 7) bytes, little-endian.
constexpr uint64_t name_word(std::string_view name) {
  uint64_t w = 0xa0u | name.size();
  for (size_t i = 0; i < name.size() && i < 7; ++i)
    w |= uint64_t{static_cast<uint8_t>(name[i])} << (8 * (i + 1));
  return w;
}
template <size_t N>
constexpr NameIndex make_name_index(const std::string_view (&names)[N]) {
  static_assert(N < NameIndex::kShared && N <= std::size(NameIndex{}.words));
  NameIndex x;
  bool fixstr_names = true;
  for (size_t i = 0; i < N; ++i) {
    if (names[i].empty() || names[i].size() > 31) {
      fixstr_names = false;
      continue;
    }
    uint8_t& slot = x.slot[name_bucket(names[i])];
    slot = slot == NameIndex::kNone ? static_cast<uint8_t>(i + 1) : NameIndex::kShared;
    x.words[i] = name_word(names[i]);
    for (size_t j = 0; j < i; ++j) fixstr_names = fixstr_names && x.words[j] != x.words[i];
  }
  // An odd multiplier under which the names' words fall in distinct slots.
  for (uint64_t m = 0x9e3779b97f4a7c15u; fixstr_names; m += 0x632be59bd9b4e01au) {
    uint8_t taken[256] = {};
    bool distinct = true;
    for (size_t i = 0; i < N && distinct; ++i) {
      uint8_t& t = taken[(x.words[i] * (m | 1)) >> 56];
      distinct = t == 0;
      t = static_cast<uint8_t>(i + 1);
    }
    if (!distinct) continue;
    x.multiplier = m | 1;
    for (size_t i = 0; i < 256; ++i) x.word_slot[i] = taken[i];
    break;
  }
  return x;
}

struct ChoiceDesc {
  std::string_view type;
  std::span<const std::string_view> names;
  const NameIndex* index = nullptr;  // none: names are searched in order
};

// The variant a name in a fixstr at `p` names by its bucket, or UINT32_MAX (then the general
// rules decide, messages included).
inline constexpr uint32_t kNoVariant = UINT32_MAX;
[[gnu::always_inline]] inline uint32_t find_fixstr_variant(const uint8_t* p, const ChoiceDesc& d) {
  // Under reader bounds the padding makes eight bytes readable at any value.
  if (reader_bounds.end != nullptr && d.index != nullptr && d.index->multiplier != 0) {
    const uint32_t len = static_cast<uint32_t>(*p) - 0xa0u;
    if (len - 1 > 30) return kNoVariant;  // not a fixstr, or an empty one
    uint64_t w = load_le<uint64_t>(p);
    if (len < 7) w &= ~uint64_t{0} >> (8 * (7 - len));
    const NameIndex& x = *d.index;
    const uint32_t slot = x.word_slot[(w * x.multiplier) >> 56];
    if (slot == 0 || x.words[slot - 1] != w) return kNoVariant;
    // The first word held the length, so the name is longer than 7 here (substr's range check
    // kept it out of line).
    const std::string_view name = d.names[slot - 1];
    if (len > 7 && !same_bytes(p + 8, {name.data() + 7, name.size() - 7})) return kNoVariant;
    return slot - 1;
  }
  const size_t n = *p & 0x1fu;
  if ((*p & 0xe0u) != 0xa0u || n == 0 || d.index == nullptr) return kNoVariant;
  const std::string_view name(reinterpret_cast<const char*>(p + 1), n);
  const uint8_t slot = d.index->slot[name_bucket(name)];
  if (slot == NameIndex::kNone || slot == NameIndex::kShared) return kNoVariant;
  const std::string_view candidate = d.names[slot - 1];
  if (candidate.size() != n || !same_bytes(p + 1, candidate)) return kNoVariant;
  return slot - 1u;
}

// A variant identifier (tag or single map key): a name as str or bin, or a position written as
// positive fixint, uint8 or uint64.
Result<uint32_t, AstDecodeError> identify_variant(const WireValue& v, const ChoiceDesc& d);
// Matches a name against the variants (unknown-variant message on no match).
Result<uint32_t, AstDecodeError> match_variant_name(std::string_view name, const ChoiceDesc& d);
// A choice of plain names: "Name", or {"Name": nil} / {"Name": {}}; returns the position.
Result<uint32_t, AstDecodeError> decode_plain_choice(const WireValue& v, const ChoiceDesc& d);

// An internally tagged choice split into its variant position and the rest of its value.
struct TaggedSplit {
  uint32_t index = 0;
  WireValue rest;
};
Result<TaggedSplit, AstDecodeError> split_tagged(const WireValue& v, const ChoiceDesc& d);
// The content of a variant without data: a map rest is ignored, an array rest must be empty.
Next decode_unit_content(const WireValue& rest);
// A failure inside the content of a tagged map gives way to a second "variant" entry.
AstDecodeError tagged_content_error(const WireValue& rest, AstDecodeError e);
// End of the value whose elements or entries start at first().
const uint8_t* end_of(const WireValue& v);

// Scalars.
Next decode_value(const WireValue& v, bool& out);
Next decode_value(const WireValue& v, std::string& out);
Next decode_value(const WireValue& v, uint8_t& out);
Next decode_value(const WireValue& v, uint32_t& out);
Next decode_value(const WireValue& v, uint64_t& out);
Next decode_value(const WireValue& v, int64_t& out);
// An unsigned integer of any encoding; messages expect `expected` ("u64", "usize").
Next decode_unsigned(const WireValue& v, uint64_t max, std::string_view expected, uint64_t& out);
// A list of doubles: every integer and float encoding, messages expecting "f64".
Next decode_f64_list(const WireValue& v, std::vector<double>& out);

namespace detail {

// The n < 16 bytes at `p` as two overlapping words (or one byte), each read within the n bytes;
// `use(at, word)` gets each.
template <class Use>
[[gnu::always_inline]] inline void short_words(const uint8_t* p, size_t n, Use use) {
  auto two = [&](auto word) {
    std::memcpy(&word, p, sizeof word);
    use(size_t{0}, word);
    std::memcpy(&word, p + n - sizeof word, sizeof word);
    use(n - sizeof word, word);
  };
  if (n >= 8) {
    two(uint64_t{});
  } else if (n >= 4) {
    two(uint32_t{});
  } else if (n >= 2) {
    two(uint16_t{});
  } else if (n == 1) {
    use(size_t{0}, p[0]);
  }
}

// A short ASCII fixstr into an empty string (most names and fresh members), else null.
// Whether `p` holds a fixstr of at most 15 ASCII bytes (a short name).
[[gnu::always_inline]] inline bool is_short_name(const uint8_t* p) {
  const uint8_t m = *p;
  if (m < 0xa0 || m > 0xaf) return false;
  const uint32_t n = m & 0x0fu;
  uint64_t any = 0;
  if (reader_bounds.end != nullptr) {
    // The padding makes 16 bytes readable: two words masked to the name, with no branch on its
    // length, which varies from name to name.
    const uint64_t low = n >= 8 ? ~uint64_t{0} : ~(~uint64_t{0} << (8 * n));
    const uint64_t high = n > 8 ? ~(~uint64_t{0} << (8 * (n - 8))) : 0;
    any = (load_le<uint64_t>(p + 1) & low) | (load_le<uint64_t>(p + 9) & high);
  } else {
    short_words(p + 1, n, [&](size_t, auto word) { any |= word; });
  }
  return (any & 0x8080808080808080u) == 0;
}
// A short name into an empty string, else null. The string is built again over the old one:
// its constructor is inlined where resize_and_overwrite was called out of line, and a text of
// at most 15 bytes stays in the string itself, so nothing can fail.
// The short name at `p`, which is_short_name has accepted, built over the empty `out`; the
// position after it.
[[gnu::always_inline]] inline const uint8_t* build_short_name(const uint8_t* p, std::string& out) {
  const size_t n = *p & 0x0fu;
  std::destroy_at(&out);
  std::construct_at(&out, reinterpret_cast<const char*>(p + 1), n);
  return p + 1 + n;
}
[[gnu::always_inline]] inline const uint8_t* take_short_name(const uint8_t* p, std::string& out) {
  if (!out.empty() || !is_short_name(p)) return nullptr;
  return build_short_name(p, out);
}

}  // namespace detail

// Plain-name choices: specialise PlainChoice<E> with `static constexpr ChoiceDesc desc`.
template <class E>
struct PlainChoice;

template <class E>
concept PlainChoiceEnum = std::is_enum_v<E> && requires {
  PlainChoice<E>::desc;
};

template <PlainChoiceEnum E>
Next decode_value(const WireValue& v, E& out) {
  // The parser writes a plain name as a fixstr; anything else, a miss included, takes the rules.
  if (v.form() == WireValue::Form::Plain) {
    const uint32_t index = find_fixstr_variant(v.data(), PlainChoice<E>::desc);
    if (index != kNoVariant) {
      out = static_cast<E>(index);
      return v.data() + 1 + (*v.data() & 0x1fu);
    }
  }
  auto r = decode_plain_choice(v, PlainChoice<E>::desc);
  if (!r) return unexpected(std::move(r).error());
  out = static_cast<E>(*r);
  return end_of(v);
}

// Storage reserved from a count header never exceeds 1 MiB worth of entries.
template <class T>
size_t capped_reserve(uint32_t declared) {
  constexpr size_t cap = (size_t{1} << 20) / (sizeof(T) ? sizeof(T) : 1);
  return declared < cap ? declared : cap;
}

template <class T>
Next decode_value(const WireValue& v, std::vector<T>& out);
template <class T>
Next decode_value(const WireValue& v, std::optional<T>& out);
template <class T>
Next decode_value(const WireValue& v, Box<T>& out);

// Lists: an array whose elements decode in order.
template <class T>
Next decode_value(const WireValue& v, std::vector<T>& out) {
  if (!v.is_array()) return unexpected(invalid_type(v, "a sequence"));
  const DepthGuard depth;
  if (!depth.ok()) return unexpected(depth_fault());
  const uint32_t n = v.size();
  out.reserve(capped_reserve<T>(n));
  const uint8_t* p = v.first();
  for (uint32_t i = 0; i < n; ++i) {
    Next r = decode_value_from(p, out.emplace_back());
    if (!r) return r;
    p = *r;
  }
  return p;
}

// An optional member given a value that is not nil (nil is settled by the field's presence).
template <class T>
Next decode_value(const WireValue& v, std::optional<T>& out) {
  return decode_value(v, out.emplace());
}

// Decodes in place in the node's own allocation; a failure releases it.
template <class T>
Next decode_value(const WireValue& v, Box<T>& out) {
  out = Box<T>(new T());
  auto r = decode_value(v, *out);
  if (!r) out.reset();
  return r;
}

// Writing (tree_writer.h): the same types written back as a reply or as text.
struct DescTag {};
void write_value(TreeWriter& w, bool v);
void write_value(TreeWriter& w, const std::string& v);
void write_value(TreeWriter& w, uint8_t v);
void write_value(TreeWriter& w, uint32_t v);
void write_value(TreeWriter& w, uint64_t v);
void write_value(TreeWriter& w, int64_t v);
void write_value(TreeWriter& w, const std::vector<double>& v);

template <PlainChoiceEnum E>
void write_value(TreeWriter& w, E v) {
  w.name(PlainChoice<E>::desc.names[static_cast<size_t>(v)]);
}

template <class T>
void write_value(TreeWriter& w, const std::vector<T>& v);
template <class T>
void write_value(TreeWriter& w, const std::optional<T>& v);
template <class T>
void write_value(TreeWriter& w, const Box<T>& v);

template <class T>
void write_value(TreeWriter& w, const std::vector<T>& v) {
  if (w.debug_mode()) {
    DebugWriter& d = w.debug();
    DebugWriter::Group g = d.list();
    for (const T& e : v) {
      d.item(g);
      write_value(w, e);
    }
    d.close(g);
    return;
  }
  if (w.text_mode()) {
    w.raw("[");
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) w.raw(", ");
      write_value(w, v[i]);
    }
    w.raw("]");
    return;
  }
  w.array_header(v.size());
  for (const T& e : v) write_value(w, e);
}

template <class T>
void write_value(TreeWriter& w, const std::optional<T>& v) {
  if (w.debug_mode()) return w.debug().optional(v.has_value(), [&] { write_value(w, *v); });
  if (v) {
    write_value(w, *v);
  } else {
    w.nil();
  }
}

template <class T>
void write_value(TreeWriter& w, const Box<T>& v) {
  if (v) {
    write_value(w, *v);
  } else {
    w.nil();
  }
}

// A record's fields; `variant` names the tagged choice's variant whose content it is (the map
// form then starts with the "variant" entry, the array form with the name).
void write_record(TreeWriter& w, const void* record, const RecordDesc& d,
                  std::string_view variant = {});
void write_unit_variant(TreeWriter& w, std::string_view variant);

// A variant whose content is a record type of its own (its descriptor expects "struct X", not
// "struct variant T::X"): the diagnostic text shows it as a one-value variant, X(X { ... }).
void write_newtype_variant(TreeWriter& w, const void* record, const RecordDesc& d,
                           std::string_view variant);

template <class T>
void write_tagged(TreeWriter& w, const T& v, const ChoiceDesc& d) {
  const std::string_view name = d.names[v.value.index()];
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        if constexpr (std::is_empty_v<A>) {
          write_unit_variant(w, name);
        } else {
          write_newtype_variant(w, &alt, record_desc(DescTag{}, &alt), name);
        }
      },
      v.value);
}

// Field descriptors. `field<&R::member>("name", presence)` decodes the member by its type;
// `field_with<&R::member, fn>` by `fn(value, member)`.
template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

// The record `r`, or a default record of its type when null: one default per type, where one per
// member built (and registered the destruction of) the whole record again.
template <class C>
const C& record_or_default(const void* r) {
  static const C kDefault{};
  return r != nullptr ? *static_cast<const C*>(r) : kDefault;
}

template <auto M>
void write_member(const void* r, TreeWriter& w) {
  using C = typename MemberOf<decltype(M)>::Class;
  write_value(w, record_or_default<C>(r).*M);
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
struct IsBox : std::false_type {};
template <class T>
struct IsBox<Box<T>> : std::true_type {};

// A boxed member that may be absent (null): in the diagnostic text it is an optional value,
// None or Some(...); the other forms write it as write_member does.
template <auto M>
void write_optional_box_member(const void* r, TreeWriter& w) {
  using C = typename MemberOf<decltype(M)>::Class;
  if (!w.debug_mode()) return write_member<M>(r, w);
  const auto& box = record_or_default<C>(r).*M;
  w.debug().optional(box != nullptr, [&] { write_value(w, *box); });
}

// The members with a fast reader (FieldDesc::fast).
template <class T>
constexpr bool has_fast_reader =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>> ||
    std::is_same_v<T, bool> || PlainChoiceEnum<T>;

// The fast reader of a member, or null.
template <auto M>
constexpr auto fast_member_reader() {
  using C = typename MemberOf<decltype(M)>::Class;
  using T = typename MemberOf<decltype(M)>::Type;
  using Fast = const uint8_t* (*)(const uint8_t*, void*);
  if constexpr (std::is_same_v<T, std::string>) {
    return Fast{[](const uint8_t* p, void* r) -> const uint8_t* {
      return detail::take_short_name(p, static_cast<C*>(r)->*M);
    }};
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    // A value here is not nil (the field's presence settled that): a fresh member takes it.
    return Fast{[](const uint8_t* p, void* r) -> const uint8_t* {
      auto& member = static_cast<C*>(r)->*M;
      if (member.has_value() || !detail::is_short_name(p)) return nullptr;
      // Built over the fresh string: emplace with the bytes was kept out of line.
      return detail::build_short_name(p, member.emplace());
    }};
  } else if constexpr (std::is_same_v<T, bool>) {
    return Fast{[](const uint8_t* p, void* r) -> const uint8_t* {
      if ((*p | 1) != 0xc3) return nullptr;
      static_cast<C*>(r)->*M = *p == 0xc3;
      return p + 1;
    }};
  } else if constexpr (PlainChoiceEnum<T>) {
    return Fast{[](const uint8_t* p, void* r) -> const uint8_t* {
      const uint32_t index = find_fixstr_variant(p, PlainChoice<T>::desc);
      if (index == kNoVariant) return nullptr;
      static_cast<C*>(r)->*M = static_cast<T>(index);
      return p + 1 + (*p & 0x1fu);
    }};
  } else {
    return Fast{nullptr};
  }
}

template <auto M>
constexpr FieldDesc field(std::string_view name, Presence presence = Presence::Required) {
  using C = typename MemberOf<decltype(M)>::Class;
  using T = typename MemberOf<decltype(M)>::Type;
  void (*write)(const void*, TreeWriter&) = &write_member<M>;
  if constexpr (IsBox<T>::value) {
    if (presence != Presence::Required) write = &write_optional_box_member<M>;
  }
  Next (*decode_at)(const uint8_t*, void*) = nullptr;
  if constexpr (has_value_at_reader<T>) {
    decode_at = [](const uint8_t* p, void* r) -> Next {
      return decode_value_at(p, static_cast<C*>(r)->*M);
    };
  }
  return FieldDesc{
      name,
      presence,
      [](const WireValue& v, void* r) -> Next { return decode_value(v, static_cast<C*>(r)->*M); },
      write,
      IsVector<T>::value,
      has_fast_reader<T>,
      fast_member_reader<M>(),
      has_value_at_reader<T>,
      decode_at};
}

// Fields for the general reader alone, which reads every member through `decode`: without the
// fast readers, whose code the generated reader alone would call.
template <size_t N>
constexpr std::array<FieldDesc, N> general_fields(std::array<FieldDesc, N> fields) {
  for (FieldDesc& f : fields) {
    f.has_fast = false;
    f.fast = nullptr;
    f.has_decode_at = false;
    f.decode_at = nullptr;
  }
  return fields;
}

// A member decoded by `Fn(value, member)` and written by `W(writer, member)`.
template <auto M, auto Fn, auto W = nullptr>
constexpr FieldDesc field_with(std::string_view name, Presence presence = Presence::Required) {
  using C = typename MemberOf<decltype(M)>::Class;
  constexpr auto write = [] {
    if constexpr (std::is_same_v<decltype(W), std::nullptr_t>) {
      return &write_member<M>;
    } else {
      return +[](const void* r, TreeWriter& w) { W(w, record_or_default<C>(r).*M); };
    }
  }();
  return FieldDesc{
      name, presence,
      [](const WireValue& v, void* r) -> Next { return Fn(v, static_cast<C*>(r)->*M); }, write};
}

// Internally tagged choices over `T::Value`, a std::variant in variant order. A variant
// without data is an empty struct; every other alternative has its own decode_value.
namespace detail {
template <class V, size_t I>
Next decode_alternative(const WireValue& rest, V& var) {
  using A = std::variant_alternative_t<I, V>;
  auto& a = var.template emplace<I>();
  if constexpr (std::is_empty_v<A>) {
    (void)a;
    return decode_unit_content(rest);
  } else {
    return decode_value(rest, a);
  }
}
template <class V, size_t... I>
constexpr auto alternative_table(std::index_sequence<I...>) {
  return std::array<Next (*)(const WireValue&, V&), sizeof...(I)>{&decode_alternative<V, I>...};
}
}  // namespace detail

template <class V>
Next decode_variant_content(uint32_t index, const WireValue& rest, V& var) {
  static constexpr auto table =
      detail::alternative_table<V>(std::make_index_sequence<std::variant_size_v<V>>());
  return table[index](rest, var);
}

template <class T>
Next decode_tagged(const WireValue& v, T& out, const ChoiceDesc& d) {
  const DepthGuard depth;
  if (!depth.ok()) return unexpected(depth_fault());
  // The parser writes the tag first, {"variant": "Name", ...}.
  uint32_t index = kNoVariant;
  WireValue rest;
  if (v.form() == WireValue::Form::Plain && v.kind() == WireKind::Map && v.raw_count() != 0) {
    const uint8_t* p = v.first();
    if (take_fixstr(p, "variant")) {
      index = find_fixstr_variant(p, d);
      if (index != kNoVariant) rest = WireValue::map_rest(v.first(), v.raw_count(), 0);
    }
  }
  if (index == kNoVariant) {
    auto split = split_tagged(v, d);
    if (!split) return unexpected(std::move(split).error());
    index = split->index;
    rest = split->rest;
  }
  auto r = decode_variant_content(index, rest, out.value);
  if (!r && rest.form() == WireValue::Form::MapRest)
    return unexpected(tagged_content_error(rest, std::move(r).error()));
  return r;
}

// An adjacently tagged choice ({"variant": tag, "value": payload} or [tag, payload]).
// `payload` decodes the payload of variant `index`; it gets nullptr when the map has no
// "value" (it then fails with the missing-field message or accepts a variant without data).
using AdjacentPayload = Next (*)(uint32_t index, const WireValue* payload, void* out);
Next decode_adjacent(const WireValue& v, const ChoiceDesc& d, AdjacentPayload payload, void* out);

}  // namespace morvel::sql::ast
