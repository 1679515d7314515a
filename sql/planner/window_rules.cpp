#include "sql/planner/window_rules.h"

#include <fmt/format.h>

#include "sql/planner/function_names.h"
#include "sql/typed/typed_expr_text.h"

namespace morvel::sql {
namespace {

PlannerError invalid_window_expr(std::string message) {
  return PlannerError::InvalidExpression{std::move(message)};
}

}  // namespace

Result<void, PlannerError> check_ranking_window_call(std::string_view name, uint64_t count,
                                                     uint64_t required, bool distinct, bool star) {
  const std::string upper = ascii_upper(name);
  if (distinct) {
    return unexpected(
        invalid_window_expr(fmt::format("{}() window function does not support DISTINCT", upper)));
  }
  if (star) {
    return unexpected(invalid_window_expr(
        fmt::format("{}() window function does not support a star argument", upper)));
  }
  if (count != required) {
    const char* what = required == 0   ? "no arguments"
                       : required == 1 ? "one argument"
                                       : "two arguments";
    return unexpected(
        invalid_window_expr(fmt::format("{}() window function takes {}", upper, what)));
  }
  return {};
}

Result<void, PlannerError> check_value_window_call(std::string_view name, uint64_t count,
                                                   bool distinct, bool star) {
  const std::string upper = ascii_upper(name);
  if (distinct) {
    return unexpected(
        invalid_window_expr(fmt::format("{}() window function does not accept DISTINCT", upper)));
  }
  if (star) {
    return unexpected(invalid_window_expr(
        fmt::format("{}() window function does not accept a star argument", upper)));
  }
  if (count < 1 || count > 3) {
    return unexpected(
        invalid_window_expr(fmt::format("{}() window function expects 1 to 3 arguments", upper)));
  }
  return {};
}

Result<void, PlannerError> check_window_integer_argument(std::string_view name,
                                                         const TypedExpr& arg) {
  using K = ResolvedType::Kind;
  const K k = arg.resolved_type.kind();
  if (k == K::Integer || k == K::BigInt || k == K::Null) return {};
  return unexpected(PlannerError::type_mismatch(
      fmt::format("positive INTEGER {} argument", ascii_upper(name)),
      std::string(arg.resolved_type.type_name()), arg.span.start.line, arg.span.start.column));
}

Result<void, PlannerError> check_window_frame(std::string_view lower_name,
                                              const ast::WindowFrame& frame,
                                              const std::vector<SortExpr>& order_by) {
  using B = ast::WindowFrameBound::Kind;
  if (!is_aggregate_name_for_type_check(lower_name) && lower_name != "first_value" &&
      lower_name != "last_value" && lower_name != "nth_value") {
    return unexpected(invalid_window_expr(
        fmt::format("explicit window frames are only supported for aggregate functions and "
                    "FIRST_VALUE/LAST_VALUE/NTH_VALUE, not {}()",
                    ascii_upper(lower_name))));
  }
  if (order_by.empty()) {
    return unexpected(invalid_window_expr(
        "explicit ROWS/RANGE window frames require ORDER BY for deterministic evaluation"));
  }
  const B start = frame.start_bound.kind;
  const B end = frame.end_bound.kind;
  if (start == B::UnboundedFollowing) {
    return unexpected(invalid_window_expr("window frame start cannot be UNBOUNDED FOLLOWING"));
  }
  if (end == B::UnboundedPreceding) {
    return unexpected(invalid_window_expr("window frame end cannot be UNBOUNDED PRECEDING"));
  }
  if ((start == B::CurrentRow && end == B::Preceding) ||
      (start == B::Following && (end == B::Preceding || end == B::CurrentRow))) {
    return unexpected(invalid_window_expr("window frame bounds are reversed"));
  }
  const auto is_offset = [](B b) { return b == B::Preceding || b == B::Following; };
  if (frame.units == ast::WindowFrameUnits::Range && (is_offset(start) || is_offset(end))) {
    if (order_by.size() != 1) {
      return unexpected(
          invalid_window_expr("RANGE offset frames require exactly one ORDER BY expression"));
    }
    using K = ResolvedType::Kind;
    const ResolvedType& t = order_by[0].expr.resolved_type;
    const K k = t.kind();
    if (k != K::Integer && k != K::BigInt && k != K::Float && k != K::Double && k != K::Decimal) {
      return unexpected(invalid_window_expr(
          fmt::format("RANGE offset ORDER BY expression must be numeric, found {}",
                      resolved_type_debug_text(t))));
    }
  }
  return {};
}

}  // namespace morvel::sql
