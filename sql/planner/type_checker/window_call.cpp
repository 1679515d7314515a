// Window calls: the shape of ranking and value functions, their result types, LAG and LEAD
// arguments, and the typed OVER clause.
#include <fmt/format.h>

#include "sql/functions/implicit_coercion.h"
#include "sql/planner/function_names.h"
#include "sql/planner/type_checker/operator_types.h"
#include "sql/planner/type_checker/type_checker.h"
#include "sql/planner/type_checker/type_predicates.h"
#include "sql/planner/typed_expr_build.h"
#include "sql/planner/window_rules.h"

namespace morvel::sql {
namespace {

using K = ResolvedType::Kind;

}  // namespace

// Works from the syntax tree alone, so it can run before any argument is typed.
// check_window_result indexes the argument list without testing its size for the names handled
// here, so it relies on this check having passed.
Result<void, PlannerError> TypeChecker::check_window_shape(
    std::string_view name, std::string_view lname, const ast::ExprKind::FunctionCall& n) const {
  const uint64_t count = n.args.size();
  if (lname == "lag" || lname == "lead") {
    return check_value_window_call(name, count, n.distinct, n.star);
  }
  if (lname == "ntile" || lname == "first_value" || lname == "last_value") {
    return check_ranking_window_call(name, count, 1, n.distinct, n.star);
  }
  if (lname == "nth_value") return check_ranking_window_call(name, count, 2, n.distinct, n.star);
  if (lname == "cume_dist" || lname == "percent_rank") {
    return check_ranking_window_call(name, count, 0, n.distinct, n.star);
  }
  // Other names pass without a test. check_window_result itself rejects arguments to rank,
  // row_number and dense_rank, and hands aggregates on to check_aggregate_call.
  return {};
}

// Chooses the rule by `lname`; `name` serves the messages and the argument checks. `args` is
// mutable because LAG and LEAD may wrap their arguments in casts.
Result<ResolvedType, PlannerError> TypeChecker::check_window_result(std::string_view name,
                                                                    std::string_view lname,
                                                                    Fields& args, bool distinct,
                                                                    bool star, uint64_t line,
                                                                    uint64_t column) const {
  if (lname == "lag" || lname == "lead") return check_offset_window_arguments(args);
  if (lname == "rank" || lname == "row_number" || lname == "dense_rank") {
    if (distinct || star || !args.empty()) {
      return unexpected(PlannerError::InvalidExpression{
          fmt::format("{}() window function takes no arguments", ascii_upper(name))});
    }
    return ResolvedType::big_int();
  }
  if (lname == "ntile") {
    MORVEL_TRY_VOID(check_window_integer_argument(name, args[0]));
    return ResolvedType::big_int();
  }
  if (lname == "nth_value") {
    // The second argument has to pass the integer check, while the result takes the type of the
    // first, the value being fetched.
    MORVEL_TRY_VOID(check_window_integer_argument(name, args[1]));
    return args[0].resolved_type;
  }
  if (lname == "first_value" || lname == "last_value") return args[0].resolved_type;
  if (lname == "cume_dist" || lname == "percent_rank") return ResolvedType::simple(K::Double);
  if (is_aggregate_name_for_type_check(lname)) {
    // The lower-cased name is passed for both name parameters, so the aggregate rules do not get
    // the spelling used in the query.
    return check_aggregate_call(lname, lname, args, distinct, star, line, column);
  }
  return unexpected(PlannerError::unsupported_in_future(
      fmt::format("function '{}' with OVER", name), line, column));
}

// The arguments are value, optional offset and optional default, and at least the value must be
// present. A row with no row at the offset yields the default, so value and default have to end up
// with one common type, which is also the result.
Result<ResolvedType, PlannerError> TypeChecker::check_offset_window_arguments(Fields& args) const {
  if (args.size() >= 2) {
    const TypedExpr& offset = args[1];
    const K k = offset.resolved_type.kind();
    // An untyped NULL offset is let through. The offset is only tested, never cast, so it keeps
    // its own type.
    if (k != K::Integer && k != K::BigInt && k != K::Null) {
      return unexpected(PlannerError::type_mismatch(
          "INTEGER offset", std::string(offset.resolved_type.type_name()), offset.span.start.line,
          offset.span.start.column));
    }
  }
  ResolvedType result = args[0].resolved_type;
  if (args.size() == 3) {
    const ResolvedType& value = args[0].resolved_type;
    const TypedExpr& def = args[2];
    const ResolvedType& dt = def.resolved_type;
    const uint64_t dl = def.span.start.line, dc = def.span.start.column;
    if (value.kind() == K::Null) {
      // A NULL value has no type to offer, so the default decides: LAG(NULL, 1, 5) is Integer.
      result = dt;
    } else if (dt.kind() == K::Null || dt == value) {
      result = value;
    } else if (is_numeric_group_kind(value.kind()) && is_numeric_group_kind(dt.kind())) {
      // Two different numeric types are settled before the coercion tests below, which can only
      // pick one of the two types as it stands. Here the result comes from the arithmetic rule,
      // and either argument may then be cast to it.
      result = MORVEL_TRY(numeric_arithmetic_type(value, dt, dl, dc));
    } else if (can_implicitly_coerce(dt, value)) {
      // The value's type is tried first, so it wins when each type could be coerced to the other.
      result = value;
    } else if (can_implicitly_coerce(value, dt)) {
      result = dt;
    } else {
      return unexpected(PlannerError::type_mismatch(std::string(value.type_name()),
                                                    std::string(dt.type_name()), dl, dc));
    }
    // `result` is a copy and not a reference into `args`, so it stays valid while these nodes are
    // replaced by casts. A NULL default stays uncast, because coerce_to_type skips the type Null.
    coerce_to_type(args[2], result);
  }
  // With one or two arguments this changes nothing, as `result` is then the value's own type.
  coerce_to_type(args[0], result);
  return result;
}

Result<TypedWindowSpec, PlannerError> TypeChecker::check_window_spec(const ast::WindowSpec& over,
                                                                     std::string_view lname,
                                                                     const Ctx& ctx) const {
  // Only a window without a base name can be typed; references to named windows have to be merged
  // before this call.
  if (over.base) {
    return unexpected(PlannerError::InvalidExpression{
        fmt::format("named window '{}' was not resolved in its query block", *over.base)});
  }
  TypedWindowSpec spec;
  // Reserving the full size keeps typed keys from being moved as later ones are appended.
  spec.partition_by.reserve(over.partition_by.size());
  for (const auto& p : over.partition_by) MORVEL_TRY_VOID(check_append(p, spec.partition_by, ctx));
  spec.order_by.reserve(over.order_by.size());
  for (const auto& o : over.order_by) {
    SortExpr& sort = spec.order_by.emplace_back();
    MORVEL_TRY_VOID(check_into(o.expr, sort.expr, ctx));
    sort.asc = o.asc.value_or(true);
    // Nulls sort last unless the query says otherwise, for descending keys too.
    sort.nulls_first = o.nulls_first.value_or(false);
  }
  if (over.frame) {
    // Runs after the sort keys are typed, because the frame check takes them as input. Without a
    // frame clause spec.frame keeps its default.
    MORVEL_TRY_VOID(check_window_frame(lname, *over.frame, spec.order_by));
    spec.frame = over.frame;
  }
  return spec;
}

}  // namespace morvel::sql
