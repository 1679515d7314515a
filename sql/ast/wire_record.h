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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "sql/ast/box.h"
#include "sql/ast/tree_writer.h"
#include "sql/ast/wire_value.h"

namespace morvel::sql::ast {

using Next = Result<const uint8_t*, AstDecodeError>;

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

// A choice: its type name and variant names in declaration order.
// Variant names bucketed by length and first, middle and last byte, so that a name is found with
// one comparison; built at compile time from the names (make_name_index). The weights keep the
// names of every choice of the tree in buckets of their own; a shared bucket is still correct.
struct NameIndex {
  static constexpr uint8_t kNone = 0;      // no name in the bucket
  static constexpr uint8_t kShared = 255;  // more than one: search the names in order
  uint8_t slot[256] = {};                  // otherwise the variant position + 1
};
constexpr uint32_t name_bucket(std::string_view n) {
  return static_cast<uint32_t>(n.size() + static_cast<uint8_t>(n.front()) * 10u +
                               static_cast<uint8_t>(n.back()) * 15u +
                               static_cast<uint8_t>(n[n.size() / 2])) &
         255;
}
template <size_t N>
constexpr NameIndex make_name_index(const std::string_view (&names)[N]) {
  static_assert(N < NameIndex::kShared);
  NameIndex x;
  for (size_t i = 0; i < N; ++i) {
    if (names[i].empty()) continue;
    uint8_t& slot = x.slot[name_bucket(names[i])];
    slot = slot == NameIndex::kNone ? static_cast<uint8_t>(i + 1) : NameIndex::kShared;
  }
  return x;
}

struct ChoiceDesc {
  std::string_view type;
  std::span<const std::string_view> names;
  const NameIndex* index = nullptr;  // none: names are searched in order
};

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
  if (v.form() == WireValue::Form::Plain && *v.data() >= 0xa0 && *v.data() <= 0xbf) {
    const size_t n = *v.data() & 0x1fu;
    auto r =
        match_variant_name({reinterpret_cast<const char*>(v.data() + 1), n}, PlainChoice<E>::desc);
    if (r) {
      out = static_cast<E>(*r);
      return v.data() + 1 + n;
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
    auto r = decode_value(WireValue::at(p), out.emplace_back());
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

template <auto M>
void write_member(const void* r, TreeWriter& w) {
  using C = typename MemberOf<decltype(M)>::Class;
  if (r != nullptr) {
    write_value(w, static_cast<const C*>(r)->*M);
  } else {
    static const C kDefault{};
    write_value(w, kDefault.*M);
  }
}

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
  static const C kDefault{};
  const auto& box = (r != nullptr ? *static_cast<const C*>(r) : kDefault).*M;
  w.debug().optional(box != nullptr, [&] { write_value(w, *box); });
}

template <auto M>
constexpr FieldDesc field(std::string_view name, Presence presence = Presence::Required) {
  using C = typename MemberOf<decltype(M)>::Class;
  using T = typename MemberOf<decltype(M)>::Type;
  void (*write)(const void*, TreeWriter&) = &write_member<M>;
  if constexpr (IsBox<T>::value) {
    if (presence != Presence::Required) write = &write_optional_box_member<M>;
  }
  return FieldDesc{
      name, presence,
      [](const WireValue& v, void* r) -> Next { return decode_value(v, static_cast<C*>(r)->*M); },
      write};
}

// A member decoded by `Fn(value, member)` and written by `W(writer, member)`.
template <auto M, auto Fn, auto W = nullptr>
constexpr FieldDesc field_with(std::string_view name, Presence presence = Presence::Required) {
  using C = typename MemberOf<decltype(M)>::Class;
  constexpr auto write = [] {
    if constexpr (std::is_same_v<decltype(W), std::nullptr_t>) {
      return &write_member<M>;
    } else {
      return +[](const void* r, TreeWriter& w) {
        if (r != nullptr) {
          W(w, static_cast<const C*>(r)->*M);
        } else {
          static const C kDefault{};
          W(w, kDefault.*M);
        }
      };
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
  auto split = split_tagged(v, d);
  if (!split) return unexpected(std::move(split).error());
  auto r = decode_variant_content(split->index, split->rest, out.value);
  if (!r && split->rest.form() == WireValue::Form::MapRest)
    return unexpected(tagged_content_error(split->rest, std::move(r).error()));
  return r;
}

// An adjacently tagged choice ({"variant": tag, "value": payload} or [tag, payload]).
// `payload` decodes the payload of variant `index`; it gets nullptr when the map has no
// "value" (it then fails with the missing-field message or accepts a variant without data).
using AdjacentPayload = Next (*)(uint32_t index, const WireValue* payload, void* out);
Next decode_adjacent(const WireValue& v, const ChoiceDesc& d, AdjacentPayload payload, void* out);

}  // namespace morvel::sql::ast
