/*
 * Copies, moves and destroys SQL values whose payload owns memory, and renders decimals, dates,
 * times and intervals as text. The header's inline members test the kind first and come here when
 * a value involved owns memory. Each switch then picks the union member that the kind tag names,
 * so the tag and the live member must agree whenever one of these runs. Assignment across kinds is
 * composed of the other steps: copy the source, destroy the old payload, set the tag,
 * move-construct. The text functions stand apart and work on bare payloads.
 */
#include "sql/values/sql_value.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <variant>

namespace morvel::sql {

std::string_view sql_value_type_name(SqlValueKind kind) {
  // Indexed by the enumerator's number, so the order must follow SqlValueKind: Date is 10 and its
  // name sits at index 10. The lookup has no range check; the kind must be one of the 18.
  static constexpr std::array<std::string_view, 18> kNames = {
      "Null",   "Integer", "BigInt", "Float",    "Double",  "Text", "Blob",  "Boolean", "Timestamp",
      "Vector", "Date",    "Time",   "Interval", "Decimal", "Json", "Array", "Map",     "Struct"};
  return kNames[static_cast<size_t>(kind)];
}

std::string_view SqlValue::type_name() const { return sql_value_type_name(kind()); }

// The kinds that own memory; the plain kinds never reach these (the header copies their bytes).

void SqlValue::copy_construct(const SqlValue& o) {
  using enum SqlValueKind;
  // No payload object lives in the union yet, hence placement new and not assignment. If a copy
  // throws, the constructor that called this fails and the destructor never runs on the half-built
  // value.
  switch (o.kind_) {
    case Text:
      ::new (static_cast<void*>(&p_.text)) std::string(o.p_.text);
      return;
    case Blob:
      ::new (static_cast<void*>(&p_.blob)) Bytes(o.p_.blob);
      return;
    case Vector:
      ::new (static_cast<void*>(&p_.vector)) std::vector<float>(o.p_.vector);
      return;
    case Json:
      ::new (static_cast<void*>(&p_.json)) JsonValue(o.p_.json);
      return;
    case Array:
      ::new (static_cast<void*>(&p_.array)) SqlValue::Array(o.p_.array);
      return;
    case Map:
      ::new (static_cast<void*>(&p_.map)) SqlValue::Map(o.p_.map);
      return;
    case Struct:
      ::new (static_cast<void*>(&p_.structure)) SqlValue::Struct(o.p_.structure);
      return;
    default:
      copy_bytes(o);
      return;
  }
}

// The source keeps its kind and a moved-from payload, which its own destructor still destroys
// later. The caller sets this value's kind_.
void SqlValue::move_construct(SqlValue& o) noexcept {
  using enum SqlValueKind;
  switch (o.kind_) {
    case Text:
      ::new (static_cast<void*>(&p_.text)) std::string(std::move(o.p_.text));
      return;
    case Blob:
      ::new (static_cast<void*>(&p_.blob)) Bytes(std::move(o.p_.blob));
      return;
    case Vector:
      ::new (static_cast<void*>(&p_.vector)) std::vector<float>(std::move(o.p_.vector));
      return;
    case Json:
      ::new (static_cast<void*>(&p_.json)) JsonValue(std::move(o.p_.json));
      return;
    case Array:
      ::new (static_cast<void*>(&p_.array)) SqlValue::Array(std::move(o.p_.array));
      return;
    case Map:
      ::new (static_cast<void*>(&p_.map)) SqlValue::Map(std::move(o.p_.map));
      return;
    case Struct:
      ::new (static_cast<void*>(&p_.structure)) SqlValue::Struct(std::move(o.p_.structure));
      return;
    default:
      copy_bytes(o);
      return;
  }
}

// The union's own destructor is empty, so an owning payload has to be ended here by name. kind_
// stays as it was: the caller must build a new payload or let the value's life end. Nested kinds
// recurse through the destructors of their elements.
void SqlValue::destroy() noexcept {
  using enum SqlValueKind;
  switch (kind_) {
    case Text:
      p_.text.~basic_string();
      return;
    case Blob:
      p_.blob.~Bytes();
      return;
    case Vector:
      p_.vector.~vector();
      return;
    case Json:
      p_.json.~JsonValue();
      return;
    case Array:
      p_.array.~Array();
      return;
    case Map:
      p_.map.~Map();
      return;
    case Struct:
      p_.structure.~Struct();
      return;
    default:
      return;
  }
}

// Same kind: the payload is assigned (reusing its storage, as the variant did). Another kind:
// the copy is made first, so a copy that throws leaves the value as it was.
void SqlValue::copy_assign(const SqlValue& o) {
  using enum SqlValueKind;
  if (this == &o) return;
  if (kind_ == o.kind_) {
    switch (kind_) {
      case Text:
        p_.text = o.p_.text;
        return;
      case Blob:
        p_.blob = o.p_.blob;
        return;
      case Vector:
        p_.vector = o.p_.vector;
        return;
      case Json:
        p_.json = o.p_.json;
        return;
      case Array:
        p_.array = o.p_.array;
        return;
      case Map:
        p_.map = o.p_.map;
        return;
      case Struct:
        p_.structure = o.p_.structure;
        return;
      default:
        copy_bytes(o);
        return;
    }
  }
  // The copy also stands on its own when `o` is an element nested inside this value, since
  // move_assign destroys the old payload, and that element with it.
  SqlValue copy(o);
  move_assign(copy);
}

void SqlValue::move_assign(SqlValue& o) noexcept {
  using enum SqlValueKind;
  if (kind_ == o.kind_) {
    switch (kind_) {
      case Text:
        p_.text = std::move(o.p_.text);
        return;
      case Blob:
        p_.blob = std::move(o.p_.blob);
        return;
      case Vector:
        p_.vector = std::move(o.p_.vector);
        return;
      case Json:
        p_.json = std::move(o.p_.json);
        return;
      case Array:
        p_.array = std::move(o.p_.array);
        return;
      case Map:
        p_.map = std::move(o.p_.map);
        return;
      case Struct:
        p_.structure = std::move(o.p_.structure);
        return;
      default:
        copy_bytes(o);
        return;
    }
  }
  // destroy() reads kind_ to find the live member, so it must run before the tag is overwritten.
  if (!plain(kind_)) destroy();
  kind_ = o.kind_;
  if (plain(kind_)) {
    copy_bytes(o);
  } else {
    move_construct(o);
  }
}

void SqlValue::throw_wrong_kind() {
  // What std::get throws for a wrong alternative, so callers see the same exception and text
  // as when the payload was a std::variant.
  std::variant<std::monostate, int> v;
  (void)std::get<1>(v);
  // Not reached, because `v` holds index 0 and get<1> throws; it keeps the [[noreturn]] promise on
  // paper.
  std::abort();
}

void format_decimal(__int128 coefficient, uint8_t scale, std::string& out) {
  // The magnitude as unsigned 128 bits, so that −2^127 keeps all 39 digits.
  unsigned __int128 mag = coefficient < 0 ? -static_cast<unsigned __int128>(coefficient)
                                          : static_cast<unsigned __int128>(coefficient);
  // 2^127 has 39 digits, so 40 bytes hold any magnitude.
  char buf[40];
  size_t len = 0;
  // Digits come out lowest first and fill the buffer from its end. The body runs once even for
  // zero, which gives "0".
  do {
    buf[sizeof buf - 1 - len] = static_cast<char>('0' + static_cast<int>(mag % 10));
    mag /= 10;
    ++len;
  } while (mag != 0);
  const std::string_view digits(buf + sizeof buf - len, len);
  if (coefficient < 0) out.push_back('-');
  if (scale == 0) {
    out.append(digits);
  } else if (scale < len) {
    // Coefficient -1234 at scale 2 has four digits: "12", the point, then "34", giving "-12.34".
    out.append(digits.substr(0, len - scale));
    out.push_back('.');
    out.append(digits.substr(len - scale));
  } else {
    out += "0.";
    // Coefficient 5 at scale 3 has one digit, so two zeros are added: "0.005". With scale equal to
    // the digit count none are: 12 at scale 2 is "0.12".
    out.append(scale - len, '0');
    out.append(digits);
  }
}

std::string format_decimal(const DecimalValue& d) {
  std::string out;
  format_decimal(d.coefficient, d.scale, out);
  return out;
}

std::optional<std::string> date_text(int32_t days) {
  const CivilDate c = civil_from_days(days);
  if (!day_in_calendar(days)) return std::nullopt;
  // Years 0..9999 have four digits; others carry a sign, as the calendar library writes them.
  if (c.year >= 0 && c.year <= 9999) {
    return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  }
  // The sign is written apart from the number so that the zero padding counts digits alone: year
  // -1 gives "-0001", year 10000 gives "+10000".
  const int64_t mag = c.year < 0 ? -c.year : c.year;
  return fmt::format("{}{:04}-{:02}-{:02}", c.year < 0 ? '-' : '+', mag, c.month, c.day);
}

std::optional<std::string> time_text(int64_t micros) {
  int64_t secs = micros / 1000000;
  int64_t frac = micros % 1000000;
  // Division truncates toward zero, so -1 gives 0 seconds and -1 microseconds. Borrowing a second
  // turns that into -1 and 999999, which the range check below rejects; without it -1 would pass
  // as second 0.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  if (secs < 0 || secs > 86399) return std::nullopt;
  return fmt::format("{:02}:{:02}:{:02}.{:06}", secs / 3600, (secs / 60) % 60, secs % 60, frac);
}

std::string interval_text(const IntervalValue& v) {
  // Each count prints with its own sign: 1, -2 and 0 give "1 months -2 days 0 microseconds".
  return fmt::format("{} months {} days {} microseconds", v.months, v.days, v.micros);
}

}  // namespace morvel::sql

// Pairs with the header's extern template, which stops includers from instantiating the list's
// members themselves; they link against this one.
template class std::vector<morvel::sql::SqlValue>;
