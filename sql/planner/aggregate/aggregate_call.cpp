#include "sql/planner/aggregate/aggregate_call.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "sql/planner/aggregate_rules.h"
#include "sql/planner/function_names.h"
#include "sql/typed/typed_expr_text.h"

namespace morvel::sql {
namespace {

using Fn = AggregateFunction::Kind;
using K = ResolvedType::Kind;

PlannerError call_invalid(std::string message) {
  return PlannerError::InvalidExpression{std::move(message)};
}

struct ExtendedAggregateName {
  std::string_view name;
  Fn kind;
  bool sample;
};

constexpr std::array<ExtendedAggregateName, 33> kExtendedKinds = {{
    {"variance", Fn::Variance, true},
    {"var_samp", Fn::Variance, true},
    {"var_pop", Fn::Variance, false},
    {"stddev", Fn::Stddev, true},
    {"stddev_samp", Fn::Stddev, true},
    {"stddev_pop", Fn::Stddev, false},
    {"covar_samp", Fn::Covariance, true},
    {"covar_pop", Fn::Covariance, false},
    {"corr", Fn::Corr, false},
    {"median", Fn::Median, false},
    {"mode", Fn::Mode, false},
    {"regr_count", Fn::RegrCount, false},
    {"regr_avgx", Fn::RegrAvgX, false},
    {"regr_avgy", Fn::RegrAvgY, false},
    {"regr_sxx", Fn::RegrSxx, false},
    {"regr_syy", Fn::RegrSyy, false},
    {"regr_sxy", Fn::RegrSxy, false},
    {"regr_slope", Fn::RegrSlope, false},
    {"regr_intercept", Fn::RegrIntercept, false},
    {"regr_r2", Fn::RegrR2, false},
    {"any_value", Fn::AnyValue, false},
    {"first", Fn::First, false},
    {"last", Fn::Last, false},
    {"arg_min", Fn::ArgMin, false},
    {"min_by", Fn::ArgMin, false},
    {"arg_max", Fn::ArgMax, false},
    {"max_by", Fn::ArgMax, false},
    {"bit_and", Fn::BitAnd, false},
    {"bit_or", Fn::BitOr, false},
    {"bit_xor", Fn::BitXor, false},
    {"bool_and", Fn::BoolAnd, false},
    {"bool_or", Fn::BoolOr, false},
    {"quantile_cont", Fn::QuantileCont, false},
}};

Result<std::string, PlannerError> call_separator(const TypedExpr& arg, const char* upper) {
  const auto* lit = arg.as<TypedExprKind::Literal>();
  if (lit == nullptr || lit->literal.kind != ast::Literal::Kind::String) {
    return unexpected(call_invalid(fmt::format("{} separator must be a string literal", upper)));
  }
  return lit->literal.text;
}

}  // namespace

Result<PlannedAggregate, PlannerError> plan_aggregate_call(const TypedExpr& call_expr) {
  const auto& call = std::get<TypedExprKind::FunctionCall>(call_expr.kind.value);
  const std::string lower = ascii_lower(call.name);
  const std::string_view l = lower;
  const auto& args = call.args;
  const size_t n = args.size();
  const uint64_t line = call_expr.span.start.line, column = call_expr.span.start.column;
  const auto arity = [&](const char* expected) {
    return unexpected(
        PlannerError::type_mismatch(expected, fmt::format("{} arguments", n), line, column));
  };
  // Calls the type checker would have refused for want of arguments end here, never past the
  // end of the list.
  const auto missing = [&] {
    return unexpected(
        call_invalid(fmt::format("{} is missing its arguments", ascii_upper(call.name))));
  };

  AggregateExpr a;
  if (call.filter) a.filter = call.filter;
  if (aggregate_uses_order(l)) a.order_by = call.order_by;
  const auto take = [&](Fn kind, bool keep_distinct) {
    a.function.kind = kind;
    a.arg = TypedExprBox(args[0]);
    a.distinct = keep_distinct && call.distinct;
  };

  if (l == "max" || l == "min") {
    if (n != 1) return arity("1 argument");
    take(l == "max" ? Fn::Max : Fn::Min, true);
    a.result_type = args[0].resolved_type;
  } else if (l == "avg") {
    if (n != 1) return arity("1 argument");
    take(Fn::Avg, true);
    // DOUBLE, as the call is typed: over DECIMAL too, where the sum stays exact until the one
    // division that makes the DOUBLE.
    a.result_type = ResolvedType::simple(K::Double);
  } else if (l == "sum") {
    if (n != 1) return arity("1 argument");
    take(Fn::Sum, true);
    a.result_type = sum_result_type(args[0].resolved_type);
  } else if (l == "mode" && n == 0) {
    if (a.order_by.empty()) {
      return unexpected(call_invalid("MODE requires WITHIN GROUP (ORDER BY ...)"));
    }
    a.function.kind = Fn::Mode;
    a.arg = TypedExprBox(a.order_by[0].expr);
    a.result_type = a.order_by[0].expr.resolved_type;
  } else if (l == "count" && call.star) {
    a.function.kind = Fn::Count;
    a.result_type = ResolvedType::big_int();
  } else if (l == "count") {
    if (n != 1) return arity("1 argument");
    take(Fn::Count, true);
    a.result_type = ResolvedType::big_int();
  } else if (l == "total") {
    if (n != 1) return arity("1 argument");
    take(Fn::Total, false);
    a.result_type = ResolvedType::simple(K::Double);
  } else if (l == "array_agg") {
    if (n != 1) return arity("1 argument");
    take(Fn::ArrayAgg, true);
    a.result_type = ResolvedType::array(args[0].resolved_type);
  } else if (l == "jsonb_agg") {
    if (n != 1) return arity("1 argument");
    take(Fn::JsonbAgg, true);
    a.result_type = ResolvedType::simple(K::Json);
  } else if (l == "string_agg") {
    if (n != 2) return arity("2 arguments");
    std::string separator = MORVEL_TRY(call_separator(args[1], "STRING_AGG"));
    take(Fn::StringAgg, true);
    a.function.separator = std::move(separator);
    a.result_type = ResolvedType::text();
  } else if (l == "group_concat") {
    if (n != 1 && n != 2) return arity("1 or 2 arguments");
    if (n == 2) {
      std::string separator = MORVEL_TRY(call_separator(args[1], "GROUP_CONCAT"));
      a.function.separator = std::move(separator);
    }
    take(Fn::GroupConcat, true);
    a.result_type = ResolvedType::text();
  } else if (l == "percentile_disc") {
    if (n != 1) return arity("1 argument");
    const double f = MORVEL_TRY(percentile_fraction(l, args[0]));
    if (a.order_by.size() != 1) {
      return unexpected(call_invalid(
          "PERCENTILE_DISC requires WITHIN GROUP (ORDER BY ...) with exactly one sort expression"));
    }
    a.function.kind = Fn::PercentileDisc;
    a.function.fraction = f;
    a.arg = TypedExprBox(a.order_by[0].expr);
    a.result_type = a.order_by[0].expr.resolved_type;
  } else if (l == "percentile_cont") {
    if (n == 0) return missing();
    const double f = MORVEL_TRY(percentile_fraction(l, args[0]));
    if (a.order_by.empty()) {
      return unexpected(call_invalid("PERCENTILE_CONT requires WITHIN GROUP (ORDER BY ...)"));
    }
    a.function.kind = Fn::PercentileCont;
    a.function.fraction = f;
    a.arg = TypedExprBox(a.order_by[0].expr);
    a.result_type = ResolvedType::simple(K::Double);
  } else if (l == "json_group_array") {
    if (n != 1) return arity("1 argument");
    take(Fn::JsonGroupArray, true);
    a.result_type = ResolvedType::text();
  } else if (l == "jsonb_object_agg" || l == "json_group_object") {
    if (n != 2) return arity("2 arguments");
    take(l == "jsonb_object_agg" ? Fn::JsonbObjectAgg : Fn::JsonGroupObject, true);
    a.extra_args.push_back(args[1]);
    a.result_type = ResolvedType::simple(l == "jsonb_object_agg" ? K::Json : K::Text);
  } else if (is_extended_aggregate_name(l)) {
    const auto it = std::find_if(kExtendedKinds.begin(), kExtendedKinds.end(),
                                 [&](const ExtendedAggregateName& e) { return e.name == l; });
    if (n == 0 || (l == "quantile_cont" && n < 2)) return missing();
    take(it->kind, false);
    a.function.sample = it->sample;
    if (l == "quantile_cont") {
      a.function.fraction = MORVEL_TRY(percentile_fraction(l, args[1]));
    } else {
      a.extra_args.assign(args.begin() + 1, args.end());
    }
    a.result_type = call_expr.resolved_type;
  } else {
    return unexpected(
        PlannerError::unsupported_in_future(fmt::format("function '{}'", call.name), line, column));
  }

  PlannedAggregate out;
  AggregateKey& key = out.key;
  key.name = canonical_aggregate_name(l);
  key.distinct = a.function.kind == Fn::Count && !a.arg ? call.distinct : a.distinct;
  key.star = call.star;
  const bool from_order = a.function.kind == Fn::PercentileDisc ||
                          a.function.kind == Fn::PercentileCont ||
                          (a.function.kind == Fn::Mode && n == 0);
  if (a.arg && !from_order) key.arg_text = typed_expr_kind_debug_text(*a.arg);
  for (const auto& e : a.extra_args) key.extra_arg_texts.push_back(typed_expr_kind_debug_text(e));
  if (a.function.kind == Fn::GroupConcat || a.function.kind == Fn::StringAgg) {
    key.literal_text = a.function.separator;
  } else if (a.function.kind == Fn::PercentileDisc || a.function.kind == Fn::PercentileCont ||
             a.function.kind == Fn::QuantileCont) {
    key.literal_text = render_fraction(a.function.fraction);
  }
  if (a.filter) key.filter_text = typed_expr_kind_debug_text(*a.filter);
  key.order_text = aggregate_order_text(a.order_by);
  out.aggregate = std::move(a);
  return out;
}

}  // namespace morvel::sql
