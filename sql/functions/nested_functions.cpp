// Array, map and struct functions: building, searching, indexing, slicing and changing nested
// values. Every result is a fresh copy; arrays built here hold at most 100000 elements. Errors
// name the function in upper case ("ARRAY_CAT", "SUBSCRIPT", "SLICE", ...).
#include "common/utf8.h"
#include "sql/functions/cast.h"
#include "sql/functions/evaluation_errors.h"
#include "sql/functions/function_families.h"
#include "sql/values/sql_value_eq.h"

namespace morvel::sql {
namespace nested_functions {

// The error messages spell this limit out as text, so a change here must be made in them as well.
inline constexpr size_t kMaxArrayElements = 100000;

using K = SqlValueKind;
using Elements = SqlValue::Array;

// None for NULL, the elements of an ARRAY, else "expected ARRAY, found <kind>".
Result<const Elements*, ExecutorError> expect_array_argument(std::string_view name,
                                                             const SqlValue& v) {
  // NULL is a success carrying a null pointer, which callers must test before use. A non-null
  // pointer borrows from `v` and holds only while that argument is left alone.
  if (v.is_null()) return static_cast<const Elements*>(nullptr);
  if (const Elements* a = v.get_if<K::Array>()) return a;
  return unexpected(
      invalid_argument_error(name, "expected ARRAY, found " + std::string(v.type_name())));
}

// None for NULL, an INTEGER widened or a BIGINT, else "expected INTEGER, found <kind>".
Result<std::optional<int64_t>, ExecutorError> expect_integer_argument(std::string_view name,
                                                                      const SqlValue& v) {
  if (v.is_null()) return std::optional<int64_t>();
  if (const int32_t* i = v.get_if<K::Integer>()) return std::optional<int64_t>(*i);
  if (const int64_t* b = v.get_if<K::BigInt>()) return std::optional<int64_t>(*b);
  return unexpected(
      invalid_argument_error(name, "expected INTEGER, found " + std::string(v.type_name())));
}

ScalarResult make_array_value(std::string_view name, Elements elements) {
  if (elements.size() > kMaxArrayElements) {
    return unexpected(invalid_argument_error(name, "array exceeds 100000 elements"));
  }
  return SqlValue::array(std::move(elements));
}

// Takes the elements out of the argument slots instead of copying them, which is why the size is
// checked first. No arguments give an empty array.
ScalarResult array_value(std::span<SqlValue> args, const RowContext&) {
  if (args.size() > kMaxArrayElements) {
    return unexpected(invalid_argument_error("ARRAY", "array exceeds 100000 elements"));
  }
  Elements out(std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return SqlValue::array(std::move(out));
}

ScalarResult array_append(std::span<SqlValue> args, const RowContext&) {
  const Elements* a = MORVEL_TRY(expect_array_argument("ARRAY_APPEND", args[0]));
  if (!a) return SqlValue();
  // The test is >= because one element is about to be added: an array of 99999 may still grow, one
  // of 100000 may not.
  if (a->size() >= kMaxArrayElements) {
    return unexpected(invalid_argument_error("ARRAY_APPEND", "array exceeds 100000 elements"));
  }
  Elements out = *a;
  // Only the element's slot is moved from. `a` points into args[0], which stays intact; a NULL
  // element is appended like any other.
  out.push_back(std::move(args[1]));
  return SqlValue::array(std::move(out));
}

// The argument order is the reverse of array_append: element first, array second.
ScalarResult array_prepend(std::span<SqlValue> args, const RowContext&) {
  const Elements* a = MORVEL_TRY(expect_array_argument("ARRAY_PREPEND", args[1]));
  if (!a) return SqlValue();
  if (a->size() >= kMaxArrayElements) {
    return unexpected(invalid_argument_error("ARRAY_PREPEND", "array exceeds 100000 elements"));
  }
  Elements out;
  out.reserve(a->size() + 1);
  out.push_back(std::move(args[0]));
  out.insert(out.end(), a->begin(), a->end());
  return SqlValue::array(std::move(out));
}

ScalarResult array_cat(std::span<SqlValue> args, const RowContext&) {
  const Elements* a = MORVEL_TRY(expect_array_argument("ARRAY_CAT", args[0]));
  // Both arguments are checked before either NULL is acted on, so a NULL array beside a non-array
  // is an error, not NULL.
  const Elements* b = MORVEL_TRY(expect_array_argument("ARRAY_CAT", args[1]));
  if (!a || !b) return SqlValue();
  if (a->size() + b->size() > kMaxArrayElements) {
    return unexpected(invalid_argument_error("ARRAY_CAT", "array exceeds 100000 elements"));
  }
  Elements out;
  out.reserve(a->size() + b->size());
  out.insert(out.end(), a->begin(), a->end());
  out.insert(out.end(), b->begin(), b->end());
  return SqlValue::array(std::move(out));
}

// Drops every element equal to args[1] and keeps the rest in order; the result may be empty.
ScalarResult array_remove(std::span<SqlValue> args, const RowContext&) {
  const Elements* a = MORVEL_TRY(expect_array_argument("ARRAY_REMOVE", args[0]));
  if (!a) return SqlValue();
  Elements out;
  for (const SqlValue& e : *a) {
    if (!sql_value_eq(e, args[1])) out.push_back(e);
  }
  return make_array_value("ARRAY_REMOVE", std::move(out));
}

ScalarResult array_replace(std::span<SqlValue> args, const RowContext&) {
  const Elements* a = MORVEL_TRY(expect_array_argument("ARRAY_REPLACE", args[0]));
  if (!a) return SqlValue();
  Elements out;
  out.reserve(a->size());
  // args[2] is copied, not moved, since several elements may match and each needs its own
  // replacement.
  for (const SqlValue& e : *a) out.push_back(sql_value_eq(e, args[1]) ? args[2] : e);
  return make_array_value("ARRAY_REPLACE", std::move(out));
}

ScalarResult array_length(std::span<SqlValue> args, const RowContext&) {
  const Elements* a = MORVEL_TRY(expect_array_argument("ARRAY_LENGTH", args[0]));
  if (!a) return SqlValue();
  return SqlValue::integer(int32_t(a->size()));
}

ScalarResult array_position(std::span<SqlValue> args, const RowContext&) {
  const Elements* a = MORVEL_TRY(expect_array_argument("ARRAY_POSITION", args[0]));
  if (!a) return SqlValue();
  for (size_t i = 0; i < a->size(); ++i) {
    // Positions count from 1, as array_subscript expects, so a result can be used directly as a
    // selector. Without a match the answer is NULL, whereas array_positions gives an empty array.
    if (sql_value_eq((*a)[i], args[1])) return SqlValue::integer(int32_t(i + 1));
  }
  return SqlValue();
}

ScalarResult array_positions(std::span<SqlValue> args, const RowContext&) {
  const Elements* a = MORVEL_TRY(expect_array_argument("ARRAY_POSITIONS", args[0]));
  if (!a) return SqlValue();
  Elements out;
  for (size_t i = 0; i < a->size(); ++i) {
    if (sql_value_eq((*a)[i], args[1])) out.push_back(SqlValue::integer(int32_t(i + 1)));
  }
  return make_array_value("ARRAY_POSITIONS", std::move(out));
}

ScalarResult string_to_array(std::span<SqlValue> args, const RowContext&) {
  constexpr std::string_view kName = "STRING_TO_ARRAY";
  if (args[0].is_null()) return SqlValue();
  const std::string* text = args[0].get_if<K::Text>();
  const std::string* delimiter = args[1].get_if<K::Text>();
  // The order of the tests decides mixed cases: NULL text gives NULL whatever the delimiter is,
  // and a NULL delimiter gives NULL even if the first argument is not TEXT. The error is left for
  // a non-NULL delimiter with a wrong kind on either side.
  if (!text || !delimiter) {
    if (!args[1].is_null())
      return unexpected(invalid_argument_error(kName, "expected TEXT arguments"));
    return SqlValue();
  }
  // A third argument that is NULL or not TEXT leaves this pointer null, which turns the
  // replacement off without an error.
  const std::string* null_text = args.size() > 2 ? args[2].get_if<K::Text>() : nullptr;
  Elements out;
  // Each piece goes through here, so the limit stops a long text while it is being split, not
  // after the whole array is built.
  auto add = [&](std::string_view piece) -> Result<void, ExecutorError> {
    if (out.size() >= kMaxArrayElements) {
      return unexpected(invalid_argument_error(kName, "array exceeds 100000 elements"));
    }
    out.push_back(null_text && piece == *null_text ? SqlValue()
                                                   : SqlValue::text(std::string(piece)));
    return {};
  };
  const std::string_view s = *text;
  // An empty delimiter splits into characters. It needs its own loop because find would match it
  // at `start` each time and the other loop would never advance. Empty text gives an empty array
  // here.
  if (delimiter->empty()) {
    for (size_t pos = 0; pos < s.size();) {
      const size_t at = pos;
      decode_utf8_char(s, pos);
      MORVEL_TRY_VOID(add(s.substr(at, pos - at)));
    }
  } else {
    size_t start = 0;
    while (true) {
      // For 'a,b' the first hit is 1, giving 'a' and start = 2; the next search fails and the
      // rest, 'b', is added last. That final piece is added even if empty, so 'a,' gives 'a' and
      // '', and empty text gives one empty element. Matches do not overlap.
      const size_t hit = s.find(*delimiter, start);
      MORVEL_TRY_VOID(add(s.substr(start, hit == std::string_view::npos ? hit : hit - start)));
      if (hit == std::string_view::npos) break;
      start = hit + delimiter->size();
    }
  }
  return SqlValue::array(std::move(out));
}

ScalarResult array_to_string(std::span<SqlValue> args, const RowContext&) {
  constexpr std::string_view kName = "ARRAY_TO_STRING";
  const Elements* a = MORVEL_TRY(expect_array_argument(kName, args[0]));
  if (!a || args[1].is_null()) return SqlValue();
  const std::string* delimiter = args[1].get_if<K::Text>();
  if (!delimiter) return unexpected(invalid_argument_error(kName, "delimiter must be TEXT"));
  const std::string* null_text = args.size() > 2 ? args[2].get_if<K::Text>() : nullptr;
  std::string out;
  // Testing whether `out` is empty would not do: the elements '' and 'a' must give ',a', with the
  // delimiter after an empty first piece.
  bool first = true;
  for (const SqlValue& e : *a) {
    std::string piece;
    if (e.is_null()) {
      // A skipped NULL leaves no delimiter behind: 1, NULL, 3 joined by ',' gives '1,3', and with
      // '-' as the NULL text '1,-,3'.
      if (!null_text) continue;
      piece = *null_text;
    } else if (const std::string* t = e.get_if<K::Text>()) {
      piece = *t;
    } else {
      SqlValue text = MORVEL_TRY(cast_value(e, ResolvedType::text()));
      const std::string* cast_text = text.get_if<K::Text>();
      if (!cast_text)
        return unexpected(invalid_argument_error(kName, "array element is not scalar"));
      piece = *cast_text;
    }
    if (!first) out += *delimiter;
    out += piece;
    first = false;
  }
  return SqlValue::text(std::move(out));
}

ScalarResult map(std::span<SqlValue> args, const RowContext&) {
  const Elements* keys = MORVEL_TRY(expect_array_argument("MAP", args[0]));
  const Elements* values = MORVEL_TRY(expect_array_argument("MAP", args[1]));
  if (!keys || !values) return SqlValue();
  // Keys and values pair up by position, so arrays of different length have no meaning as a map. A
  // NULL value is accepted; a NULL key is not.
  if (keys->size() != values->size()) {
    return unexpected(invalid_argument_error("MAP", "key and value arrays must have equal length"));
  }
  SqlValue::Map out;
  out.reserve(keys->size());
  for (size_t i = 0; i < keys->size(); ++i) {
    if ((*keys)[i].is_null()) {
      return unexpected(invalid_argument_error("MAP", "map keys must not be NULL"));
    }
    out.push_back(SqlMapEntry{(*keys)[i], (*values)[i]});
  }
  return SqlValue::map(std::move(out));
}

// Arguments alternate between field name and value. Names are compared exactly, so 'a' and 'A' are
// two fields, and a NULL name fails as not being TEXT. The duplicate scan covers all earlier
// fields, so its cost grows with the square of the field count.
ScalarResult struct_pack(std::span<SqlValue> args, const RowContext&) {
  SqlValue::Struct out;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string* name = args[i].get_if<K::Text>();
    if (!name) return unexpected(invalid_argument_error("STRUCT_PACK", "field names must be TEXT"));
    for (const SqlStructField& f : out) {
      if (f.name == *name) {
        return unexpected(invalid_argument_error("STRUCT_PACK", "duplicate struct field name"));
      }
    }
    out.push_back(SqlStructField{*name, std::move(args[i + 1])});
  }
  return SqlValue::structure(std::move(out));
}

ScalarResult array_subscript(std::span<SqlValue> args, const RowContext&) {
  constexpr std::string_view kName = "SUBSCRIPT";
  const SqlValue& container = args[0];
  // The container's kind decides what the selector must be: an integer for an array, a key for a
  // map, a field name for a struct. A selector that finds nothing gives NULL, and one of the wrong
  // kind for an array or struct is an error. A NULL container answers before the selector is
  // examined.
  switch (container.kind()) {
    case K::Null:
      return SqlValue();
    case K::Array: {
      const std::optional<int64_t> k = MORVEL_TRY(expect_integer_argument(kName, args[1]));
      const Elements& a = container.get<K::Array>();
      // Positions run from 1 to the size; zero and negative values give NULL and do not count from
      // the end. Testing *k < 1 first keeps a negative number from becoming huge in the unsigned
      // cast.
      if (!k || *k < 1 || uint64_t(*k) > a.size()) return SqlValue();
      return a[size_t(*k - 1)];
    }
    case K::Map:
      // A scan from the front, so the first entry with an equal key wins.
      for (const SqlMapEntry& e : container.get<K::Map>()) {
        if (sql_value_eq(e.key, args[1])) return e.value;
      }
      return SqlValue();
    case K::Struct: {
      const std::string* field = args[1].get_if<K::Text>();
      if (!field)
        return unexpected(invalid_argument_error(kName, "struct field selector must be TEXT"));
      for (const SqlStructField& f : container.get<K::Struct>()) {
        if (f.name == *field) return f.value;
      }
      return SqlValue();
    }
    default:
      return unexpected(
          invalid_argument_error(kName, "cannot subscript " + std::string(container.type_name())));
  }
}

ScalarResult array_slice(std::span<SqlValue> args, const RowContext&) {
  constexpr std::string_view kName = "SLICE";
  const Elements* a = MORVEL_TRY(expect_array_argument(kName, args[0]));
  if (!a) return SqlValue();
  const std::optional<int64_t> start = MORVEL_TRY(expect_integer_argument(kName, args[1]));
  const std::optional<int64_t> end = MORVEL_TRY(expect_integer_argument(kName, args[2]));
  const int64_t length = int64_t(a->size());
  // A NULL start means the first element, and anything below 1 is raised to 1. A NULL end means
  // the last element.
  const int64_t s = start && *start > 1 ? *start : 1;
  const int64_t e = end ? *end : length;
  // This test must come before the iterators are formed: it ensures s <= length and s <= e, so the
  // range below cannot run backwards or start past the end. An empty array always returns here,
  // since s is at least 1.
  if (s > length || e < s) return SqlValue::array({});
  // Both bounds are inclusive: for five elements, start 2 and end 4 copy offsets 1 up to but not
  // including 4, the second to fourth. An end past the array is cut to its length.
  return SqlValue::array(Elements(a->begin() + (s - 1), a->begin() + std::min(e, length)));
}

}  // namespace nested_functions

// Several of these functions move values out of their argument slots, so whoever calls them must
// not read the arguments afterwards.
void register_nested_functions(FunctionRegistryBuilder& r) {
  namespace n = nested_functions;
  r.eager("array_value", &n::array_value);
  r.eager("list_value", &n::array_value);
  r.eager("array_append", &n::array_append);
  r.eager("array_prepend", &n::array_prepend);
  r.eager("array_cat", &n::array_cat);
  r.eager("array_remove", &n::array_remove);
  r.eager("array_replace", &n::array_replace);
  r.eager("array_length", &n::array_length);
  r.eager("array_position", &n::array_position);
  r.eager("array_positions", &n::array_positions);
  r.eager("string_to_array", &n::string_to_array);
  r.eager("array_to_string", &n::array_to_string);
  r.eager("map", &n::map);
  r.eager("struct_pack", &n::struct_pack);
  r.eager("array_subscript", &n::array_subscript);
  r.eager("array_slice", &n::array_slice);
}

}  // namespace morvel::sql
