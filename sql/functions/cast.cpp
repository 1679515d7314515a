/*
 * Converts a SqlValue to a requested ResolvedType, yielding either the new value or an
 * invalid-cast error that carries a reason. cast_value settles nesting depth, the Null target and
 * NULL input first, then offers the value to cast_reading for the numeric and boolean targets, and
 * then switches over the remaining target kinds. Array, Map and Struct targets call cast_value
 * again for their contents with depth + 1, rewriting the container in place. cast_value_of is the
 * entry for a value the caller keeps, and copies it just when cast_reading has no answer. The text
 * readers and writers below serve these conversions and are also callable by themselves; no state
 * is kept between calls.
 */
#include "sql/functions/cast.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "common/float_text.h"
#include "common/unicode_tables.h"
#include "common/utf8.h"
#include "sql/functions/evaluation_errors.h"
#include "sql/functions/temporal_text.h"
#include "sql/values/value_conformance.h"

namespace morvel::sql {
namespace cast {
namespace {

using VK = SqlValueKind;
using RK = ResolvedType::Kind;
using R = Result<SqlValue, ExecutorError>;

// Length of the white-space character at the start of `s`, 0 when there is none.
size_t leading_space(std::string_view s) {
  // Returning 0 on empty input is what ends the trimming loops once a text made up of nothing but
  // spaces has been used up.
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  // ASCII is settled without decoding: the space itself and the run from tab to carriage return (9
  // to 13).
  if (b < 0x80) return (b == ' ' || (b >= '\t' && b <= '\r')) ? 1 : 0;
  size_t pos = 0;
  const auto cp = decode_utf8_char(s, pos);
  return cp && unicode::is_white_space(*cp) ? pos : 0;
}

// Length of the white-space character at the end of `s`, 0 when there is none.
size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  if (const auto b = static_cast<unsigned char>(s.back()); b < 0x80) {
    return (b == ' ' || (b >= '\t' && b <= '\r')) ? 1 : 0;
  }
  // UTF-8 can't be decoded backwards, so this steps back over continuation bytes (10xxxxxx) to the
  // lead byte, at most four bytes in all. U+3000 is E3 80 80: n = 1 and 2 see continuation bytes,
  // n = 3 finds E3 and decodes forward from there.
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[s.size() - n]);
    // The decoded character must cover exactly the n bytes stepped over; otherwise stray
    // continuation bytes after a space would be trimmed along with it.
    if ((b & 0xC0) != 0x80) return leading_space(s.substr(s.size() - n)) == n ? n : 0;
  }
  return 0;
}

// Takes the source type name from the value itself. Places that need to report a different source
// type call invalid_cast_error directly.
ExecutorError fail(const SqlValue& v, const ResolvedType& to, std::string_view reason) {
  return invalid_cast_error(v.type_name(), to, reason);
}

// True for empty text, so callers must test for emptiness themselves. parse_decimal_text relies on
// this to accept ".5" and "5.", where one side of the point is empty.
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads an optionally signed run of decimal digits with surrounding white space. A point, an
// exponent or a second sign gives nullopt, as does a value outside int64.
std::optional<int64_t> parse_integer_text(std::string_view s) {
  s = trim_unicode_space(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !all_digits(s)) return std::nullopt;
  // Magnitude as unsigned so -9223372036854775808 reads.
  uint64_t mag = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  // Digits beyond the uint64 range are reported through ec, so an overlong number is refused
  // instead of wrapping.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The negative side reaches one further than the positive: a magnitude of 2^63 is allowed here
    // but not below. Subtracting from 0 in unsigned arithmetic wraps 2^63 to itself, which
    // converts to the int64 minimum with no signed overflow.
    if (mag > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(mag);
}

// Folds ASCII case in `a` alone, so `b` must already be lower case, as the literals passed below
// are.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

// Decimal floating-point text: sign, digits with an optional point, optional exponent; inf,
// infinity and nan in any case. Not trimmed.
std::optional<double> parse_float_text(std::string_view s) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // The shape is checked by hand before from_chars, which would stop early at a bad tail instead
  // of refusing it. Digits on both sides of the point share one count, so "5." and ".5" pass while
  // "." fails; "1e" fails for want of exponent digits.
  size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  const auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // from_chars leaves v untouched when out of range and so can't tell overflow from underflow.
  // strtod does: "1e400" becomes infinity and "1e-400" zero. It needs a terminated string, which a
  // view doesn't promise, hence the copy.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the double range: an infinity, or zero for underflow.
    const std::string copy(body);
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || p != body.data() + body.size()) {
    return std::nullopt;
  }
  // The sign is applied last because from_chars takes no leading plus. Negating also keeps the
  // sign of zero, so "-0" reads as -0.0.
  return neg ? -v : v;
}

namespace {

// Being a template matters: to_chars picks the shortest digits that read back to the same F. The
// float 0.1f gives "0.1", whereas widening it to double first would give 0.10000000149011612.
template <class F>
std::string floating_to_text(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so
  // the buffer can't run out and r.ec needs no test.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return positional_from_scientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// Every source kind is first brought to int64, then narrowed at the end if the target is Integer.
// Fractions are cut toward zero, so 3.9 gives 3 and -3.9 gives -3.
R to_integer(const SqlValue& v, const ResolvedType& to) {
  int64_t out = 0;
  switch (v.kind()) {
    case VK::Integer:
      out = v.get<VK::Integer>();
      break;
    case VK::BigInt:
      out = v.get<VK::BigInt>();
      break;
    case VK::Timestamp:
      out = v.get<VK::Timestamp>();
      break;
    case VK::Boolean:
      out = v.get<VK::Boolean>() ? 1 : 0;
      break;
    case VK::Float:
    case VK::Double: {
      const double d = v.kind() == VK::Float ? v.get<VK::Float>() : v.get<VK::Double>();
      const double t = std::trunc(d);
      // The bounds are not symmetric. 2^63 - 1 has no exact double and would round up to 2^63, so
      // the upper test is >= 2^63, while -2^63 is exact and allowed. Converting a NaN or an
      // out-of-range double to int64 is undefined, so this must come before the cast.
      if (!std::isfinite(d) || t >= 9223372036854775808.0 || t < -9223372036854775808.0) {
        return unexpected(fail(v, to, "non-finite or out-of-range numeric value"));
      }
      out = static_cast<int64_t>(t);
      break;
    }
    case VK::Text: {
      // Text must be a whole number: "12.5" is refused here, although the Decimal 12.5 converts to
      // 12.
      const auto parsed = parse_integer_text(v.get<VK::Text>());
      if (!parsed) return unexpected(fail(v, to, "invalid integer text"));
      out = *parsed;
      break;
    }
    case VK::Decimal: {
      const DecimalValue& d = v.get<VK::Decimal>();
      // The scale indexes the table of powers on the next line, so it has to be bounded first.
      if (d.scale > 38) return unexpected(fail(v, to, "decimal scale is out of range"));
      // Integer division drops the fraction toward zero: coefficient -199 with scale 2 gives -1.
      // The quotient can still be far beyond int64, which the next test catches.
      const __int128 q = d.coefficient / static_cast<__int128>(kDecimalPowersOfTen[d.scale]);
      if (q < std::numeric_limits<int64_t>::min() || q > std::numeric_limits<int64_t>::max()) {
        return unexpected(fail(v, to, "value is out of range"));
      }
      out = static_cast<int64_t>(q);
      break;
    }
    default:
      return unexpected(fail(v, to, "conversion is not supported"));
  }
  if (to.kind() == RK::BigInt) return SqlValue::big_int(out);
  // Reached for the Integer target alone. The error names BigInt as the source whatever kind came
  // in, since the value is held as 64 bits by now.
  if (out < std::numeric_limits<int32_t>::min() || out > std::numeric_limits<int32_t>::max()) {
    return unexpected(invalid_cast_error("BigInt", to, "value is out of range"));
  }
  return SqlValue::integer(static_cast<int32_t>(out));
}

// Every source is brought to double, and non-finite results are refused once at the end, whatever
// the source kind. Large BigInt and Timestamp values round to the nearest double: 2^53 + 1 becomes
// 2^53.
R to_floating(const SqlValue& v, const ResolvedType& to) {
  double d = 0;
  switch (v.kind()) {
    case VK::Integer:
      d = v.get<VK::Integer>();
      break;
    case VK::BigInt:
      d = static_cast<double>(v.get<VK::BigInt>());
      break;
    case VK::Float:
      d = v.get<VK::Float>();
      break;
    case VK::Double:
      d = v.get<VK::Double>();
      break;
    case VK::Timestamp:
      d = static_cast<double>(v.get<VK::Timestamp>());
      break;
    case VK::Boolean:
      d = v.get<VK::Boolean>() ? 1.0 : 0.0;
      break;
    case VK::Text: {
      const auto parsed = parse_float_text(trim_unicode_space(v.get<VK::Text>()));
      if (!parsed) return unexpected(fail(v, to, "invalid floating-point text"));
      d = *parsed;
      break;
    }
    case VK::Decimal: {
      // Going through decimal text rounds once, straight to the nearest double. Dividing the
      // coefficient by a power of ten in floating point could round more than once.
      const auto parsed = parse_float_text(format_decimal(v.get<VK::Decimal>()));
      if (!parsed) return unexpected(fail(v, to, "value is out of range"));
      d = *parsed;
      break;
    }
    default:
      return unexpected(fail(v, to, "conversion is not supported"));
  }
  // This also turns away text that parse_float_text accepts, such as "inf", "nan" and "1e400", and
  // a Double to Double cast of an infinity.
  if (!std::isfinite(d)) return unexpected(fail(v, to, "non-finite numeric value"));
  if (to.kind() == RK::Double) return SqlValue::float64(d);
  const auto f = static_cast<float>(d);
  // A finite double can still exceed float: 1e39 is above the float maximum of about 3.4e38 and
  // shows up as infinity after narrowing.
  if (std::isinf(f)) return unexpected(fail(v, to, "value is out of range"));
  return SqlValue::float32(f);
}

// Taken by value so that a Text source is handed back by move. Float and Double write non-finite
// values as "NaN", "inf" or "-inf" here, where the numeric targets refuse them.
R to_text(SqlValue v, const ResolvedType& to) {
  switch (v.kind()) {
    case VK::Integer:
      return SqlValue::text(std::to_string(v.get<VK::Integer>()));
    case VK::BigInt:
      return SqlValue::text(std::to_string(v.get<VK::BigInt>()));
    case VK::Timestamp:
      return SqlValue::text(std::to_string(v.get<VK::Timestamp>()));
    case VK::Float:
      return SqlValue::text(float_to_text(v.get<VK::Float>()));
    case VK::Double:
      return SqlValue::text(double_to_text(v.get<VK::Double>()));
    case VK::Text:
      return v;
    case VK::Blob: {
      const Bytes& b = v.get<VK::Blob>();
      // Bytes become text only if they form valid UTF-8, so a lone 0xFF fails. The reverse cast,
      // Text to Blob in cast_value, takes the bytes as they are.
      if (!is_valid_utf8(b)) return unexpected(fail(v, to, "invalid UTF-8"));
      return SqlValue::text(std::string(b.begin(), b.end()));
    }
    case VK::Boolean:
      return SqlValue::text(v.get<VK::Boolean>() ? "true" : "false");
    case VK::Date: {
      auto t = date_text(v.get<VK::Date>());
      if (!t) return unexpected(fail(v, to, "date is out of range"));
      return SqlValue::text(std::move(*t));
    }
    case VK::Time: {
      auto t = time_text(v.get<VK::Time>());
      if (!t) return unexpected(fail(v, to, "time is out of range"));
      return SqlValue::text(std::move(*t));
    }
    case VK::Interval:
      return SqlValue::text(interval_text(v.get<VK::Interval>()));
    case VK::Decimal:
      return SqlValue::text(format_decimal(v.get<VK::Decimal>()));
    case VK::Json:
      return SqlValue::text(v.get<VK::Json>().text());
    default:
      return unexpected(fail(v, to, "conversion is not supported"));
  }
}

R to_boolean(const SqlValue& v, const ResolvedType& to) {
  switch (v.kind()) {
    case VK::Integer:
      return SqlValue::boolean(v.get<VK::Integer>() != 0);
    case VK::BigInt:
      return SqlValue::boolean(v.get<VK::BigInt>() != 0);
    case VK::Timestamp:
      return SqlValue::boolean(v.get<VK::Timestamp>() != 0);
    case VK::Float:
    case VK::Double: {
      const double d = v.kind() == VK::Float ? v.get<VK::Float>() : v.get<VK::Double>();
      // Without this test a NaN would count as true, because NaN != 0 holds. Both zeros, 0.0 and
      // -0.0, give false.
      if (!std::isfinite(d)) return unexpected(fail(v, to, "non-finite numeric value"));
      return SqlValue::boolean(d != 0);
    }
    case VK::Text: {
      // Text is matched against fixed spellings after trimming and ASCII lower-casing, not read as
      // a number: "2" is refused although the Integer 2 is true.
      std::string s(trim_unicode_space(v.get<VK::Text>()));
      for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (s == "t" || s == "y" || s == "1" || s == "yes" || s == "true") {
        return SqlValue::boolean(true);
      }
      if (s == "f" || s == "n" || s == "0" || s == "no" || s == "false") {
        return SqlValue::boolean(false);
      }
      return unexpected(fail(v, to, "invalid boolean text"));
    }
    case VK::Boolean:
      return v;
    default:
      return unexpected(fail(v, to, "conversion is not supported"));
  }
}

// Each source becomes a coefficient and scale first, then one shared tail fits it to the target.
// Integers enter with scale 0.
R to_decimal(const SqlValue& v, const ResolvedType& to) {
  const uint8_t p = to.decimal_payload()->precision;
  const uint8_t s = to.decimal_payload()->scale;
  DecimalValue src;
  switch (v.kind()) {
    case VK::Integer:
      src = {v.get<VK::Integer>(), 0};
      break;
    case VK::BigInt:
      src = {v.get<VK::BigInt>(), 0};
      break;
    case VK::Decimal:
      src = v.get<VK::Decimal>();
      break;
    case VK::Text: {
      const auto d = parse_decimal_text(v.get<VK::Text>());
      if (!d) return unexpected(fail(v, to, "invalid decimal text"));
      src = *d;
      break;
    }
    case VK::Float:
    case VK::Double: {
      const double x = v.kind() == VK::Float ? v.get<VK::Float>() : v.get<VK::Double>();
      if (!std::isfinite(x)) return unexpected(fail(v, to, "conversion is not supported"));
      const std::string text =
          v.kind() == VK::Float ? float_to_text(v.get<VK::Float>()) : double_to_text(x);
      const auto d = parse_decimal_text(text);
      if (!d) return unexpected(fail(v, to, "invalid decimal value"));
      src = *d;
      break;
    }
    default:
      return unexpected(fail(v, to, "conversion is not supported"));
  }
  // Precision is checked on the rescaled coefficient, not on the source digits. The Integer 123
  // cast to precision 4, scale 2 becomes 12300, which is five digits and fails.
  const auto c = DecimalValue::rescale(src.coefficient, src.scale, s);
  if (!c) return unexpected(fail(v, to, "decimal overflow"));
  if (!decimal_fits_precision(*c, p)) return unexpected(fail(v, to, "decimal precision overflow"));
  return SqlValue::decimal(*c, s);
}

R to_json(const SqlValue& v, const ResolvedType& to) {
  if (v.kind() == VK::Json) return v;
  if (v.kind() != VK::Text) return unexpected(fail(v, to, "conversion is not supported"));
  // Text is parsed and brought to canonical form before a JsonValue is built from it, because
  // from_canonical is given canonical text. The parser's own description becomes the reason in the
  // cast error.
  auto canonical = JsonValue::to_canonical_text(v.get<VK::Text>());
  if (!canonical) return unexpected(fail(v, to, canonical.error().description()));
  return SqlValue::json(JsonValue::from_canonical(std::move(*canonical)));
}

// Elements are converted inside the array this function owns. If one fails, the error returns at
// once and the half-converted array is dropped, so no partial result gets out. NULL elements stay
// NULL, as cast_value passes them through.
R to_array(SqlValue v, const ResolvedType& to, unsigned depth) {
  if (v.kind() != VK::Array) return unexpected(fail(v, to, "expected ARRAY"));
  auto& items = v.get<VK::Array>();
  if (items.size() > kCastCollectionLimit) {
    // The limit is spelled out in the message, here and in to_map, so a change to
    // kCastCollectionLimit means changing both texts.
    return unexpected(fail(v, to, "array exceeds 100000 elements"));
  }
  const ResolvedType& e = to.array_payload()->element.get();
  for (auto& item : items) {
    SqlValue c = MORVEL_TRY(cast_value(std::move(item), e, depth + 1));
    item = std::move(c);
  }
  return v;
}

R to_map(SqlValue v, const ResolvedType& to, unsigned depth) {
  if (v.kind() != VK::Map) return unexpected(fail(v, to, "expected MAP"));
  auto& entries = v.get<VK::Map>();
  if (entries.size() > kCastCollectionLimit) {
    return unexpected(fail(v, to, "map exceeds 100000 entries"));
  }
  const ResolvedType& k = to.map_payload()->key.get();
  const ResolvedType& val = to.map_payload()->value.get();
  for (auto& entry : entries) {
    // Must be tested before the key is cast, because cast_value would pass a NULL key through as a
    // success. NULL values are allowed.
    if (entry.key.is_null()) {
      return unexpected(invalid_cast_error("Null", to, "map keys must not be NULL"));
    }
    SqlValue ck = MORVEL_TRY(cast_value(std::move(entry.key), k, depth + 1));
    entry.key = std::move(ck);
    SqlValue cv = MORVEL_TRY(cast_value(std::move(entry.value), val, depth + 1));
    entry.value = std::move(cv);
  }
  return v;
}

// Fields are matched by position and must also carry the same name; they are not reordered. Names
// are compared as the loop goes, so a failed cast in an earlier field is reported before a later
// name mismatch.
R to_struct(SqlValue v, const ResolvedType& to, unsigned depth) {
  if (v.kind() != VK::Struct) return unexpected(fail(v, to, "expected STRUCT"));
  auto& fields = v.get<VK::Struct>();
  const auto& targets = to.struct_payload()->fields;
  if (fields.size() != targets.size()) {
    return unexpected(fail(v, to, "struct field count mismatch"));
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name != targets[i].name) {
      return unexpected(invalid_cast_error("Struct", to, "struct field name mismatch"));
    }
    SqlValue c = MORVEL_TRY(cast_value(std::move(fields[i].value), targets[i].type, depth + 1));
    fields[i].value = std::move(c);
  }
  return v;
}

// Nothing is converted: the vector is returned unchanged once its dimension equals the target's
// and its components are all finite.
R to_vector(const SqlValue& v, const ResolvedType& to) {
  if (v.kind() != VK::Vector) return unexpected(fail(v, to, "conversion is not supported"));
  const auto& items = v.get<VK::Vector>();
  if (items.size() != to.vector_payload()->dimension) {
    return unexpected(fail(v, to, "vector dimension does not match"));
  }
  for (float f : items) {
    if (!std::isfinite(f)) return unexpected(fail(v, to, "vector contains a non-finite value"));
  }
  return v;
}

}  // namespace
}  // namespace cast

// The result is a view into `text`, so the caller's buffer must outlive it. Each round removes at
// least one byte, so both loops end.
std::string_view trim_unicode_space(std::string_view text) {
  while (const size_t n = cast::leading_space(text)) text.remove_prefix(n);
  while (const size_t n = cast::trailing_space(text)) text.remove_suffix(n);
  return text;
}

// Does not trim; to_floating trims before it parses.
std::optional<double> parse_float_text(std::string_view text) {
  return cast::parse_float_text(text);
}

std::string double_to_text(double v) { return cast::floating_to_text(v); }
std::string float_to_text(float v) { return cast::floating_to_text(v); }

namespace cast {
namespace {
// One pass over "[+-]digits[.digits]" of at most 19 digits: the usual decimal text. Nothing when
// the text has another shape or more digits (the general reader decides those).
std::optional<DecimalValue> parse_short_decimal(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  uint64_t m = 0;
  unsigned digits = 0, frac = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      // Nineteen digits reach at most 10^19 - 1, which is below 2^64 (about 1.8 * 10^19), so m
      // can't overflow. Leading zeros count too, and an overlong text simply takes the general
      // path.
      if (++digits > 19) return std::nullopt;
      m = m * 10 + static_cast<unsigned>(c - '0');
      frac += point ? 1 : 0;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0) return std::nullopt;
  const auto mag = static_cast<__int128>(m);
  return DecimalValue{neg ? -mag : mag, static_cast<uint8_t>(frac)};
}
}  // namespace
}  // namespace cast

// Takes plain positional text after trimming; an exponent is refused, so "1e5" is not a decimal
// here. The scale of the result is the number of digits written after the point.
std::optional<DecimalValue> parse_decimal_text(std::string_view text) {
  std::string_view s = trim_unicode_space(text);
  if (auto quick = cast::parse_short_decimal(s)) return quick;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const size_t point = s.find('.');
  // With no point, find gives npos and substr takes the whole text. With a second point, as in
  // "1.2.3", the remainder "2.3" lands in frac and fails the digit test.
  const std::string_view whole = s.substr(0, point);
  const std::string_view frac = point == std::string_view::npos ? "" : s.substr(point + 1);
  if (whole.empty() && frac.empty()) return std::nullopt;
  if (!cast::all_digits(whole) || !cast::all_digits(frac)) return std::nullopt;
  // Written digits are counted, so 39 fraction digits are refused even if the last ones are zeros.
  if (frac.size() > 38) return std::nullopt;
  constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(1) << 127;
  unsigned __int128 mag = 0;
  if (whole.size() + frac.size() <= 19) {
    // Fits 64 bits: the common case, without 128-bit steps.
    uint64_t m = 0;
    for (char c : whole) m = m * 10 + static_cast<unsigned>(c - '0');
    for (char c : frac) m = m * 10 + static_cast<unsigned>(c - '0');
    mag = m;
  } else {
    // The limit is split so the test can run before the multiplication: mag * 10 + d stays within
    // 2^127 exactly when mag is below kTenth, or equals it with d at most kLast. Testing
    // afterwards could miss a wrapped value.
    constexpr unsigned __int128 kTenth = kLimit / 10;
    constexpr unsigned kLast = static_cast<unsigned>(kLimit % 10);
    for (std::string_view part : {whole, frac}) {
      for (char c : part) {
        const auto d = static_cast<unsigned>(c - '0');
        if (mag > kTenth || (mag == kTenth && d > kLast)) return std::nullopt;  // beyond 2^127
        mag = mag * 10 + d;
      }
    }
  }
  // A magnitude of exactly 2^127 fits just as a negative number, the __int128 minimum. Negation is
  // done unsigned on the next line because that value has no positive signed counterpart.
  if (!neg && mag == kLimit) return std::nullopt;
  const __int128 c = neg ? static_cast<__int128>(0 - mag) : static_cast<__int128>(mag);
  return DecimalValue{c, static_cast<uint8_t>(frac.size())};
}

namespace cast {
namespace {
// The targets read straight from a value, without taking it: the one table both entry points use.
std::optional<Result<SqlValue, ExecutorError>> cast_reading(const SqlValue& value,
                                                            const ResolvedType& target) {
  switch (target.kind()) {
    case RK::Integer:
    case RK::BigInt:
      return to_integer(value, target);
    case RK::Float:
    case RK::Double:
      return to_floating(value, target);
    case RK::Boolean:
      return to_boolean(value, target);
    case RK::Decimal:
      return to_decimal(value, target);
    default:
      return std::nullopt;
  }
}
}  // namespace
}  // namespace cast

// Numeric and boolean targets are read through the reference with no copy. Other targets pass a
// copy to cast_value, which may take it apart, so the caller's value stays intact. NULL goes there
// as well, so both entry points treat it alike.
Result<SqlValue, ExecutorError> cast_value_of(const SqlValue& value, const ResolvedType& target) {
  if (!value.is_null()) {
    if (auto r = cast::cast_reading(value, target)) return std::move(*r);
  }
  return cast_value(value, target);
}

Result<SqlValue, ExecutorError> cast_value(SqlValue value, const ResolvedType& target,
                                           unsigned depth) {
  using namespace cast;
  // Checked before anything else, so it bounds the recursion through to_array, to_map and
  // to_struct. The message states the limit as a literal and has to follow kCastDepthLimit.
  if (depth > kCastDepthLimit)
    return unexpected(fail(value, target, "nested value exceeds depth 16"));
  // Comes before the NULL test below, so even a NULL value can't be cast to the Null type. For
  // other targets NULL passes through unchanged.
  if (target.kind() == RK::Null)
    return unexpected(fail(value, target, "NULL is not a cast target"));
  if (value.is_null()) return value;
  // cast_reading leaves the value untouched, so it is still whole for the moves in the switch
  // below.
  if (auto r = cast_reading(value, target)) return std::move(*r);
  switch (target.kind()) {
    case RK::Text:
      return to_text(std::move(value), target);
    case RK::Blob:
      if (value.kind() == VK::Blob) return value;
      if (value.kind() == VK::Text) {
        const std::string& s = value.get<VK::Text>();
        return SqlValue::blob(Bytes(s.begin(), s.end()));
      }
      return unexpected(fail(value, target, "conversion is not supported"));
    case RK::Timestamp:
      return cast_to_timestamp(value);
    case RK::Date:
      return cast_to_date(value);
    case RK::Time:
      return cast_to_time(value);
    case RK::Interval:
      if (value.kind() == VK::Interval) return value;
      if (value.kind() == VK::Text) {
        const IntervalValue iv = MORVEL_TRY(cast_text_to_interval(value.get<VK::Text>()));
        return SqlValue::interval(iv);
      }
      return unexpected(fail(value, target, "conversion is not supported"));
    case RK::Json:
      return to_json(value, target);
    case RK::Array:
      return to_array(std::move(value), target, depth);
    case RK::Map:
      return to_map(std::move(value), target, depth);
    case RK::Struct:
      return to_struct(std::move(value), target, depth);
    case RK::Vector:
      return to_vector(value, target);
    default:
      break;
  }
  return unexpected(fail(value, target, "conversion is not supported"));
}

}  // namespace morvel::sql
