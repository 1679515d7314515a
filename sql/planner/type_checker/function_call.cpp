// Function calls: the legal combinations of FILTER, WITHIN GROUP, the argument-list ORDER BY,
// DISTINCT and OVER, then arguments, sort items and filter, then the result type by class.
#include <fmt/format.h>

#include <algorithm>

#include "sql/planner/expr_walkers.h"
#include "sql/planner/function_names.h"
#include "sql/planner/type_checker/type_checker.h"
#include "sql/typed/typed_expr_text.h"

namespace morvel::sql {
namespace {

using K = ResolvedType::Kind;

// These names alone may carry WITHIN GROUP, and the argument-list ORDER BY refuses them. A
// percentile without WITHIN GROUP is an error, while plain mode passes the clause checks and is
// judged by check_aggregate_call.
bool is_ordered_set_name(std::string_view lname) {
  return lname == "mode" || lname == "percentile_cont" || lname == "percentile_disc";
}

bool is_percentile(std::string_view lname) {
  return lname == "percentile_cont" || lname == "percentile_disc";
}

PlannerError invalid(std::string message) {
  return PlannerError::InvalidExpression{std::move(message)};
}

// Searches the untyped tree, so check_function_call can refuse a subquery in a sort item before
// check_aggregate_order_by tries to type it.
bool any_subquery(const std::vector<ast::OrderByExpr>& items) {
  return std::any_of(items.begin(), items.end(),
                     [](const ast::OrderByExpr& o) { return expr_contains_subquery(o.expr); });
}

}  // namespace

// Serves both WITHIN GROUP and the argument-list ORDER BY; an empty list gives an empty result.
// Each item is typed straight into its slot in the output, and the first bad item ends the call
// with its error.
Result<std::vector<SortExpr>, PlannerError> TypeChecker::check_aggregate_order_by(
    const std::vector<ast::OrderByExpr>& items, const Ctx& ctx) const {
  std::vector<SortExpr> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    SortExpr& sort = out.emplace_back();
    MORVEL_TRY_VOID(check_into(item.expr, sort.expr, ctx));
    const TypedExpr& e = sort.expr;
    // Both searches need the typed expression, so they follow check_into; an error inside the item
    // itself is therefore reported ahead of these two.
    if (typed_expr_contains_aggregate(e)) {
      return unexpected(invalid("aggregate functions are not allowed in aggregate ORDER BY"));
    }
    if (typed_expr_contains_window(e)) {
      return unexpected(invalid("window functions are not allowed in aggregate ORDER BY"));
    }
    // Nulls go last whatever the direction: a bare "x DESC" gives asc = false and nulls_first =
    // false.
    sort.asc = item.asc.value_or(true);
    sort.nulls_first = item.nulls_first.value_or(false);
  }
  return out;
}

// The caller must have set out.span, which is read first. The kind and type of out are written
// only after every check has passed, so a failed call leaves out as it came. Clause checks run on
// the untyped tree and come before any argument is typed, so a clause error hides an argument
// error.
TypeChecker::Status TypeChecker::check_function_call(const ast::ExprKind::FunctionCall& n,
                                                     TypedExpr& out, const Ctx& ctx) const {
  const ast::Span span = out.span;
  // lname is a view into this string, so it must stay alive and unchanged to the end of the
  // function. The lowered form serves lookups and some messages; the call node keeps the spelling
  // in n.name.
  const std::string lower = ascii_lower(n.name);
  const std::string_view lname = lower;
  const uint64_t line = span.start.line, col = span.start.column;
  const bool is_agg = is_aggregate_name_for_type_check(lname);

  // Clause combinations, in a fixed order so a call with several faults reports the first.
  enum class Next { WithinGroup, OrderBy, Plain };
  Next next = Next::Plain;
  // FILTER is examined first and OVER first within it, so a call with FILTER, WITHIN GROUP and
  // OVER reports the unsupported FILTER, not the WITHIN GROUP conflict.
  if (n.filter) {
    if (n.over) {
      return unexpected(
          PlannerError::unsupported_in_future("FILTER on a window function call", line, col));
    }
    if (!is_agg) {
      return unexpected(invalid(fmt::format(
          "FILTER (WHERE ...) is only valid for aggregate functions, not '{}'", lname)));
    }
    if (expr_contains_subquery(*n.filter)) {
      return unexpected(PlannerError::unsupported_in_future(
          "subquery in aggregate FILTER", n.filter->span.start.line, n.filter->span.start.column));
    }
    // OVER was refused above, so only the sort clauses matter here. WITHIN GROUP wins when both
    // are present, and its case below then refuses the other.
    next = !n.within_group.empty() ? Next::WithinGroup
           : !n.order_by.empty()   ? Next::OrderBy
                                   : Next::Plain;
  } else if (!n.within_group.empty()) {
    if (n.over) return unexpected(invalid("WITHIN GROUP cannot be combined with OVER"));
    next = Next::WithinGroup;
  } else if (!n.order_by.empty()) {
    if (n.over) return unexpected(invalid("aggregate ORDER BY cannot be combined with OVER"));
    next = Next::OrderBy;
  }
  const auto order_by_not_allowed = [&] {
    return invalid(fmt::format(
        "ORDER BY in the argument list is only valid for aggregate functions, not '{}'", lname));
  };
  switch (next) {
    case Next::WithinGroup:
      if (!is_ordered_set_name(lname)) {
        return unexpected(invalid(fmt::format(
            "WITHIN GROUP is only valid for ordered-set aggregate functions, not '{}'", lname)));
      }
      if (n.distinct) return unexpected(invalid("DISTINCT is not supported with WITHIN GROUP"));
      if (any_subquery(n.within_group)) {
        return unexpected(
            PlannerError::unsupported_in_future("subquery in aggregate ORDER BY", line, col));
      }
      if (!n.order_by.empty()) return unexpected(order_by_not_allowed());
      break;
    case Next::OrderBy:
      // The ordered-set names are tested separately from is_agg because being an aggregate is not
      // enough: percentile_cont(0.5 ORDER BY x) must be refused, as its sort belongs in WITHIN
      // GROUP.
      if (is_ordered_set_name(lname) || !is_agg) return unexpected(order_by_not_allowed());
      if (any_subquery(n.order_by)) {
        return unexpected(
            PlannerError::unsupported_in_future("subquery in aggregate ORDER BY", line, col));
      }
      break;
    case Next::Plain:
      // This also catches a percentile with OVER, before the window checks are reached.
      if (is_percentile(lname)) {
        return unexpected(invalid(
            fmt::format("WITHIN GROUP (ORDER BY ...) is required for {}", ascii_upper(n.name))));
      }
      break;
  }

  // The window shape is checked before the arguments are typed, so its errors come first.
  if (n.over) MORVEL_TRY_VOID(check_window_shape(n.name, lname, n));

  Fields args;
  args.reserve(n.args.size());
  for (const auto& a : n.args) MORVEL_TRY_VOID(check_append(a, args, ctx));

  // At most one of the two lists is non-empty by now, since the WithinGroup case refuses a call
  // with both; choosing one drops nothing. A plain call passes an empty list and gets no sorts.
  std::vector<SortExpr> sorts = MORVEL_TRY(
      check_aggregate_order_by(n.within_group.empty() ? n.order_by : n.within_group, ctx));

  TypedExprBox filter;
  if (n.filter) {
    filter = MORVEL_TRY(check_boxed(*n.filter, ctx));
    const TypedExpr& f = *filter;
    // The predicate selects the rows that feed the aggregate, so it cannot depend on an aggregate
    // or window result.
    if (typed_expr_contains_aggregate(f)) {
      return unexpected(invalid("aggregate functions are not allowed in FILTER"));
    }
    if (typed_expr_contains_window(f)) {
      return unexpected(invalid("window functions are not allowed in FILTER"));
    }
    // Null is let through so that FILTER (WHERE NULL) type-checks.
    const K k = f.resolved_type.kind();
    if (k != K::Boolean && k != K::Null) {
      return unexpected(PlannerError::type_mismatch(
          "BOOLEAN FILTER predicate", std::string(f.resolved_type.type_name()),
          n.filter->span.start.line, n.filter->span.start.column));
    }
  }

  // Once duplicates are merged, a sort value outside the arguments could differ between the merged
  // rows and leave no single order. So string_agg(DISTINCT a, ',' ORDER BY a) passes and ORDER BY
  // b fails. The sorts here come from the argument list, because DISTINCT with WITHIN GROUP was
  // refused above.
  if (n.distinct && !sorts.empty()) {
    std::vector<std::string> keys;
    keys.reserve(args.size());
    for (const auto& a : args) keys.push_back(typed_expr_key(a));
    for (const auto& s : sorts) {
      if (std::find(keys.begin(), keys.end(), typed_expr_key(s.expr)) == keys.end()) {
        return unexpected(invalid(
            "in an aggregate with DISTINCT, ORDER BY expressions must appear in the argument "
            "list"));
      }
    }
  }

  ResolvedType type;
  TypedWindowBox over;
  // Without OVER, the ordered-set forms are taken out first; every other name, aggregate or not,
  // goes to check_aggregate_call.
  if (!n.over) {
    if (is_percentile(lname)) {
      type = MORVEL_TRY(check_ordered_set_aggregate(lname, args, sorts, line, col));
    } else if (lname == "mode" && !n.within_group.empty()) {
      if (!args.empty() || sorts.size() != 1) {
        return unexpected(
            invalid("MODE requires no arguments and exactly one WITHIN GROUP sort expression"));
      }
      // The result is one of the sorted values, so its type is that of the sort expression: mode()
      // WITHIN GROUP (ORDER BY d) over a Date column d yields Date.
      type = sorts[0].expr.resolved_type;
    } else {
      type = MORVEL_TRY(check_aggregate_call(n.name, lname, args, n.distinct, n.star, line, col));
    }
  } else {
    // The result type is settled before the OVER contents are checked, so an error from
    // check_window_result is reported ahead of one in the window specification.
    type = MORVEL_TRY(check_window_result(n.name, lname, args, n.distinct, n.star, line, col));
    TypedWindowSpec spec = MORVEL_TRY(check_window_spec(*n.over, lname, ctx));
    over = TypedWindowBox(std::move(spec));
  }

  // The moves come last because the type checks above read args and sorts. order_by holds the
  // items of either sort clause; the function name tells them apart, since WITHIN GROUP takes only
  // ordered-set names and ORDER BY refuses them.
  auto& call = out.kind.value.emplace<TypedExprKind::FunctionCall>();
  call.name = n.name;
  call.args = std::move(args);
  call.distinct = n.distinct;
  call.star = n.star;
  call.filter = std::move(filter);
  call.order_by = std::move(sorts);
  call.over = std::move(over);
  out.resolved_type = std::move(type);
  return {};
}

// An unknown name is reported as unsupported at the call's position, and that test comes before
// the ones on DISTINCT, * and the arguments.
Result<ResolvedType, PlannerError> TypeChecker::check_scalar_call(std::string_view name,
                                                                  const Fields& args, bool distinct,
                                                                  bool star, uint64_t line,
                                                                  uint64_t column) const {
  const ScalarFunctionSignature* fn = lookup_scalar_function(functions_, name);
  if (fn == nullptr) {
    return unexpected(
        PlannerError::unsupported_in_future(fmt::format("function '{}'", name), line, column));
  }
  if (distinct || star) {
    return unexpected(
        invalid(fmt::format("scalar function '{}' does not support DISTINCT or *", name)));
  }
  // The count is checked before the function's own argument check, which can then rely on the
  // declared arity. A null check_arguments means the function adds no rule of its own.
  MORVEL_TRY_VOID(check_function_arity(fn->arity, name, args.size()));
  if (fn->check_arguments != nullptr) MORVEL_TRY_VOID(fn->check_arguments(args));
  return scalar_function_result_type(*fn, args);
}

}  // namespace morvel::sql
