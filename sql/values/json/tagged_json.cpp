/*
 * Writes SQL values as JSON that names their kind, such as {"Integer":5}, and reads that form
 * back. Writing is one recursive pass that appends to the caller's string. Reading takes two
 * steps: Parser turns the text into a Node tree and checks the syntax, then value_of and
 * entries_of apply the tagged rules to that tree and build the SqlValue. Both directions go
 * through kNames, so a change to a kind's payload has to be made in write_tagged_value and
 * value_of together. Entry lists, which also form the payload of a Struct, are arrays of [name,
 * value] pairs.
 */
#include "sql/values/json/tagged_json.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "sql/values/json/json_tree.h"
#include "sql/values/json/sql_json.h"

namespace morvel::sql {
namespace {

using K = SqlValueKind;

// The position in this table is the numeric value of the kind: the writer indexes it with the
// kind, and the reader casts the found position back. The order must therefore match SqlValueKind,
// and a new kind needs its name at the same position.
constexpr std::string_view kNames[] = {
    "Null",   "Integer", "BigInt", "Float",    "Double",  "Text", "Blob",  "Boolean", "Timestamp",
    "Vector", "Date",    "Time",   "Interval", "Decimal", "Json", "Array", "Map",     "Struct"};

void write_float(float f, std::string& out) {
  // Infinity and NaN have no JSON literal. Vector elements come through here as well, so a vector
  // can hold null among its numbers.
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  out += json_float_text(f);
}

void write_int128(__int128 v, std::string& out) {
  if (v == 0) {
    out += '0';
    return;
  }
  // The magnitude is taken in unsigned arithmetic because the lowest __int128 has no positive
  // counterpart; inverting and adding one gives 2^127 for it without signed overflow.
  unsigned __int128 m = v < 0 ? ~static_cast<unsigned __int128>(v) + 1 : v;
  // Digits come out lowest first and are appended from the end: 120 is stored as 0, 2, 1. The
  // longest magnitude has 39 digits, which fits.
  char buf[48];
  int n = 0;
  while (m > 0) {
    buf[n++] = char('0' + int(m % 10));
    m /= 10;
  }
  if (v < 0) out += '-';
  while (n > 0) out += buf[--n];
}

// A parsed JSON value that keeps repeated members and number literals, so the tagged rules
// (exactly one member, no repeats) can be checked.
struct Node {
  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  bool boolean = false;
  std::string text;  // number literal or decoded string
  std::vector<Node> items;
  // In input order, repeats included: {"a":1,"a":2} holds two members here, where a JsonNode would
  // hold one.
  std::vector<std::pair<std::string, Node>> members;
  bool is_null_node() const { return type == Type::Null; }
};

// A recursive descent reader over one text. It handles brackets, commas and colons itself and
// passes each scalar to read_json, so strings and numbers follow the same rules as elsewhere. pos_
// is the shared cursor and also the offset that fail reports, so it must point at the fault when
// fail is called. The text is only viewed and must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  Result<Node, std::string> document() {
    Node n = MORVEL_TRY(value(0));
    ws();
    // Exactly one value is allowed: in "1 2" the second number is left over and refused.
    if (pos_ != t_.size()) return fail("trailing characters");
    return n;
  }

 private:
  Result<Node, std::string> fail(std::string what) const {
    return unexpected(fmt::format("{} at byte {}", what, pos_));
  }
  void ws() {
    while (pos_ < t_.size() &&
           (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) {
      ++pos_;
    }
  }
  Result<Node, std::string> value(size_t depth) {
    ws();
    if (pos_ >= t_.size()) return fail("unexpected end of input");
    Node n;
    const char c = t_[pos_];
    if (c == '[' || c == '{') {
      // depth counts the containers already open, so the 127th level is entered at depth 126 and
      // the next one is refused. This also bounds the recursion here and in value_of, which walks
      // the finished tree. A tagged Array takes two levels, its object and its list, so at most 63
      // can be nested in one another.
      if (depth >= kJsonMaxDepth) return fail("nesting too deep");
      ++pos_;
      const char close = c == '[' ? ']' : '}';
      n.type = c == '[' ? Node::Type::Array : Node::Type::Object;
      ws();
      // The empty container is settled before the loop, which expects a value after each comma. In
      // [1,] the closing bracket is therefore read as a value and refused.
      if (pos_ < t_.size() && t_[pos_] == close) {
        ++pos_;
        return n;
      }
      while (true) {
        if (c == '{') {
          ws();
          Node key = MORVEL_TRY(value(depth + 1));
          // A key is read like any other value and checked afterwards, so its escapes are already
          // decoded when the text becomes the member's name.
          if (key.type != Node::Type::String) return fail("object key must be a string");
          ws();
          if (pos_ >= t_.size() || t_[pos_] != ':') return fail("expected ':'");
          ++pos_;
          Node v = MORVEL_TRY(value(depth + 1));
          n.members.emplace_back(std::move(key.text), std::move(v));
        } else {
          Node item = MORVEL_TRY(value(depth + 1));
          n.items.push_back(std::move(item));
        }
        ws();
        if (pos_ < t_.size() && t_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < t_.size() && t_[pos_] == close) {
          ++pos_;
          return n;
        }
        return fail("expected ',' or closing bracket");
      }
    }
    // Scalars: find the token's extent, let the strict JSON reader check and decode it.
    const size_t start = pos_;
    if (c == '"') {
      // A backslash is skipped together with the byte after it, so an escaped quote does not end
      // the string. Whether the escape itself is valid is left to read_json.
      ++pos_;
      while (pos_ < t_.size() && t_[pos_] != '"') pos_ += t_[pos_] == '\\' ? 2 : 1;
      if (pos_ >= t_.size()) return fail("unterminated string");
      ++pos_;
    } else {
      // Takes more than JSON allows on purpose: in 12abc the whole run becomes the token, and
      // read_json refuses it as one. The cast to uint8_t matters because isalnum is undefined for
      // negative char values.
      while (pos_ < t_.size() && (std::isalnum(uint8_t(t_[pos_])) || t_[pos_] == '-' ||
                                  t_[pos_] == '+' || t_[pos_] == '.')) {
        ++pos_;
      }
    }
    auto scalar = read_json(t_.substr(start, pos_ - start));
    if (!scalar || pos_ == start) {
      // The cursor goes back so that the error names the start of the token. An empty token, as
      // with a stray comma, also ends here.
      pos_ = start;
      return fail("invalid JSON value");
    }
    // Arrays and objects were handled above, so only the four scalar types can appear.
    if (scalar->is_null()) {
      n.type = Node::Type::Null;
    } else if (const bool* b = scalar->get_if<bool>()) {
      n.type = Node::Type::Bool;
      n.boolean = *b;
    } else if (const auto* num = scalar->get_if<JsonNode::Number>()) {
      n.type = Node::Type::Number;
      n.text = num->literal;
    } else if (const auto* s = scalar->get_if<std::string>()) {
      n.type = Node::Type::String;
      n.text = *s;
    }
    return n;
  }

  std::string_view t_;
  size_t pos_ = 0;
};

using R = Result<SqlValue, std::string>;

std::string bad(std::string_view variant, std::string_view what) {
  return fmt::format("invalid {} payload: {}", variant, what);
}

// A JSON integer (no fraction or exponent) within [lo, hi].
Result<__int128, std::string> integer(const Node& n, __int128 lo, __int128 hi,
                                      std::string_view variant) {
  if (n.type != Node::Type::Number) return unexpected(bad(variant, "expected an integer"));
  const std::string& s = n.text;
  // Judged by spelling, not by value: 1.0 and 1e3 are refused although both are whole numbers.
  if (s.find_first_of(".eE") != std::string::npos) {
    return unexpected(bad(variant, "expected an integer"));
  }
  const bool neg = s[0] == '-';
  unsigned __int128 m = 0;
  // The largest magnitude allowed for the sign at hand. With the int32 bounds that is 2147483648
  // after a minus and 2147483647 otherwise.
  const unsigned __int128 limit =
      neg ? ~static_cast<unsigned __int128>(lo) + 1 : static_cast<unsigned __int128>(hi);
  for (size_t i = neg ? 1 : 0; i < s.size(); ++i) {
    const unsigned d = unsigned(s[i] - '0');
    // Tests before multiplying, so m never passes the limit or wraps. For 2147483648 without a
    // sign, m is 214748364 and the last digit 8 exceeds 7, so it is refused.
    if (m > limit / 10 || (m == limit / 10 && d > unsigned(limit % 10))) {
      return unexpected(bad(variant, "integer out of range"));
    }
    m = m * 10 + d;
  }
  // Takes -0 as well, so m is at least 1 below.
  if (m == 0) return __int128(0);
  if (neg && lo >= 0) return unexpected(bad(variant, "integer out of range"));
  // For the lowest __int128, m is 2^127, which the signed type cannot hold. Subtracting one first,
  // negating, and subtracting one again stays in range.
  return neg ? -static_cast<__int128>(m - 1) - 1 : static_cast<__int128>(m);
}

Result<double, std::string> number(const Node& n, std::string_view variant) {
  if (n.type != Node::Type::Number) return unexpected(bad(variant, "expected a number"));
  // The literal already passed read_json, so strtod consumes all of it. A literal too large for a
  // double becomes infinity instead of an error.
  return std::strtod(n.text.c_str(), nullptr);
}

// Members of an Interval or Decimal object by name (missing or repeated is an error, others
// ignored), or the array form in the given order.
Result<std::vector<const Node*>, std::string> fields(const Node& n,
                                                     std::initializer_list<std::string_view> names,
                                                     std::string_view variant) {
  // The pointers lead into n, so the result is usable only as long as n lives. A null slot means
  // the name has not been seen yet, which serves both the repeat check and the missing check.
  std::vector<const Node*> out(names.size(), nullptr);
  if (n.type == Node::Type::Array) {
    if (n.items.size() != names.size()) return unexpected(bad(variant, "wrong element count"));
    // The array form has no names, so the position decides: [1,2,3] for an Interval means months
    // 1, days 2, micros 3.
    for (size_t i = 0; i < names.size(); ++i) out[i] = &n.items[i];
    return out;
  }
  if (n.type != Node::Type::Object) return unexpected(bad(variant, "expected object or array"));
  for (const auto& [key, value] : n.members) {
    size_t i = 0;
    for (std::string_view name : names) {
      if (key == name) {
        if (out[i]) return unexpected(bad(variant, "repeated member " + key));
        out[i] = &value;
      }
      ++i;
    }
  }
  size_t i = 0;
  for (std::string_view name : names) {
    if (!out[i++]) return unexpected(bad(variant, "missing member " + std::string(name)));
  }
  return out;
}

// Declared ahead because the two functions call each other: a Struct payload is an entry list, and
// each entry holds a tagged value.
Result<TaggedEntries, std::string> entries_of(const Node& n);

// Null is accepted in two forms, the bare string "Null" and {"Null":null}. A bare string naming
// another kind gets its own message, so a forgotten payload is not reported as an unknown variant.
R value_of(const Node& n) {
  if (n.type == Node::Type::String) {
    if (n.text == "Null") return SqlValue::null();
    for (std::string_view name : kNames) {
      if (n.text == name) return unexpected(fmt::format("variant {} needs a payload", name));
    }
    return unexpected(
        fmt::format("unknown variant {:?}; expected one of {}", n.text, fmt::join(kNames, ", ")));
  }
  // Relies on Node keeping repeats: {"Text":"a","Text":"b"} counts as two members and is refused.
  if (n.type != Node::Type::Object || n.members.size() != 1) {
    return unexpected(std::string("expected a variant name or an object with one member"));
  }
  const std::string& name = n.members[0].first;
  const Node& p = n.members[0].second;
  size_t kind = 0;
  while (kind < std::size(kNames) && kNames[kind] != name) ++kind;
  if (kind == std::size(kNames)) {
    return unexpected(
        fmt::format("unknown variant {:?}; expected one of {}", name, fmt::join(kNames, ", ")));
  }
  constexpr __int128 i32lo = std::numeric_limits<int32_t>::min();
  constexpr __int128 i32hi = std::numeric_limits<int32_t>::max();
  constexpr __int128 i64lo = std::numeric_limits<int64_t>::min();
  constexpr __int128 i64hi = std::numeric_limits<int64_t>::max();
  switch (K(kind)) {
    case K::Null:
      if (!p.is_null_node()) return unexpected(bad(name, "expected null"));
      return SqlValue::null();
    case K::Integer:
      // The range check comes before the cast, so narrowing from __int128 loses nothing. The other
      // integer kinds do the same with their own bounds.
      return SqlValue::integer(int32_t(MORVEL_TRY(integer(p, i32lo, i32hi, name))));
    case K::Date:
      return SqlValue::date(int32_t(MORVEL_TRY(integer(p, i32lo, i32hi, name))));
    case K::BigInt:
      return SqlValue::big_int(int64_t(MORVEL_TRY(integer(p, i64lo, i64hi, name))));
    case K::Timestamp:
      return SqlValue::timestamp(int64_t(MORVEL_TRY(integer(p, i64lo, i64hi, name))));
    case K::Time:
      return SqlValue::time(int64_t(MORVEL_TRY(integer(p, i64lo, i64hi, name))));
    case K::Float:
      return SqlValue::float32(float(MORVEL_TRY(number(p, name))));
    case K::Double:
      return SqlValue::float64(MORVEL_TRY(number(p, name)));
    case K::Text:
    case K::Json: {
      if (p.type != Node::Type::String) return unexpected(bad(name, "expected a string"));
      if (K(kind) == K::Text) return SqlValue::text(p.text);
      return SqlValue::json(JsonValue::from_canonical(p.text));
    }
    case K::Blob: {
      if (p.type != Node::Type::Array) return unexpected(bad(name, "expected an array"));
      Bytes b;
      b.reserve(p.items.size());
      for (const Node& e : p.items) {
        // One byte per element; 256 or -1 is refused rather than wrapped.
        const __int128 x = MORVEL_TRY(integer(e, 0, 255, name));
        b.push_back(uint8_t(x));
      }
      return SqlValue::blob(std::move(b));
    }
    case K::Boolean:
      if (p.type != Node::Type::Bool) return unexpected(bad(name, "expected true or false"));
      return SqlValue::boolean(p.boolean);
    case K::Vector: {
      if (p.type != Node::Type::Array) return unexpected(bad(name, "expected an array"));
      std::vector<float> v;
      v.reserve(p.items.size());
      for (const Node& e : p.items) {
        const double x = MORVEL_TRY(number(e, name));
        v.push_back(float(x));
      }
      return SqlValue::vector(std::move(v));
    }
    case K::Interval: {
      auto f = MORVEL_TRY(fields(p, {"months", "days", "micros"}, name));
      const __int128 months = MORVEL_TRY(integer(*f[0], i32lo, i32hi, name));
      const __int128 days = MORVEL_TRY(integer(*f[1], i32lo, i32hi, name));
      const __int128 micros = MORVEL_TRY(integer(*f[2], i64lo, i64hi, name));
      return SqlValue::interval(IntervalValue{int32_t(months), int32_t(days), int64_t(micros)});
    }
    case K::Decimal: {
      auto f = MORVEL_TRY(fields(p, {"coefficient", "scale"}, name));
      const __int128 c = MORVEL_TRY(integer(*f[0], std::numeric_limits<__int128>::min(),
                                            std::numeric_limits<__int128>::max(), name));
      // The bounds are those of uint8_t, so the cast below keeps the number.
      const __int128 scale = MORVEL_TRY(integer(*f[1], 0, 255, name));
      return SqlValue::decimal(c, uint8_t(scale));
    }
    case K::Array: {
      if (p.type != Node::Type::Array) return unexpected(bad(name, "expected an array"));
      SqlValue::Array a;
      for (const Node& e : p.items) {
        SqlValue x = MORVEL_TRY(value_of(e));
        a.push_back(std::move(x));
      }
      return SqlValue::array(std::move(a));
    }
    case K::Map: {
      if (p.type != Node::Type::Array) return unexpected(bad(name, "expected an array"));
      SqlValue::Map m;
      for (const Node& e : p.items) {
        // Pairs instead of an object, because a key can be of any kind and is itself a tagged
        // value, as in [[{"Integer":1},{"Text":"x"}]].
        if (e.type != Node::Type::Array || e.items.size() != 2) {
          return unexpected(bad(name, "expected [key, value] pairs"));
        }
        // Both values first: a failure returning from inside the braced initializer would
        // skip the destructor of the key already moved into it.
        SqlValue key = MORVEL_TRY(value_of(e.items[0]));
        SqlValue value = MORVEL_TRY(value_of(e.items[1]));
        m.push_back(SqlMapEntry{std::move(key), std::move(value)});
      }
      return SqlValue::map(std::move(m));
    }
    case K::Struct: {
      // Fields come as a list of pairs, which keeps their order and repeated names.
      TaggedEntries list = MORVEL_TRY(entries_of(p));
      SqlValue::Struct s;
      for (auto& [field, v] : list) s.push_back(SqlStructField{std::move(field), std::move(v)});
      return SqlValue::structure(std::move(s));
    }
  }
  return unexpected(std::string("unknown variant"));
}

// Names are plain strings and only the second element is tagged, as in [["a",{"Integer":1}]]. An
// empty list is valid and gives no entries.
Result<TaggedEntries, std::string> entries_of(const Node& n) {
  if (n.type != Node::Type::Array) return unexpected(std::string("expected an entry list"));
  TaggedEntries out;
  for (const Node& e : n.items) {
    if (e.type != Node::Type::Array || e.items.size() != 2 ||
        e.items[0].type != Node::Type::String) {
      return unexpected(std::string("expected [name, value] entries"));
    }
    SqlValue val = MORVEL_TRY(value_of(e.items[1]));
    out.emplace_back(e.items[0].text, std::move(val));
  }
  return out;
}

}  // namespace

// to_chars on a float looks for the shortest digits that identify that float, so 0.1f gives 0.1,
// without the extra digits it would show as a double. The plain range also differs from
// json_double_text: 0.000001 is still plain, and 1e+13 is already scientific.
std::string json_float_text(float v) {
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[48];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return shortest_number_text(std::string_view(buf, size_t(res.ptr - buf)), -6, 12);
}

// Appends to out without clearing it, which lets containers recurse into the same string.
void write_tagged_value(const SqlValue& value, std::string& out) {
  const K k = value.kind();
  // Null has no payload and is written as a bare string, so it returns before the wrapping object
  // is opened.
  if (k == K::Null) {
    out += "\"Null\"";
    return;
  }
  // Opens the object that the last line of the function closes; each case in between must append
  // exactly one complete JSON value.
  out += "{\"";
  out += kNames[size_t(k)];
  out += "\":";
  switch (k) {
    case K::Null:
      break;
    case K::Integer:
      out += std::to_string(value.get<K::Integer>());
      break;
    case K::Date:
      out += std::to_string(value.get<K::Date>());
      break;
    case K::BigInt:
      out += std::to_string(value.get<K::BigInt>());
      break;
    case K::Timestamp:
      out += std::to_string(value.get<K::Timestamp>());
      break;
    case K::Time:
      out += std::to_string(value.get<K::Time>());
      break;
    case K::Float:
      write_float(value.get<K::Float>(), out);
      break;
    case K::Double: {
      const double d = value.get<K::Double>();
      out += std::isfinite(d) ? json_double_text(d) : "null";
      break;
    }
    case K::Text:
      write_json_string(value.get<K::Text>(), out);
      break;
    case K::Json:
      // The document is embedded as an escaped string, not as nested JSON, so its text is kept
      // character for character: {"Json":"{\"a\":1}"}.
      write_json_string(value.get<K::Json>().text(), out);
      break;
    case K::Blob: {
      out += '[';
      bool first = true;
      for (uint8_t b : value.get<K::Blob>()) {
        if (!first) out += ',';
        first = false;
        // to_string writes the byte as a decimal number; appending b itself would add a raw
        // character.
        out += std::to_string(b);
      }
      out += ']';
      break;
    }
    case K::Boolean:
      out += value.get<K::Boolean>() ? "true" : "false";
      break;
    case K::Vector: {
      out += '[';
      bool first = true;
      for (float f : value.get<K::Vector>()) {
        if (!first) out += ',';
        first = false;
        write_float(f, out);
      }
      out += ']';
      break;
    }
    case K::Interval: {
      const IntervalValue& i = value.get<K::Interval>();
      // Doubled braces are fmt's way to write a single one, giving
      // {"months":1,"days":2,"micros":3}. The names must match those the reader passes to fields.
      out += fmt::format("{{\"months\":{},\"days\":{},\"micros\":{}}}", i.months, i.days, i.micros);
      break;
    }
    case K::Decimal: {
      const DecimalValue& d = value.get<K::Decimal>();
      out += "{\"coefficient\":";
      // Neither std::to_string nor a 64-bit cast can take the full coefficient, hence the separate
      // writer.
      write_int128(d.coefficient, out);
      out += fmt::format(",\"scale\":{}}}", d.scale);
      break;
    }
    case K::Array: {
      out += '[';
      bool first = true;
      for (const SqlValue& e : value.get<K::Array>()) {
        if (!first) out += ',';
        first = false;
        write_tagged_value(e, out);
      }
      out += ']';
      break;
    }
    case K::Map: {
      out += '[';
      bool first = true;
      for (const SqlMapEntry& e : value.get<K::Map>()) {
        if (!first) out += ',';
        first = false;
        out += '[';
        write_tagged_value(e.key, out);
        out += ',';
        write_tagged_value(e.value, out);
        out += ']';
      }
      out += ']';
      break;
    }
    case K::Struct: {
      out += '[';
      bool first = true;
      for (const SqlStructField& f : value.get<K::Struct>()) {
        if (!first) out += ',';
        first = false;
        out += '[';
        // A field name is a plain JSON string, while the value beside it is tagged.
        write_json_string(f.name, out);
        out += ',';
        write_tagged_value(f.value, out);
        out += ']';
      }
      out += ']';
      break;
    }
  }
  out += '}';
}

// Gives the same layout as a Struct payload, so entries_of reads both. An empty list is written as
// [].
void write_tagged_entries(const TaggedEntries& entries, std::string& out) {
  out += '[';
  bool first = true;
  for (const auto& [name, value] : entries) {
    if (!first) out += ',';
    first = false;
    out += '[';
    write_json_string(name, out);
    out += ',';
    write_tagged_value(value, out);
    out += ']';
  }
  out += ']';
}

// The whole text is parsed before any value is built, so a syntax error at the end wins over a
// wrong payload near the start. Syntax errors carry a byte offset; errors from value_of do not,
// since Node keeps no positions.
Result<SqlValue, std::string> read_tagged_value(std::string_view text) {
  Parser parser(text);
  const Node n = MORVEL_TRY(parser.document());
  return value_of(n);
}

Result<TaggedEntries, std::string> read_tagged_entries(std::string_view text) {
  Parser parser(text);
  const Node n = MORVEL_TRY(parser.document());
  // The list stands at the top level without a kind name around it, so a text such as
  // {"Struct":[]} is refused here.
  return entries_of(n);
}

}  // namespace morvel::sql
