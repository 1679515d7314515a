// The generic readers behind the descriptors of wire_record.h: records in map and array form,
// variant identifiers, plain-name choices, internally and adjacently tagged choices, scalars.
#include "sql/ast/wire_record.h"

#include <cstring>

#include "common/endian.h"
#include "common/utf8.h"
#include "fmt/format.h"

namespace morvel::sql::ast {

namespace {

// split_tagged looks for this key and the map readers refuse a second one. The writers and the
// adjacent form spell the same word as a literal, so a change here has to be made there as well.
constexpr std::string_view kTagKey = "variant";

// Bin counts as a name too, so a key or variant sent as raw bytes matches like a str.
bool is_name_kind(WireKind k) { return k == WireKind::Str || k == WireKind::Bin; }
// U16 and U32 are left out: a position of those kinds is refused as an invalid type, although
// decode_unsigned takes them as values.
bool is_position_kind(WireKind k) { return k == WireKind::U8 || k == WireKind::U64; }
bool is_unsigned_kind(WireKind k) {
  return k == WireKind::U8 || k == WireKind::U16 || k == WireKind::U32 || k == WireKind::U64;
}
bool is_signed_kind(WireKind k) {
  return k == WireKind::I8 || k == WireKind::I16 || k == WireKind::I32 || k == WireKind::I64;
}

// Names are short: a byte loop beats a call of memcmp.
inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

inline bool is_tag_key(const WireHead& key) {
  // The kind test is needed besides the length: a map's `length` is its entry count, so a map of
  // seven entries used as a key would pass on length alone.
  return key.length == kTagKey.size() && is_name_kind(key.kind) && same_bytes(key.body, kTagKey);
}

// Names and identifiers are mostly ASCII, which needs no UTF-8 walk.
inline bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  uint64_t any = 0;
  // The last load ends exactly at the end of the text and may overlap the one before, so no tail
  // loop is needed. With n = 13 the loop reads bytes 0 to 7 and the final load bytes 5 to 12; with
  // n = 6 the 32-bit loads cover 0 to 3 and 2 to 5.
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) any |= load_le<uint64_t>(p + i);
    any |= load_le<uint64_t>(p + n - 8);
  } else if (n >= 4) {
    any = load_le<uint32_t>(p) | load_le<uint32_t>(p + n - 4);
  } else {
    for (size_t i = 0; i < n; ++i) any |= p[i];
  }
  // A set top bit in some byte means non-ASCII, and only then does the full check run. Empty text
  // leaves `any` zero and is valid.
  return (any & 0x8080808080808080u) == 0 || is_valid_utf8(as_bytes(text));
}

// A str that is not valid UTF-8 is buffered as bytes.
bool str_is_text(const WireHead& h) { return h.kind == WireKind::Str && valid_utf8(body_view(h)); }

std::string length_text(std::string_view expecting, size_t fields) {
  return fmt::format("{} with {} element{}", expecting, fields, fields == 1 ? "" : "s");
}

// The index of the field a key names, kNoField for a key that names none.
constexpr uint32_t kNoField = UINT32_MAX;

// `hint` is the field most likely named: the one after the previous key's, as the parser
// writes fields in declaration order.
Result<uint32_t, AstDecodeError> identify_field(const WireHead& key, const uint8_t* key_at,
                                                const RecordDesc& d, uint32_t hint) {
  const auto& fields = d.fields;
  if (is_name_kind(key.kind)) {
    const std::string_view name = body_view(key);
    // A wrong hint costs one comparison, as the scan below still covers every field. The hint may
    // equal the field count after the last field, hence the range test.
    if (hint < fields.size() && same_name(fields[hint].name, name)) return hint;
    for (uint32_t i = 0; i < fields.size(); ++i) {
      if (same_name(fields[i].name, name)) return i;
    }
    if (d.keys == KeyRule::RejectUnknown) {
      std::vector<std::string_view> names;
      for (const auto& f : fields) names.push_back(f.name);
      return unexpected(unknown_field(name, names.data(), names.size()));
    }
    return kNoField;
  }
  if (is_position_kind(key.kind)) {
    // An integer key is the field's place in declaration order, so reordering a descriptor's
    // fields changes what such keys mean.
    if (key.u < fields.size()) return static_cast<uint32_t>(key.u);
    if (d.keys == KeyRule::RejectUnknown) {
      return unexpected(invalid_value_text(fmt::format("integer `{}`", key.u),
                                           fmt::format("field index 0 <= i < {}", fields.size())));
    }
    return kNoField;
  }
  return unexpected(invalid_type(WireValue::at(key_at), "field identifier"));
}

inline Next decode_field(const FieldDesc& f, const uint8_t* at, void* out) {
  // 0xc0 is the one-byte nil. The field's decoder is not called, so the member keeps what `out`
  // already holds.
  if (nil_gives_none(f.presence) && *at == 0xc0) return at + 1;
  return f.decode(WireValue::at(at), out);
}

}  // namespace

// Decodes the entries from `at.entry` on, so a caller that has already handled the first ones can
// pass its position, seen bits and hint. Returns the position after the last entry. On an error
// `out` may be partly filled.
Next decode_record_map_from(const WireValue& v, void* out, const RecordDesc& d, MapProgress at) {
  const uint32_t entries = v.raw_count();
  const uint32_t tag_entry = v.tag_entry();
  const bool rest = v.form() == WireValue::Form::MapRest;
  // One bit per field, so a record can have at most 32. It catches duplicates here and missing
  // fields at the end: with three fields the full mask is (1 << 3) - 1 = 7.
  uint32_t seen = at.seen;
  uint32_t hint = at.hint;
  const uint8_t* p = at.p;
  for (uint32_t i = at.entry; i < entries; ++i) {
    // The parser writes the fields in declaration order under fixstr keys.
    if (hint < d.fields.size() && i != tag_entry) {
      const FieldDesc& f = d.fields[hint];
      const size_t n = f.name.size();
      // Compares marker and name in one step without parsing a head: for a field `span` the marker
      // is 0xa0 | 4 = 0xa4. In a map rest a field called like the tag must not match here, since
      // that key has to reach the duplicate tag check below.
      if (*p == (0xa0 | n) && same_bytes(p + 1, f.name) && (!rest || f.name != kTagKey)) {
        // A hinted field can have been seen when keys come out of order. With fields a, b, c and
        // keys b, a, b, the key a sets the hint back to b, whose bit is already set.
        if (seen & (1u << hint)) return unexpected(duplicate_field(f.name));
        seen |= 1u << hint;
        ++hint;
        auto r = decode_field(f, p + 1 + n, out);
        if (!r) return r;
        p = *r;
        continue;
      }
    }
    const WireHead key = read_head(p);
    if (i == tag_entry) {
      // The tag was read by split_tagged, so its value is passed over, and the hint stays as it
      // was.
      p = skip_value(key.next);  // the tag's key is a str or bin
      continue;
    }
    // The entry at `tag_entry` is already dealt with, so another tag key is a duplicate. In a
    // plain map the same word is an ordinary key.
    if (rest && is_tag_key(key)) return unexpected(duplicate_field(kTagKey));
    auto idx = identify_field(key, p, d, hint);
    if (!idx) return unexpected(std::move(idx).error());
    const uint8_t* value = key.next;  // identified keys are scalars, str or bin
    if (*idx == kNoField) {
      // An unknown key leaves the hint alone, so the next known field can still match at once.
      p = skip_value(value);
      continue;
    }
    const FieldDesc& f = d.fields[*idx];
    hint = *idx + 1;
    if (seen & (1u << *idx)) return unexpected(duplicate_field(f.name));
    seen |= 1u << *idx;
    auto r = decode_field(f, value, out);
    if (!r) return r;
    p = *r;
  }
  // The parser writes every field; only a map that left some out needs the absence rules.
  if (d.fields.size() < 32 && seen == (1u << d.fields.size()) - 1) return p;
  // Only Required fields must be present. For the other kinds nothing is written, and the member
  // keeps the value `out` came with.
  for (uint32_t i = 0; i < d.fields.size(); ++i) {
    if (!(seen & (1u << i)) && d.fields[i].presence == Presence::Required)
      return unexpected(missing_field(d.fields[i].name));
  }
  return p;
}

namespace {

// Elements are matched to fields by position alone. The array may be shorter than the record only
// if the fields it lacks are all defaulted.
Next decode_record_array(const WireValue& v, void* out, const RecordDesc& d) {
  const uint32_t n = v.size();
  const uint8_t* p = v.first();
  const uint32_t count = static_cast<uint32_t>(d.fields.size());
  for (uint32_t i = 0; i < count; ++i) {
    const FieldDesc& f = d.fields[i];
    if (i >= n) {
      // Presence kinds other than these two are an error here, even where the map form accepts the
      // missing key.
      if (f.presence == Presence::Defaulted || f.presence == Presence::DefaultedNone) continue;
      return unexpected(invalid_length(i, length_text(d.expecting, count)));
    }
    auto r = decode_field(f, p, out);
    if (!r) return r;
    p = *r;
  }
  // Surplus elements are refused after the known fields are decoded, so an error inside a field is
  // reported first.
  if (n > count) return unexpected(trailing_elements(n, count));
  return p;
}

bool is_empty_map(const WireHead& h) { return h.kind == WireKind::Map && h.length == 0; }

}  // namespace

// A rest has no header of its own to skip by, so its elements are walked one by one from first().
// A map rest still contains its tag entry, and raw_count() includes it.
const uint8_t* end_of(const WireValue& v) {
  if (v.form() == WireValue::Form::Plain) return skip_value(v.data());
  const uint8_t* p = v.first();
  const uint32_t n = v.raw_count();
  const uint32_t per = v.form() == WireValue::Form::MapRest ? 2 : 1;
  // The product is taken in 64 bits because twice a 32-bit entry count can overflow 32 bits.
  for (uint64_t i = 0; i < uint64_t{n} * per; ++i) p = skip_value(p);
  return p;
}

Next decode_record(const WireValue& v, void* out, const RecordDesc& d) {
  // A named local, so the guard lasts until the fields, and the records nested in them, are
  // decoded.
  const DepthGuard depth;
  if (!depth.ok()) return unexpected(depth_fault());
  switch (v.kind()) {
    case WireKind::Map:
      return decode_record_map_from(v, out, d, MapProgress{v.first(), 0, 0, 0});
    case WireKind::Array:
      return decode_record_array(v, out, d);
    default:
      return unexpected(invalid_type(v, d.expecting));
  }
}

// Returns the index of `name` in `d.names`. With a name index one bucket lookup settles it, unless
// several names share the bucket, which leads to the linear scan. An empty name matches nothing
// and is kept away from both paths, as the scan reads `name[0]`.
Result<uint32_t, AstDecodeError> match_variant_name(std::string_view name, const ChoiceDesc& d) {
  if (d.index != nullptr && !name.empty()) {
    const uint8_t slot = d.index->slot[name_bucket(name)];
    if (slot != NameIndex::kShared) {
      if (slot != NameIndex::kNone) {
        // Slots hold the index plus one: slot 3 stands for names[2]. The full comparison is still
        // needed because an unknown name can fall into an occupied bucket.
        const std::string_view n = d.names[slot - 1];
        if (n.size() == name.size() && same_bytes(reinterpret_cast<const uint8_t*>(name.data()), n))
          return slot - 1u;
      }
      return unexpected(unknown_variant(name, d.names.data(), d.names.size()));
    }
  }
  if (!name.empty()) {
    for (uint32_t i = 0; i < d.names.size(); ++i) {
      const std::string_view n = d.names[i];
      if (n.size() == name.size() && n[0] == name[0] &&
          same_bytes(reinterpret_cast<const uint8_t*>(name.data()), n))
        return i;
    }
  }
  return unexpected(unknown_variant(name, d.names.data(), d.names.size()));
}

// Accepts a name as str or bin, or a position below the number of variants. A rest is never an
// identifier, so only the plain form is looked at.
Result<uint32_t, AstDecodeError> identify_variant(const WireValue& v, const ChoiceDesc& d) {
  if (v.form() == WireValue::Form::Plain) {
    const WireHead h = v.head();
    if (is_name_kind(h.kind)) return match_variant_name(body_view(h), d);
    if (is_position_kind(h.kind)) {
      if (h.u < d.names.size()) return static_cast<uint32_t>(h.u);
      return unexpected(invalid_value(v, fmt::format("variant index 0 <= i < {}", d.names.size())));
    }
  }
  return unexpected(invalid_type(v, "variant identifier"));
}

// Reads a choice without content: either the bare name, or a map of one entry whose key is the
// variant and whose value is nil or an empty map. It returns the index and not a position, so the
// caller has to skip the value itself.
Result<uint32_t, AstDecodeError> decode_plain_choice(const WireValue& v, const ChoiceDesc& d) {
  if (v.form() == WireValue::Form::Plain) {
    const WireHead h = v.head();
    if (h.kind == WireKind::Str) {
      auto r = match_variant_name(body_view(h), d);
      // Checked only after a failed match, so known names pay nothing for it. Invalid UTF-8 is
      // reported as a wrong type instead of an unknown variant.
      if (!r && !str_is_text(h)) return unexpected(invalid_type(v, "string or map"));
      return r;
    }
    if (h.kind == WireKind::Map) {
      if (h.length != 1) return unexpected(invalid_value_text("map", "map with a single key"));
      auto r = identify_variant(WireValue::at(h.body), d);
      if (!r) return r;
      const uint8_t* value = skip_value(h.body);
      const WireHead vh = read_head(value);
      if (vh.kind != WireKind::Nil && !is_empty_map(vh))
        return unexpected(invalid_type(WireValue::at(value), "unit"));
      return r;
    }
  }
  return unexpected(invalid_type(v, "string or map"));
}

// Finds the variant and hands back the remaining content as a rest, without copying. In a map the
// tag may stand at any entry; in an array it must be the first element.
Result<TaggedSplit, AstDecodeError> split_tagged(const WireValue& v, const ChoiceDesc& d) {
  const WireKind kind = v.kind();
  if (kind == WireKind::Map) {
    const uint32_t entries = v.raw_count();
    const uint8_t* first = v.first();
    const uint8_t* p = first;
    for (uint32_t i = 0; i < entries; ++i) {
      const WireHead key = read_head(p);
      if (is_tag_key(key)) {
        // The low five bits of a fixstr marker are its length: 0xa6 is followed by a six-byte
        // name.
        const uint8_t m = *key.next;
        // A fixstr names the variant as identify_variant would find it.
        auto idx = m >= 0xa0 && m <= 0xbf
                       ? match_variant_name(
                             {reinterpret_cast<const char*>(key.next + 1), size_t{m & 0x1fu}}, d)
                       : identify_variant(WireValue::at(key.next), d);
        if (!idx) return unexpected(std::move(idx).error());
        // The rest starts at the first entry, not after the tag, because fields may precede the
        // tag. The index `i` tells later readers which entry to pass over. The search stops here,
        // so a second tag is left for them to find.
        return TaggedSplit{*idx, WireValue::map_rest(first, entries, i)};
      }
      // The inner call passes the key, the outer one its value.
      p = skip_value(skip_value(p));
    }
    return unexpected(missing_field(kTagKey));
  }
  if (kind == WireKind::Array) {
    const uint32_t n = v.size();
    if (n == 0) return unexpected(missing_field(kTagKey));
    const uint8_t* tag = v.first();
    auto idx = identify_variant(WireValue::at(tag), d);
    if (!idx) return unexpected(std::move(idx).error());
    // The tag is consumed, so a three-element array leaves a rest of two.
    return TaggedSplit{*idx, WireValue::array_rest(skip_value(tag), n - 1)};
  }
  return unexpected(invalid_type(v, fmt::format("internally tagged enum {}", d.type)));
}

// Reads the content of a variant that has none and returns where the value ends. An array must
// have nothing after its tag, while a map may carry other keys.
Next decode_unit_content(const WireValue& rest) {
  if (rest.kind() == WireKind::Array) {
    if (rest.size() != 0) return unexpected(trailing_elements(rest.size(), 0));
    return rest.first();
  }
  // A map rest: further entries are ignored, but a second tag is still refused.
  const uint32_t entries = rest.raw_count();
  const uint8_t* p = rest.first();
  for (uint32_t i = 0; i < entries; ++i) {
    const WireHead key = read_head(p);
    if (i != rest.tag_entry() && is_tag_key(key)) return unexpected(duplicate_field(kTagKey));
    p = skip_value(skip_value(p));  // a key may itself be a container
  }
  return p;
}

// Chooses which error to report when the content of a tagged map failed to decode: a second tag
// anywhere in the map takes precedence over `e`. The entries are walked again from the start,
// since decoding may have stopped before reaching it. `rest` is read as pairs of key and value.
AstDecodeError tagged_content_error(const WireValue& rest, AstDecodeError e) {
  const uint32_t entries = rest.raw_count();
  const uint8_t* p = rest.first();
  for (uint32_t i = 0; i < entries; ++i) {
    const WireHead key = read_head(p);
    if (i != rest.tag_entry() && is_tag_key(key)) return duplicate_field(kTagKey);
    p = skip_value(skip_value(p));
  }
  return e;
}

namespace {
// One slot per thread: holding another error replaces the earlier one.
thread_local AstDecodeError t_held_error;
}  // namespace

void hold_decode_error(AstDecodeError&& e) { t_held_error = std::move(e); }
// Moves the error out, so its contents can be taken once; held_decode_error reads it and leaves it
// in place.
AstDecodeError take_decode_error() { return std::move(t_held_error); }
const AstDecodeError& held_decode_error() { return t_held_error; }

// Scalars.

Next decode_value(const WireValue& v, bool& out) {
  // False is 0xc2 and true 0xc3, so setting the low bit maps both, and no other byte, to 0xc3.
  if (v.form() == WireValue::Form::Plain && (*v.data() | 1) == 0xc3) {
    out = *v.data() == 0xc3;
    return v.data() + 1;
  }
  const WireHead h = v.head();
  if (v.form() != WireValue::Form::Plain || h.kind != WireKind::Bool)
    return unexpected(invalid_type(v, "a boolean"));
  out = h.b();
  return h.next;
}

Next decode_value(const WireValue& v, std::string& out) {
  if (v.form() == WireValue::Form::Plain && *v.data() >= 0xa0 && *v.data() <= 0xbf) {
    const uint8_t* body = v.data() + 1;
    const size_t n = *v.data() & 0x1fu;
    // A null result means the short path did not take the name, and the general copy below goes
    // on.
    if (const uint8_t* end = detail::take_short_name(v.data(), out)) return end;
    const std::string_view text(reinterpret_cast<const char*>(body), n);
    if (valid_utf8(text)) {
      // A fresh member is empty: appending skips assign's overlap handling.
      if (out.empty()) {
        out.append(text);
      } else {
        out.assign(text);
      }
      return body + n;
    }
  }
  // A fixstr with invalid UTF-8 also falls through to here, so it gets the same error as longer
  // strings. Bin is accepted if its bytes are valid UTF-8.
  if (v.form() == WireValue::Form::Plain) {
    const WireHead h = v.head();
    if (h.kind == WireKind::Str || h.kind == WireKind::Bin) {
      const std::string_view text = body_view(h);
      if (!valid_utf8(text)) return unexpected(invalid_value_text("byte array", "a string"));
      out.assign(text);
      return h.next;
    }
  }
  return unexpected(invalid_type(v, "a string"));
}

// Accepts signed encodings too, as long as the value fits: a signed 5 passes, -1 is refused. `out`
// is written only on success.
Next decode_unsigned(const WireValue& v, uint64_t max, std::string_view expected, uint64_t& out) {
  if (v.form() == WireValue::Form::Plain) {
    const WireHead h = v.head();
    if (is_unsigned_kind(h.kind)) {
      if (h.u > max) return unexpected(invalid_value(v, expected));
      out = h.u;
      return h.next;
    }
    if (is_signed_kind(h.kind)) {
      // The sign is tested before the cast, which would turn -1 into the largest uint64_t and let
      // it pass where `max` is UINT64_MAX.
      if (h.i() < 0 || static_cast<uint64_t>(h.i()) > max)
        return unexpected(invalid_value(v, expected));
      out = static_cast<uint64_t>(h.i());
      return h.next;
    }
  }
  return unexpected(invalid_type(v, expected));
}

Next decode_value(const WireValue& v, uint8_t& out) {
  uint64_t u = 0;
  auto r = decode_unsigned(v, UINT8_MAX, "u8", u);
  // The range was checked against the full 64-bit value, so the cast loses nothing: 300 is
  // refused, not cut to 44. After a failure `out` becomes 0.
  out = static_cast<uint8_t>(u);
  return r;
}

Next decode_value(const WireValue& v, uint32_t& out) {
  uint64_t u = 0;
  auto r = decode_unsigned(v, UINT32_MAX, "u32", u);
  out = static_cast<uint32_t>(u);
  return r;
}

Next decode_value(const WireValue& v, uint64_t& out) {
  return decode_unsigned(v, UINT64_MAX, "u64", out);
}

Next decode_value(const WireValue& v, int64_t& out) {
  if (v.form() == WireValue::Form::Plain) {
    const WireHead h = v.head();
    if (is_unsigned_kind(h.kind)) {
      // Larger unsigned values would turn negative in the cast.
      if (h.u > static_cast<uint64_t>(INT64_MAX)) return unexpected(invalid_value(v, "i64"));
      out = static_cast<int64_t>(h.u);
      return h.next;
    }
    if (is_signed_kind(h.kind)) {
      out = h.i();
      return h.next;
    }
  }
  return unexpected(invalid_type(v, "i64"));
}

Next decode_f64_list(const WireValue& v, std::vector<double>& out) {
  if (!v.is_array()) return unexpected(invalid_type(v, "a sequence"));
  const uint32_t n = v.size();
  // The count comes from the input, so the reservation is capped at 131072 doubles, 1 MiB. Longer
  // lists grow as their elements are actually read.
  out.reserve(n < 131072 ? n : 131072);
  const uint8_t* p = v.first();
  for (uint32_t i = 0; i < n; ++i) {
    const WireHead h = read_head(p);
    if (is_unsigned_kind(h.kind)) {
      // Integers are accepted as elements and converted; beyond 2^53 the conversion may round.
      out.push_back(static_cast<double>(h.u));
    } else if (is_signed_kind(h.kind)) {
      out.push_back(static_cast<double>(h.i()));
    } else if (h.kind == WireKind::F32 || h.kind == WireKind::F64) {
      out.push_back(h.f());
    } else {
      return unexpected(invalid_type(WireValue::at(p), "f64"));
    }
    p = h.next;
  }
  return p;
}

// Adjacently tagged choices.

namespace {

enum class AdjacentKey : uint8_t { Tag, Payload, Other };

// Positions work as keys as well: 0 is the tag, 1 the payload, and higher ones are ignored like
// unknown names. Keys of another kind are an error.
Result<AdjacentKey, AstDecodeError> classify_adjacent_key(const uint8_t* key_at) {
  const WireHead key = read_head(key_at);
  if (is_name_kind(key.kind)) {
    const std::string_view name = body_view(key);
    if (name == "variant") return AdjacentKey::Tag;
    if (name == "value") return AdjacentKey::Payload;
    return AdjacentKey::Other;
  }
  if (is_position_kind(key.kind)) {
    if (key.u == 0) return AdjacentKey::Tag;
    if (key.u == 1) return AdjacentKey::Payload;
    return AdjacentKey::Other;
  }
  return unexpected(
      invalid_type(WireValue::at(key_at), "\"variant\", \"value\", or other ignored fields"));
}

}  // namespace

// Reads a choice whose tag and payload are separate: `[tag, payload]` or a map with the keys
// `variant` and `value` in either order. `payload` decodes the content for the variant index it is
// given and returns the position after it; a null value tells it that the map had no payload.
Next decode_adjacent(const WireValue& v, const ChoiceDesc& d, AdjacentPayload payload, void* out) {
  auto expecting = [&] { return fmt::format("adjacently tagged enum {}", d.type); };
  const WireKind kind = v.kind();
  if (kind == WireKind::Array) {
    const uint32_t n = v.size();
    if (n == 0) return unexpected(invalid_length(0, expecting()));
    const uint8_t* p = v.first();
    auto idx = identify_variant(WireValue::at(p), d);
    if (!idx) return unexpected(std::move(idx).error());
    // Tested after the tag, so an unknown variant in a one-element array is reported as such and
    // not as a length error.
    if (n == 1) return unexpected(invalid_length(1, expecting()));
    p = skip_value(p);
    const WireValue pv = WireValue::at(p);
    auto r = payload(*idx, &pv, out);
    if (!r) return r;
    if (n > 2) return unexpected(trailing_elements(n, 2));
    return *r;
  }
  if (kind != WireKind::Map) return unexpected(invalid_type(v, expecting()));

  const uint32_t entries = v.raw_count();
  const uint8_t* p = v.first();
  std::optional<uint32_t> tag;
  const uint8_t* kept_payload = nullptr;
  bool decoded = false;
  for (uint32_t i = 0; i < entries; ++i) {
    auto k = classify_adjacent_key(p);
    if (!k) return unexpected(std::move(k).error());
    const uint8_t* value = skip_value(p);
    if (*k == AdjacentKey::Other) {
      p = skip_value(value);
      continue;
    }
    if (*k == AdjacentKey::Tag) {
      if (tag) return unexpected(duplicate_field("variant"));
      // The tag in a map follows the rules of decode_plain_choice, so a position is refused here,
      // though the array form takes one.
      auto idx = decode_plain_choice(WireValue::at(value), d);
      if (!idx) return unexpected(std::move(idx).error());
      tag = *idx;
      p = skip_value(value);
      // The payload came first and could not be decoded without the variant. Its end is not used,
      // because `p` is already past the tag, further on in the map.
      if (kept_payload) {
        const WireValue pv = WireValue::at(kept_payload);
        auto r = payload(*tag, &pv, out);
        if (!r) return r;
        decoded = true;
      }
      continue;
    }
    // The payload key.
    if (kept_payload) return unexpected(duplicate_field("value"));
    // Kept even when the tag is known, since a non-null pointer also marks the key as seen for the
    // duplicate check.
    kept_payload = value;
    if (tag) {
      const WireValue pv = WireValue::at(value);
      auto r = payload(*tag, &pv, out);
      if (!r) return r;
      decoded = true;
      p = *r;
    } else {
      p = skip_value(value);
    }
  }
  if (!tag) return unexpected(missing_field("variant"));
  if (!decoded) {
    // The variant decides whether a missing payload is an error. There is no position to take from
    // this call; `p` is the end of the map.
    auto r = payload(*tag, nullptr, out);
    if (!r) return r;
  }
  return p;
}

}  // namespace morvel::sql::ast

// Writing. The text form leaves out fields that may be absent when they hold their default.

namespace morvel::sql::ast {

namespace {

// Shortens a descriptor's `expecting` text to the name shown: "struct variant A::B" gives "B" and
// "struct C" gives "C". The longer prefix is tested first because it begins with the shorter one.
std::string_view record_name(std::string_view expecting) {
  constexpr std::string_view kVariant = "struct variant ";
  constexpr std::string_view kStruct = "struct ";
  if (expecting.starts_with(kVariant)) {
    expecting.remove_prefix(kVariant.size());
    const size_t colons = expecting.rfind("::");
    return colons == std::string_view::npos ? expecting : expecting.substr(colons + 2);
  }
  if (expecting.starts_with(kStruct)) expecting.remove_prefix(kStruct.size());
  return expecting;
}

bool is_span_field(std::string_view name) { return name == "span" || name.ends_with("_span"); }

}  // namespace

void write_newtype_variant(TreeWriter& w, const void* record, const RecordDesc& d,
                           std::string_view variant) {
  // Outside debug mode the variant and the record's fields share one container, which is the
  // layout split_tagged reads. Debug output shows the record as an item inside the variant, except
  // for struct variants, which have no record name of their own.
  if (!w.debug_mode() || d.expecting.starts_with("struct variant ")) {
    return write_record(w, record, d, variant);
  }
  DebugWriter& out = w.debug();
  DebugWriter::Group g = out.tuple(variant);
  out.item(g);
  write_record(w, record, d);
  out.close(g);
}

// Writes the fields in descriptor order. A non-empty `variant` replaces the record's name in text
// and debug output, and becomes the leading tag in the map and array forms.
void write_record(TreeWriter& w, const void* record, const RecordDesc& d,
                  std::string_view variant) {
  if (w.debug_mode()) {
    DebugWriter& out = w.debug();
    DebugWriter::Group g = out.record(variant.empty() ? record_name(d.expecting) : variant);
    for (const FieldDesc& f : d.fields) {
      out.field(g, f.name);
      f.write(record, w);
    }
    out.close(g);
    return;
  }
  if (w.text_mode()) {
    w.raw(variant.empty() ? record_name(d.expecting) : variant);
    w.raw("{");
    bool first = true;
    for (const FieldDesc& f : d.fields) {
      if (!w.spans() && is_span_field(f.name)) continue;
      TreeWriter value(TreeWriter::Mode::Text, w.spans());
      TreeWriter fallback(TreeWriter::Mode::Text, w.spans());
      f.write(record, value);
      // A null record makes the field write its default. Comparing the two texts finds defaults
      // without an equality test per type; both writers use the same span setting so that they
      // differ only by value. Required fields are shown even when equal.
      f.write(nullptr, fallback);
      if (f.presence != Presence::Required && value.text() == fallback.text()) continue;
      if (!first) w.raw(" ");
      first = false;
      w.raw(f.name);
      w.raw("=");
      w.raw(value.text());
    }
    w.raw("}");
    return;
  }
  // The tag counts as one more entry: three fields and a variant give a header of 4. No field is
  // left out in these forms, so the count is known before writing.
  const size_t n = d.fields.size() + (variant.empty() ? 0 : 1);
  if (w.mode() == TreeWriter::Mode::Map) {
    w.map_header(n);
    if (!variant.empty()) {
      w.str("variant");
      w.str(variant);
    }
    for (const FieldDesc& f : d.fields) {
      w.str(f.name);
      f.write(record, w);
    }
    return;
  }
  w.array_header(n);
  // The tag has to come first, as split_tagged takes the first array element for it.
  if (!variant.empty()) w.str(variant);
  for (const FieldDesc& f : d.fields) f.write(record, w);
}

// The map and array forms hold the tag alone, which split_tagged and decode_unit_content read back
// as a variant with empty content.
void write_unit_variant(TreeWriter& w, std::string_view variant) {
  switch (w.mode()) {
    case TreeWriter::Mode::Text:
    case TreeWriter::Mode::Debug:
      w.raw(variant);
      return;
    case TreeWriter::Mode::Map:
      w.map_header(1);
      w.str("variant");
      w.str(variant);
      return;
    case TreeWriter::Mode::Array:
      w.array_header(1);
      w.str(variant);
      return;
  }
}

void write_value(TreeWriter& w, bool v) { w.boolean(v); }
void write_value(TreeWriter& w, const std::string& v) { w.str(v); }
void write_value(TreeWriter& w, uint8_t v) { w.uint(v); }
void write_value(TreeWriter& w, uint32_t v) { w.uint(v); }
void write_value(TreeWriter& w, uint64_t v) { w.uint(v); }
void write_value(TreeWriter& w, int64_t v) { w.sint(v); }
// Text and debug output need their own branches because array_header writes bytes in any mode.
void write_value(TreeWriter& w, const std::vector<double>& v) {
  if (w.debug_mode()) {
    DebugWriter& out = w.debug();
    DebugWriter::Group g = out.list();
    for (double d : v) {
      out.item(g);
      out.f64(d);
    }
    out.close(g);
    return;
  }
  if (w.text_mode()) {
    w.raw("[");
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) w.raw(", ");
      w.f64(v[i]);
    }
    w.raw("]");
    return;
  }
  w.array_header(v.size());
  for (double d : v) w.f64(d);
}

}  // namespace morvel::sql::ast
