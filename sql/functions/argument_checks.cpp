/*
 * Decides whether the typed arguments of a scalar function call are acceptable and which type the
 * call yields. Most checks are built from `require`, which tests a range of arguments against a
 * set of kinds and lets NULL through; array checks unwrap element types and look for a common one.
 * The type rules repeat the same widening on plain types. They lean on the check having passed,
 * and so treat an argument that is absent or not an array as NULL rather than report it. Nothing
 * here counts arguments in general, so the checks that index directly need the count accepted
 * beforehand.
 */
#include "sql/functions/argument_checks.h"

#include <fmt/format.h>

#include <initializer_list>
#include <string>

#include "sql/functions/implicit_coercion.h"
#include "sql/functions/sql_type_name.h"

namespace morvel::sql::scalar_rules {
namespace {

using K = ResolvedType::Kind;

// The error carries the start of the offending argument, so the caller must pass the argument at
// fault and not the one it was compared with.
PlannerError mismatch_at(const TypedExpr& arg, std::string expected) {
  return PlannerError::type_mismatch(std::move(expected),
                                     std::string(arg.resolved_type.type_name()),
                                     arg.span.start.line, arg.span.start.column);
}

// For rules about the call as a whole; unlike mismatch_at, it gives no source position.
PlannerError invalid(std::string message) {
  return PlannerError::InvalidExpression{std::move(message)};
}

bool in(K k, std::initializer_list<K> set) {
  for (K s : set) {
    if (s == k) return true;
  }
  return false;
}

// Arguments [from, to) must have one of `accepted` kinds (NULL always passes).
Check require(const Args& args, size_t from, size_t to, std::initializer_list<K> accepted,
              const char* expected) {
  // The range is clipped to the arguments present, so an absent optional argument passes: with two
  // arguments, the range [2, 3) of check_pad is empty.
  for (size_t i = from; i < to && i < args.size(); ++i) {
    const K k = args[i].resolved_type.kind();
    if (k != K::Null && !in(k, accepted)) return unexpected(mismatch_at(args[i], expected));
  }
  return {};
}

Check require_all(const Args& args, std::initializer_list<K> accepted, const char* expected) {
  return require(args, 0, args.size(), accepted, expected);
}

constexpr std::initializer_list<K> kNumeric = {K::Integer, K::BigInt, K::Float, K::Double};
constexpr std::initializer_list<K> kTemporal = {K::Timestamp, K::Date, K::Time};
constexpr std::initializer_list<K> kTemporalOrText = {K::Timestamp, K::Date, K::Time, K::Text};
constexpr std::initializer_list<K> kText = {K::Text};

// Tests the expression and not its type: a text column or a NULL literal gives false.
bool is_string_literal(const TypedExpr& e) {
  const auto* lit = e.as<TypedExprKind::Literal>();
  return lit != nullptr && lit->literal.kind == ast::Literal::Kind::String;
}

// The element type of an array argument (NULL for a NULL argument), or "expected ARRAY".
Result<ResolvedType, PlannerError> array_element(const ResolvedType& t) {
  // A NULL array has no known element type; returning Null lets it combine with whatever the other
  // arguments bring.
  if (t.kind() == K::Null) return ResolvedType::null();
  if (t.kind() == K::Array) return t.array_payload()->element.get();
  return unexpected(invalid(fmt::format("expected ARRAY, found {}", sql_type_name(t))));
}

// Just success or failure matters here; the common type is dropped and worked out again by the
// matching type rule.
Check common_of(Types types) {
  MORVEL_TRY(common_element_type(types));
  return {};
}

// Numeric pairs agree; anything else only when structurally equal.
Check same_type_from(const Args& args, size_t from) {
  const TypedExpr* first = nullptr;
  for (size_t i = from; i < args.size(); ++i) {
    const ResolvedType& t = args[i].resolved_type;
    // NULL arguments neither fail nor become the reference, so (NULL, INTEGER, DOUBLE) is compared
    // from INTEGER on and passes.
    if (t.kind() == K::Null) continue;
    if (first == nullptr) {
      first = &args[i];
      continue;
    }
    const ResolvedType& f = first->resolved_type;
    // Each argument is compared with the first non-NULL one, not with its neighbour. For (TEXT,
    // INTEGER) the error points at the second argument and names the type of the first as
    // expected.
    if ((is_numeric(f) && is_numeric(t)) || f == t) continue;
    return unexpected(mismatch_at(args[i], std::string(f.type_name())));
  }
  return {};
}

}  // namespace

bool is_numeric(const ResolvedType& t) { return in(t.kind(), kNumeric); }

// Both types must be numeric, because any other pair of different kinds without a FLOAT or DOUBLE
// would fall through to BIGINT.
ResolvedType widen_numeric(const ResolvedType& a, const ResolvedType& b) {
  const K x = a.kind(), y = b.kind();
  if (x == y) return a;
  if (x == K::Double || y == K::Double) return ResolvedType::simple(K::Double);
  // This pair must be caught before the plain FLOAT case below, which would otherwise give FLOAT.
  // INTEGER with FLOAT does stay FLOAT.
  if ((x == K::BigInt && y == K::Float) || (x == K::Float && y == K::BigInt)) {
    return ResolvedType::simple(K::Double);
  }
  if (x == K::Float || y == K::Float) return ResolvedType::simple(K::Float);
  // Of the numeric pairs, just INTEGER with BIGINT is left here.
  return ResolvedType::big_int();
}

TypeResult common_element_type(const Types& types) {
  ResolvedType running = ResolvedType::null();
  for (const auto& t : types) {
    // While nothing but NULL has been seen, the next type is taken over as it is. NULL, INTEGER,
    // FLOAT, BIGINT runs through INTEGER and FLOAT to DOUBLE.
    if (running.kind() == K::Null) {
      running = t;
    } else if (t.kind() == K::Null || t == running) {
      continue;
    } else if (is_numeric(t) && is_numeric(running)) {
      // Widening works on the outermost type alone: two array types are not numeric, so they have
      // to compare equal.
      running = widen_numeric(running, t);
    } else {
      return unexpected(invalid("nested values require a common element type"));
    }
  }
  return running;
}

// Accepts any arguments, for entries that have no type rule to enforce.
Check check_none(const Args&) { return {}; }
Check check_text_args(const Args& a) { return require_all(a, kText, "Text"); }
Check check_numeric_args(const Args& a) { return require_all(a, kNumeric, "Numeric"); }
Check check_text_or_blob(const Args& a) {
  return require_all(a, {K::Text, K::Blob}, "Text or Blob");
}
Check check_bigint_args(const Args& a) { return require_all(a, {K::BigInt}, "BigInt"); }
Check check_integer_args(const Args& a) {
  return require_all(a, {K::Integer, K::BigInt}, "Integer");
}
Check check_timestamp_args(const Args& a) { return require_all(a, {K::Timestamp}, "Timestamp"); }
Check check_temporal_or_text(const Args& a) {
  return require_all(a, kTemporalOrText, "Temporal or Text");
}
// Looks at the first argument alone; later ones pass unchecked.
Check check_vector_arg(const Args& a) { return require(a, 0, 1, {K::Vector}, "Vector"); }

// The first argument is the time value, and any number of further ones must be text.
Check check_datetime(const Args& a) {
  MORVEL_TRY_VOID(require(a, 0, 1, kTemporalOrText, "Temporal or Text"));
  return require(a, 1, a.size(), kText, "Text");
}
Check check_field_and_timestamp(const Args& a) {
  MORVEL_TRY_VOID(require(a, 0, 1, kText, "Text"));
  return require(a, 1, a.size(), {K::Timestamp}, "Timestamp");
}
Check check_timestamp_and_format(const Args& a) {
  MORVEL_TRY_VOID(require(a, 0, 1, {K::Timestamp}, "Timestamp"));
  return require(a, 1, a.size(), kText, "Text");
}
Check check_encode(const Args& a) {
  MORVEL_TRY_VOID(require(a, 0, 1, {K::Blob}, "Blob"));
  return require(a, 1, a.size(), kText, "Text");
}
// Every argument after the first may be of any numeric kind, FLOAT and DOUBLE included.
Check check_substr(const Args& a) {
  MORVEL_TRY_VOID(require(a, 0, 1, kText, "Text"));
  return require(a, 1, a.size(), kNumeric, "Numeric");
}
Check check_text_and_count(const Args& a) {
  MORVEL_TRY_VOID(require(a, 0, 1, kText, "Text"));
  return require(a, 1, 2, kNumeric, "Numeric");
}
// The third argument is optional: its range is empty when the call has two.
Check check_pad(const Args& a) {
  MORVEL_TRY_VOID(require(a, 0, 1, kText, "Text"));
  MORVEL_TRY_VOID(require(a, 1, 2, kNumeric, "Numeric"));
  return require(a, 2, 3, kText, "Text");
}
Check check_split_part(const Args& a) {
  MORVEL_TRY_VOID(require(a, 0, 2, kText, "Text"));
  return require(a, 2, 3, kNumeric, "Numeric");
}
// The accepted kinds depend on the count: one argument may be a number or text, two must both be
// text. Other counts pass here, so they have to be refused by the argument count.
Check check_to_timestamp(const Args& a) {
  if (a.size() == 1) {
    return require(a, 0, 1, {K::Integer, K::BigInt, K::Float, K::Double, K::Text},
                   "Numeric or Text");
  }
  if (a.size() == 2) return require_all(a, kText, "Text");
  return {};
}
Check check_json_path_args(const Args& a) {
  MORVEL_TRY_VOID(require(a, 0, 1, {K::Json, K::Text}, "JSON or Text"));
  return require(a, 1, a.size(), kText, "Text");
}
// The second argument may be text or an integer, in contrast to check_json_path_args, which takes
// text alone.
Check check_json_extract(const Args& a) {
  MORVEL_TRY_VOID(require(a, 0, 1, {K::Json, K::Text}, "JSON or Text"));
  return require(a, 1, 2, {K::Text, K::Integer, K::BigInt}, "Text or Integer");
}
Check check_date_add(const Args& a) {
  MORVEL_TRY_VOID(require(a, 0, 1, kTemporal, "Date, Time, or Timestamp"));
  return require(a, 1, 2, {K::Interval}, "Interval");
}
// Both arguments must have the same type unless one is NULL: DATE with TIMESTAMP passes the kind
// test but is refused below, at the second argument.
Check check_age(const Args& a) {
  MORVEL_TRY_VOID(require_all(a, {K::Date, K::Timestamp}, "Date or Timestamp"));
  if (a.size() == 2) {
    const ResolvedType& x = a[0].resolved_type;
    const ResolvedType& y = a[1].resolved_type;
    if (x.kind() != K::Null && y.kind() != K::Null && !(x == y)) {
      return unexpected(mismatch_at(a[1], std::string(x.type_name())));
    }
  }
  return {};
}

// Names sit at even indices and must be literals, since struct_pack_type reads the field names
// from them while the call is being typed. Values may have any type, and an empty call passes.
Check check_struct_pack(const Args& a) {
  if (a.size() % 2 != 0) return unexpected(invalid("STRUCT_PACK expects name/value pairs"));
  for (size_t i = 0; i < a.size(); i += 2) {
    if (!is_string_literal(a[i])) {
      return unexpected(invalid("STRUCT_PACK field names must be string literals"));
    }
  }
  return {};
}
// Labels at even indices need the type text or NULL but may be any expression, unlike the names of
// STRUCT_PACK. Values are not checked.
Check check_json_object(const Args& a) {
  if (a.size() % 2 != 0) return unexpected(invalid("JSON_OBJECT expects label/value pairs"));
  for (size_t i = 0; i < a.size(); i += 2) MORVEL_TRY_VOID(require(a, i, i + 1, kText, "Text"));
  return {};
}

namespace {
// One document followed by pairs makes an odd count of at least three: 3 or 5 arguments pass, 1
// and 4 do not. Paths are at indices 1, 3 and so on; the values after them may have any type.
Check json_update(const Args& a, std::initializer_list<K> first, const char* first_expected) {
  if (a.size() < 3 || a.size() % 2 == 0) {
    return unexpected(invalid("JSON update expects JSON followed by path/value pairs"));
  }
  MORVEL_TRY_VOID(require(a, 0, 1, first, first_expected));
  for (size_t i = 1; i < a.size(); i += 2) MORVEL_TRY_VOID(require(a, i, i + 1, kText, "Text"));
  return {};
}
}  // namespace

Check check_jsonb_update(const Args& a) {
  return json_update(a, {K::Json, K::Text}, "JSON or Text");
}
// The document must be text here, whereas check_jsonb_update also takes JSON.
Check check_json_update(const Args& a) { return json_update(a, kText, "Text"); }

// Reads a[0] without a size test, as the array checks below do with their own indices, so the
// argument count must have been accepted first.
Check check_array_arg(const Args& a) {
  MORVEL_TRY(array_element(a[0].resolved_type));
  return {};
}
Check check_array_to_string(const Args& a) {
  MORVEL_TRY(array_element(a[0].resolved_type));
  return require(a, 1, a.size(), kText, "Text");
}
// The element has to share a type with the array's elements: DOUBLE goes with an INTEGER array,
// TEXT does not. With a NULL array any element passes.
Check check_array_and_element(const Args& a) {
  ResolvedType e = MORVEL_TRY(array_element(a[0].resolved_type));
  return common_of({std::move(e), a[1].resolved_type});
}
Check check_element_and_array(const Args& a) {
  ResolvedType e = MORVEL_TRY(array_element(a[1].resolved_type));
  return common_of({a[0].resolved_type, std::move(e)});
}
Check check_two_arrays(const Args& a) {
  ResolvedType e1 = MORVEL_TRY(array_element(a[0].resolved_type));
  ResolvedType e2 = MORVEL_TRY(array_element(a[1].resolved_type));
  return common_of({std::move(e1), std::move(e2)});
}
// The array's elements, the value sought and its replacement must all agree on one type.
Check check_array_replace(const Args& a) {
  ResolvedType e = MORVEL_TRY(array_element(a[0].resolved_type));
  return common_of({std::move(e), a[1].resolved_type, a[2].resolved_type});
}
// Keys and values are tested separately, as the two arrays need no common element type.
Check check_map_arrays(const Args& a) {
  MORVEL_TRY(array_element(a[0].resolved_type));
  MORVEL_TRY(array_element(a[1].resolved_type));
  return {};
}
Check check_array_slice(const Args& a) {
  MORVEL_TRY(array_element(a[0].resolved_type));
  // Bounds are tested by kind and not through `require`, which gives them their own message; NULL
  // bounds pass.
  for (size_t i = 1; i < a.size(); ++i) {
    if (!in(a[i].resolved_type.kind(), {K::Integer, K::BigInt, K::Null})) {
      return unexpected(invalid("ARRAY slice bounds must be INTEGER"));
    }
  }
  return {};
}
// What counts as a valid index depends on the container, so its kind is examined first. A NULL
// container accepts any index.
Check check_subscript(const Args& a) {
  const ResolvedType& t = a[0].resolved_type;
  const ResolvedType& index = a[1].resolved_type;
  const auto cannot = [&] {
    return unexpected(invalid(fmt::format("cannot subscript {}", sql_type_name(t))));
  };
  switch (t.kind()) {
    case K::Array:
      if (!in(index.kind(), {K::Integer, K::BigInt, K::Null})) {
        return unexpected(invalid("ARRAY subscript must be INTEGER"));
      }
      return {};
    case K::Map:
      // The index need not have the key type itself; being implicitly convertible to it is enough.
      if (!can_implicitly_coerce(index, t.map_payload()->key.get())) return cannot();
      return {};
    case K::Struct:
      // A NULL index is refused here, unlike for arrays. Text that is not a literal passes, and
      // subscript_type then gives the call the type NULL.
      if (index.kind() != K::Text) return cannot();
      return {};
    case K::Null:
      return {};
    default:
      return cannot();
  }
}

// Compares kinds directly instead of using `require`, so NULL is refused for both vectors and for
// the metric.
Check check_vector_pair(const Args& a) {
  for (size_t i = 0; i < 2; ++i) {
    if (a[i].resolved_type.kind() != K::Vector) return unexpected(mismatch_at(a[i], "Vector"));
  }
  const uint32_t d1 = a[0].resolved_type.vector_payload()->dimension;
  const uint32_t d2 = a[1].resolved_type.vector_payload()->dimension;
  // Dimensions are part of the type, so a mismatch is found before any row is read. The error
  // points at the second vector.
  if (d1 != d2) {
    return unexpected(PlannerError::VectorDimensionMismatch{d1, d2, a[1].span.start.line,
                                                            a[1].span.start.column});
  }
  if (a[2].resolved_type.kind() != K::Text) return unexpected(mismatch_at(a[2], "Text (metric)"));
  // A metric's value is known at this point just when it is a literal; any other text expression
  // passes.
  if (is_string_literal(a[2])) {
    // The lower-casing works on a copy, so 'Cosine' is accepted while the error still shows a
    // wrong name as it was written.
    std::string m = a[2].as<TypedExprKind::Literal>()->literal.text;
    for (char& c : m) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (m != "cosine" && m != "l2" && m != "inner") {
      return unexpected(PlannerError::InvalidMetric{a[2].as<TypedExprKind::Literal>()->literal.text,
                                                    a[2].span.start.line, a[2].span.start.column});
    }
  }
  return {};
}

Check check_same_type(const Args& a) { return same_type_from(a, 0); }
// The condition must be BOOLEAN or NULL and takes no part in the comparison of the branches, which
// starts at index 1.
Check check_iif(const Args& a) {
  MORVEL_TRY_VOID(require(a, 0, 1, {K::Boolean}, "Boolean"));
  return same_type_from(a, 1);
}
Check check_at_least_one(const Args& a) {
  if (a.empty()) return unexpected(invalid("at least one argument is required"));
  return {};
}

// Result-type rules. Arguments were accepted by the entry's check, so array arguments are
// arrays or NULL here.

namespace {
// Cannot fail, unlike array_element: whatever is not an array counts as NULL, which is right just
// after the check has passed.
ResolvedType element_of(const ResolvedType& t) {
  return t.kind() == K::Array ? t.array_payload()->element.get() : ResolvedType::null();
}
// The function returns a reference, so the NULL for a missing argument is a static object that
// outlives the call.
const ResolvedType& nth(const Types& t, size_t i) {
  static const ResolvedType kNull = ResolvedType::null();
  return i < t.size() ? t[i] : kNull;
}
// With no types, or NULL alone, the result is an array whose element type is NULL.
TypeResult array_of_common(Types types) {
  ResolvedType e = MORVEL_TRY(common_element_type(types));
  return ResolvedType::array(std::move(e));
}
}  // namespace

TypeResult array_of_common_type(const Types& t) { return array_of_common(t); }
// The new element can widen the whole array: an INTEGER array with a DOUBLE appended becomes a
// DOUBLE array.
TypeResult array_append_type(const Types& t) {
  return array_of_common({element_of(nth(t, 0)), nth(t, 1)});
}
TypeResult array_prepend_type(const Types& t) {
  return array_of_common({nth(t, 0), element_of(nth(t, 1))});
}
TypeResult array_cat_type(const Types& t) {
  return array_of_common({element_of(nth(t, 0)), element_of(nth(t, 1))});
}
// A NULL argument still gives an array type, with NULL as its element type.
TypeResult same_array_type(const Types& t) { return ResolvedType::array(element_of(nth(t, 0))); }
TypeResult array_of_integer(const Types&) { return ResolvedType::array(ResolvedType::integer()); }
TypeResult array_of_text(const Types&) { return ResolvedType::array(ResolvedType::text()); }
// Key and value types are taken over unchanged, with no widening between them.
TypeResult map_of_arrays(const Types& t) {
  return ResolvedType::map(element_of(nth(t, 0)), element_of(nth(t, 1)));
}
TypeResult first_argument_type(const Types& t) { return nth(t, 0); }

// Never fails: a type that cannot be widened with the running one is passed over. coalesce_type
// calls it just when each non-NULL type is numeric, so nothing is passed over there.
TypeResult widest_numeric_type(const Types& t) {
  ResolvedType running = ResolvedType::null();
  for (const auto& x : t) {
    if (x.kind() == K::Null) continue;
    if (running.kind() == K::Null) {
      running = x;
    } else if (is_numeric(running) && is_numeric(x)) {
      running = widen_numeric(running, x);
    }
  }
  return running;
}

TypeResult first_non_null_type(const Types& t) {
  for (const auto& x : t) {
    if (x.kind() != K::Null) return x;
  }
  return ResolvedType::null();
}

TypeResult coalesce_type(const Types& t) {
  // NULLs do not clear the flag, so a call with nothing but NULLs takes the numeric path and gets
  // NULL from it.
  bool all_numeric = true;
  for (const auto& x : t) {
    if (x.kind() != K::Null && !is_numeric(x)) all_numeric = false;
  }
  return all_numeric ? widest_numeric_type(t) : first_non_null_type(t);
}

// Leaves out the condition at index 0, so BOOLEAN, INTEGER, DOUBLE yields DOUBLE. Missing branches
// are tolerated.
TypeResult iif_type(const Types& t) {
  Types rest;
  for (size_t i = 1; i < t.size() && i < 3; ++i) rest.push_back(t[i]);
  return coalesce_type(rest);
}

TypeResult struct_pack_type(const Args& args) {
  std::vector<ResolvedType::StructField> fields;
  // Fields keep the order of the arguments, and repeated names are not merged. The loop needs a
  // complete pair, so a name without a value adds no field.
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    const auto* lit = args[i].as<TypedExprKind::Literal>();
    fields.push_back(
        {lit != nullptr ? lit->literal.text : std::string(), args[i + 1].resolved_type});
  }
  return ResolvedType::structure(std::move(fields));
}

// Takes the arguments and not just their types, because the type of a struct field depends on the
// text of the index.
TypeResult subscript_type(const Args& args) {
  const ResolvedType& t = args[0].resolved_type;
  switch (t.kind()) {
    case K::Array:
      return t.array_payload()->element.get();
    case K::Map:
      return t.map_payload()->value.get();
    case K::Struct: {
      // Without a literal the field is not known while typing, so no field type can be given.
      if (!is_string_literal(args[1])) return ResolvedType::null();
      const std::string& name = args[1].as<TypedExprKind::Literal>()->literal.text;
      // Names are compared exactly, without case folding, and the first match wins when a name
      // occurs twice.
      for (const auto& f : t.struct_payload()->fields) {
        if (f.name == name) return f.type;
      }
      return unexpected(invalid(fmt::format("unknown struct field '{}'", name)));
    }
    default:
      return ResolvedType::null();
  }
}

}  // namespace morvel::sql::scalar_rules
