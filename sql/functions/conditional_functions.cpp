// Conditional and type-introspection functions: coalesce, ifnull and iif evaluate only the
// arguments they choose; nullif, greatest and least compare integers exactly; greatest and
// least return their declared type (the widening of their arguments' types); typeof,
// pg_typeof and quote describe a value.
#include <array>
#include <string>

#include "sql/functions/argument_evaluation.h"
#include "sql/functions/cast.h"
#include "sql/functions/comparison.h"
#include "sql/functions/evaluation_errors.h"
#include "sql/functions/function_families.h"
#include "sql/functions/math_functions.h"
#include "sql/values/sql_value_eq.h"

namespace morvel::sql {
namespace conditional_functions {

using K = SqlValueKind;

// DECIMAL is not counted here. In nullif it is therefore compared by sql_value_eq, and in greatest
// and least it can be ordered only against another DECIMAL.
bool is_numeric(const SqlValue& v) {
  const K k = v.kind();
  return k == K::Integer || k == K::BigInt || k == K::Float || k == K::Double;
}

// The loop ends at the first error or non-NULL value, so later arguments are not evaluated and
// their errors cannot surface. An error in an argument before the chosen one is returned.
ScalarResult coalesce_lazy(std::span<const TypedExpr> args, const RowContext& row) {
  for (const TypedExpr& arg : args) {
    auto v = evaluate_expr(arg, row);
    if (!v || !v->is_null()) return v;
  }
  return SqlValue::null();
}

// Works on values that are already evaluated and moves the chosen one out, so the caller's
// argument is left in a moved-from state.
ScalarResult coalesce_eager(std::span<SqlValue> args, const RowContext&) {
  for (SqlValue& v : args) {
    if (!v.is_null()) return std::move(v);
  }
  return SqlValue::null();
}

// The second argument is asked for only when the first is NULL. Its absence is therefore an error
// only in that case: one non-NULL argument is returned as it is.
ScalarResult ifnull_lazy(std::span<const TypedExpr> args, const RowContext& row) {
  if (args.empty()) return unexpected(unsupported_function("ifnull: invalid arguments"));
  auto v = evaluate_expr(args[0], row);
  if (!v || !v->is_null()) return v;
  if (args.size() < 2) return unexpected(unsupported_function("ifnull: invalid arguments"));
  return evaluate_expr(args[1], row);
}

// Unlike the lazy form, this one reports no missing argument: a lone NULL, or no argument at all,
// gives NULL.
ScalarResult ifnull_eager(std::span<SqlValue> args, const RowContext&) {
  if (!args.empty() && !args[0].is_null()) return std::move(args[0]);
  return args.size() > 1 ? std::move(args[1]) : SqlValue::null();
}

// NULL and values that are not BOOLEAN count as not true, so an integer 1 as the condition of iif
// selects the third argument.
bool is_true(const SqlValue& v) {
  const bool* b = v.get_if<K::Boolean>();
  return b != nullptr && *b;
}

// Evaluates the condition and then exactly one branch, so an error in the branch not chosen stays
// hidden. A missing branch is an error only when it is the one chosen.
ScalarResult iif_lazy(std::span<const TypedExpr> args, const RowContext& row) {
  if (args.empty()) return unexpected(unsupported_function("iif: invalid arguments"));
  auto condition = evaluate_expr(args[0], row);
  if (!condition) return condition;
  const size_t chosen = is_true(*condition) ? 1 : 2;
  if (chosen >= args.size()) return unexpected(unsupported_function("iif: invalid arguments"));
  return evaluate_expr(args[chosen], row);
}

ScalarResult iif_eager(std::span<SqlValue> args, const RowContext&) {
  if (args.empty()) return unexpected(unsupported_function("iif: invalid arguments"));
  const size_t chosen = is_true(args[0]) ? 1 : 2;
  // A chosen branch that is absent gives NULL here, where iif_lazy fails.
  return chosen < args.size() ? std::move(args[chosen]) : SqlValue::null();
}

// Returns the first argument unconverted unless the two are equal. NULL on either side counts as
// not equal, so a NULL second argument leaves the first unchanged.
ScalarResult nullif(std::span<SqlValue> args, const RowContext&) {
  if (args.size() < 2 || args[0].is_null() || args[1].is_null()) {
    return args.empty() ? SqlValue::null() : std::move(args[0]);
  }
  // Numbers of different kinds are matched by value, so INTEGER 1 and DOUBLE 1.0 give NULL. NaN
  // has no order and so equals nothing here: nullif(NaN, NaN) returns NaN.
  const bool equal = is_numeric(args[0]) && is_numeric(args[1])
                         ? expression_ordering(args[0], args[1]) == Ordering::Equal
                         : sql_value_eq(args[0], args[1]);
  return equal ? SqlValue::null() : std::move(args[0]);
}

// The value in the declared numeric kind of the call.
SqlValue in_declared_kind(SqlValue v, K kind) {
  // From here on the value's kind differs from the declared one. Only widening conversions are
  // made: a BIGINT with INTEGER declared, or a value that is not numeric, comes back unchanged.
  if (v.kind() == kind) return v;
  switch (v.kind()) {
    case K::Integer: {
      const int32_t x = v.get<K::Integer>();
      if (kind == K::BigInt) return SqlValue::big_int(x);
      if (kind == K::Float) return SqlValue::float32(static_cast<float>(x));
      return SqlValue::float64(x);
    }
    case K::BigInt: {
      const int64_t x = v.get<K::BigInt>();
      if (kind == K::Float) return SqlValue::float32(static_cast<float>(x));
      return kind == K::Double ? SqlValue::float64(static_cast<double>(x)) : v;
    }
    case K::Float:
      return kind == K::Double ? SqlValue::float64(v.get<K::Float>()) : v;
    default:
      return v;
  }
}

// An empty result means that the type takes no part in choosing the declared kind; extreme then
// returns the winner in its own kind if no argument has a numeric type.
std::optional<K> numeric_value_kind(ResolvedType::Kind k) {
  switch (k) {
    case ResolvedType::Kind::Integer:
      return K::Integer;
    case ResolvedType::Kind::BigInt:
      return K::BigInt;
    case ResolvedType::Kind::Float:
      return K::Float;
    case ResolvedType::Kind::Double:
      return K::Double;
    default:
      return std::nullopt;
  }
}

// Scans once, keeping a pointer to the best value so far. NULLs are skipped and the result is NULL
// only when there is nothing else. best points into args, so the winner is moved out only after
// the last comparison.
ScalarResult extreme(std::span<SqlValue> args, std::optional<K> declared, bool greatest) {
  SqlValue* best = nullptr;
  for (SqlValue& v : args) {
    if (v.is_null()) continue;
    if (best == nullptr) {
      best = &v;
      continue;
    }
    // Numbers of mixed kinds get an order from expression_ordering, while other values must share
    // a kind. A pair without an order, such as TEXT against INTEGER or a NaN against a number,
    // fails the call.
    const Ordering o = is_numeric(*best) && is_numeric(v) ? expression_ordering(*best, v)
                                                          : compare_values(*best, v);
    if (o == Ordering::None) {
      return unexpected(
          type_mismatch("Comparable numeric values",
                        std::string(best->type_name()) + " vs " + std::string(v.type_name())));
    }
    // The test is strict, so among equal values the first one stays.
    if (greatest ? o == Ordering::Less : o == Ordering::Greater) best = &v;
  }
  if (best == nullptr) return SqlValue::null();
  SqlValue result = std::move(*best);
  return declared ? in_declared_kind(std::move(result), *declared) : result;
}

// Evaluates every argument and stops only at an error; it is bound lazily because the resolved
// types are visible only on the expressions. An argument that evaluates to NULL still contributes
// its type, so the kind of the result does not change from row to row.
template <bool Greatest>
ScalarResult extreme_lazy(std::span<const TypedExpr> args, const RowContext& row) {
  std::vector<SqlValue> values;
  values.reserve(args.size());
  std::optional<K> declared;
  for (const TypedExpr& arg : args) {
    auto v = evaluate_expr(arg, row);
    if (!v) return v;
    values.push_back(std::move(*v));
    if (auto k = numeric_value_kind(arg.resolved_type.kind())) {
      declared = declared ? widen_numeric_kind(*declared, *k) : *k;
    }
  }
  return extreme(values, declared, Greatest);
}

// Without the argument types the values' own kinds stand in for them.
template <bool Greatest>
ScalarResult extreme_eager(std::span<SqlValue> args, const RowContext&) {
  std::optional<K> declared;
  for (const SqlValue& v : args) {
    // A NULL carries no numeric kind, so its declared type cannot widen the result here as it does
    // in extreme_lazy.
    if (is_numeric(v)) declared = declared ? widen_numeric_kind(*declared, v.kind()) : v.kind();
  }
  return extreme(args, declared, Greatest);
}

// Indexed by the numeric value of SqlValueKind, so the entries must stay in the enum's order and a
// new kind needs an entry in both tables. Index 0 also answers a call without arguments.
constexpr std::array<std::string_view, 18> kTypeofNames = {
    "null",   "integer", "bigint", "float",    "double",  "text", "blob",  "boolean", "timestamp",
    "vector", "date",    "time",   "interval", "decimal", "json", "array", "map",     "struct"};
// Same order as kTypeofNames; only the names differ, for example real for float, bytea for blob
// and numeric for decimal.
constexpr std::array<std::string_view, 18> kPgTypeofNames = {
    "unknown",   "integer", "bigint", "real", "double precision", "text",    "bytea", "boolean",
    "timestamp", "vector",  "date",   "time", "interval",         "numeric", "jsonb", "array",
    "map",       "struct"};

ScalarResult typeof_fn(std::span<SqlValue> args, const RowContext&) {
  const size_t k = args.empty() ? 0 : static_cast<size_t>(args[0].kind());
  return SqlValue::text(std::string(kTypeofNames[k]));
}

ScalarResult pg_typeof_fn(std::span<SqlValue> args, const RowContext&) {
  const size_t k = args.empty() ? 0 : static_cast<size_t>(args[0].kind());
  return SqlValue::text(std::string(kPgTypeofNames[k]));
}

// Doubles each single quote so that the result reads as one SQL string literal: it's becomes
// 'it''s'.
std::string quoted_text(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

ScalarResult quote_fn(std::span<SqlValue> args, const RowContext&) {
  if (args.empty()) return SqlValue::text("NULL");
  const SqlValue& v = args[0];
  switch (v.kind()) {
    case K::Null:
      return SqlValue::text("NULL");
    case K::Integer:
      return SqlValue::text(std::to_string(v.get<K::Integer>()));
    case K::BigInt:
      return SqlValue::text(std::to_string(v.get<K::BigInt>()));
    case K::Float:
      return SqlValue::text(float_to_text(v.get<K::Float>()));
    case K::Double:
      return SqlValue::text(double_to_text(v.get<K::Double>()));
    case K::Text:
      return SqlValue::text(quoted_text(v.get<K::Text>()));
    case K::Json:
      return SqlValue::text(quoted_text(v.get<K::Json>().text()));
    case K::Blob:
      return SqlValue::text("X'" + to_hex(v.get<K::Blob>()) + "'");
    case K::Boolean:
      // A BOOLEAN is written as a number, without quotes, so its text cannot be told from that of
      // the integers 1 and 0.
      return SqlValue::text(v.get<K::Boolean>() ? "1" : "0");
    case K::Decimal:
      return SqlValue::text(format_decimal(v.get<K::Decimal>()));
    default:
      return SqlValue::text("'" + std::string(v.type_name()) + "'");
  }
}

}  // namespace conditional_functions

// eager() clears a lazy binding, so each eager entry is bound before its lazy one.
void register_conditional_functions(FunctionRegistryBuilder& r) {
  using namespace conditional_functions;
  r.eager("coalesce", coalesce_eager);
  r.lazy("coalesce", coalesce_lazy);
  r.eager("ifnull", ifnull_eager);
  r.lazy("ifnull", ifnull_lazy);
  r.eager("iif", iif_eager);
  r.lazy("iif", iif_lazy);
  r.eager("nullif", nullif);
  r.eager("greatest", extreme_eager<true>);
  r.lazy("greatest", extreme_lazy<true>);
  r.eager("least", extreme_eager<false>);
  r.lazy("least", extreme_lazy<false>);
  r.eager("typeof", typeof_fn);
  r.eager("pg_typeof", pg_typeof_fn);
  r.eager("quote", quote_fn);
}

}  // namespace morvel::sql
