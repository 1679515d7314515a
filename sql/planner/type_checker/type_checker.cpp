// The checker's entry: dispatch over the expression kinds, and the kinds typed directly
// (literals, unary operators, casts, IS NULL, truth predicates, IS DISTINCT FROM, vectors).
#include "sql/planner/type_checker/type_checker.h"

#include <fmt/format.h>

#include "common/error_variant.h"
#include "sql/planner/data_type_resolution.h"
#include "sql/planner/typed_expr_build.h"

namespace morvel::sql {
namespace {

using K = ResolvedType::Kind;

// Integer for an optional sign and decimal digits within 32 bits; Double for any '.', 'e' or
// 'E'; BigInt for everything else (the evaluator converts the text).
ResolvedType number_literal_type(std::string_view text) {
  // This test comes before the sign and digits are looked at, so a point or exponent letter
  // anywhere decides the type: "1e3" is Double although its value is whole.
  if (text.find_first_of(".eE") != std::string_view::npos) return ResolvedType::simple(K::Double);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // An empty text or a lone sign has no digits to weigh and is typed BigInt; no error is raised at
  // this point.
  if (digits.empty()) return ResolvedType::big_int();
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return ResolvedType::big_int();
    v = v * 10 + (c - '0');
    // The bound is 2^31, one more than the largest Integer, because the sign is weighed only after
    // the loop. Returning as soon as v passes it also keeps the next v * 10 + digit far inside
    // int64_t, so a text of any length cannot overflow the sum.
    if (v > 2147483648LL) return ResolvedType::big_int();
  }
  // 2^31 fits 32 bits only as a negative number: "-2147483648" is Integer, while "2147483648" and
  // "+2147483648" are BigInt. Only a sign inside the literal's text counts; a minus held in a
  // UnaryOp node around it is not seen, so that operand is typed BigInt.
  if (v == 2147483648LL && !negative) return ResolvedType::big_int();
  return ResolvedType::integer();
}

std::string type_name(const ResolvedType& t) { return std::string(t.type_name()); }

// The node kinds typed rarely are built by value and moved once into their place.
Result<void, PlannerError> place(TypedExpr& out, Result<TypedExpr, PlannerError> r) {
  // On error `out` is left as check_into prepared it. On success the whole node is replaced, span
  // included, so a node built by value has to carry its own span.
  if (!r) return unexpected(std::move(r).error());
  out = std::move(*r);
  return {};
}

}  // namespace

ResolvedType literal_type(const ast::Literal& l) {
  switch (l.kind) {
    case ast::Literal::Kind::Number:
      return number_literal_type(l.text);
    case ast::Literal::Kind::String:
      return ResolvedType::text();
    case ast::Literal::Kind::Boolean:
      return ResolvedType::simple(K::Boolean);
    case ast::Literal::Kind::Null:
      return ResolvedType::null();
    case ast::Literal::Kind::Interval:
      return ResolvedType::simple(K::Interval);
  }
  // The switch has no default, so a kind outside the listed cases would end here and be typed
  // Null.
  return ResolvedType::null();
}

TypeChecker::TypeChecker(const PlannerCatalog* catalog, const ScalarFunctionCatalog& functions,
                         StatementPlanner statement_planner)
    : catalog_(catalog), functions_(functions), statement_planner_(std::move(statement_planner)) {}

Result<TypedExpr, PlannerError> TypeChecker::check_expr(const ast::Expr& expr, Scope scope,
                                                        const SubqueryPlanner& planner) const {
  // Ctx keeps the scope as a view and the planner by reference, so it is good only for the length
  // of this call and must not be stored.
  const Ctx ctx{scope, planner};
  return check(expr, ctx);
}

Result<PlannedSubquery, PlannerError> TypeChecker::plan_subquery(
    const ast::Statement& statement) const {
  // Calling an empty std::function would throw, so a checker built without a statement planner
  // answers with a coded planner error instead.
  if (!statement_planner_) return unexpected(refuse_subquery(statement, "this statement"));
  return statement_planner_(catalog_, statement);
}

SubqueryPlanner TypeChecker::subquery_planner() const {
  // The lambda holds a bare `this`: it keeps calling the checker it was made from, even when that
  // checker has since been copied elsewhere.
  return [this](const ast::Statement& statement, Scope) { return plan_subquery(statement); };
}

TypeChecker::TypedResult TypeChecker::check(const ast::Expr& e, const Ctx& ctx) const {
  TypedExpr out;
  // Typing goes into a local node, so when it fails the partly built tree is dropped with this
  // frame and the caller sees only the error.
  MORVEL_TRY_VOID(check_into(e, out, ctx));
  return out;
}

Result<TypedExprBox, PlannerError> TypeChecker::check_boxed(const ast::Expr& e,
                                                            const Ctx& ctx) const {
  // The box is created with a default node already in it, and check_into fills that heap node
  // directly. The finished operand is then handed on by moving the box, not the node.
  TypedExprBox box(std::in_place);
  MORVEL_TRY_VOID(check_into(e, *box, ctx));
  return box;
}

TypeChecker::Status TypeChecker::check_append(const ast::Expr& e, Fields& list,
                                              const Ctx& ctx) const {
  // The element is added before it is typed. After an error the list therefore ends in a partial
  // node and must be dropped, and nothing may append to the same list while `e` is being typed,
  // since growth would invalidate the reference.
  return check_into(e, list.emplace_back(), ctx);
}

// Stores the span first, because handlers that take `out`, such as check_unary, read it from there
// instead of getting it as a parameter. The visit then follows one of two routes: handlers that
// fill `out` where it stands, and handlers that return a node by value, which place moves over it.
// Child expressions come back through this method by way of check, check_boxed or check_append.
// The visitor has no catch-all, so a new expression kind does not compile until it gets a handler.
TypeChecker::Status TypeChecker::check_into(const ast::Expr& e, TypedExpr& out,
                                            const Ctx& ctx) const {
  using E = ast::ExprKind;
  using T = TypedExprKind;
  const ast::Span span = e.span;
  out.span = span;
  return std::visit(
      Overload{
          [&](const E::Literal& n) -> Status {
            out.kind.value.emplace<T::Literal>(n.literal);
            out.resolved_type = literal_type(n.literal);
            return {};
          },
          [&](const E::ColumnRef& n) -> Status {
            return resolve_column_into(ctx.scope, n.table, n.column, span, out);
          },
          [&](const E::BinaryOp& n) -> Status {
            return check_binary_op(*n.left, n.op, *n.right, out, ctx);
          },
          [&](const E::UnaryOp& n) -> Status { return check_unary(n, out, ctx); },
          [&](const E::Case& n) -> Status { return check_case(n, out, ctx); },
          [&](const E::FunctionCall& n) -> Status { return check_function_call(n, out, ctx); },
          [&](const E::Cast& n) -> Status {
            // As box_typed_expr builds it.
            TypedExprBox operand = MORVEL_TRY(check_boxed(*n.expr, ctx));
            // The operand is typed before the node becomes a Cast, so a failing operand leaves the
            // kind of `out` as it was.
            auto& c = out.kind.value.emplace<T::Cast>();
            c.expr = std::move(operand);
            c.target_type = resolve_data_type(n.target_type);
            out.resolved_type = c.target_type;
            return {};
          },
          [&](const E::TryCast& n) -> Status {
            TypedExpr operand = MORVEL_TRY(check(*n.expr, ctx));
            // The assignment replaces the whole node, including the span set on entry, which is
            // why the span is passed along again.
            out = make_try_cast_expr(std::move(operand), resolve_data_type(n.target_type), span);
            return {};
          },
          [&](const E::Between& n) -> Status { return check_between(n, out, ctx); },
          [&](const E::Like& n) -> Status { return check_like(n, out, ctx); },
          [&](const E::InList& n) -> Status { return check_in_list(n, out, ctx); },
          [&](const E::IsNull& n) -> Status {
            // The operand may have any type that can be checked; its type is not tested, and the
            // result is Boolean in each case.
            TypedExprBox operand = MORVEL_TRY(check_boxed(*n.expr, ctx));
            auto& k = out.kind.value.emplace<T::IsNull>();
            k.expr = std::move(operand);
            k.negated = n.negated;
            out.resolved_type = ResolvedType::simple(K::Boolean);
            return {};
          },
          [&](const E::Row&) -> Status {
            // A row has no typed node of its own. One that reaches this dispatch, for example as
            // the operand of a cast or of IS NULL, which type their operand through check_boxed,
            // is refused at the row's start.
            return unexpected(PlannerError::unsupported_feature(
                "standalone row constructor", "v0.8.8 predicate context", span.start.line,
                span.start.column));
          },
          [&](const E::TruthPredicate& n) -> Status {
            return place(out, check_truth(n, span, ctx));
          },
          [&](const E::IsDistinctFrom& n) -> Status {
            return place(out, check_distinct_from(n, span, ctx));
          },
          [&](const E::VectorLiteral& n) -> Status {
            // The dimension is the number of values written, so a literal of three values gets
            // dimension 3. The metric is Cosine for every vector literal.
            out.kind.value.emplace<T::VectorLiteral>(T::VectorLiteral{n.values});
            out.resolved_type =
                ResolvedType::vector(static_cast<uint32_t>(n.values.size()), VectorMetric::Cosine);
            return {};
          },
          [&](const E::ScalarSubquery& n) -> Status {
            return place(out, check_scalar_subquery(n, span, ctx));
          },
          [&](const E::InSubquery& n) -> Status {
            return place(out, check_in_subquery(n, span, ctx));
          },
          [&](const E::Exists& n) -> Status { return place(out, check_exists(n, span, ctx)); },
          [&](const E::Quantified& n) -> Status {
            return place(out, check_quantified(n, span, ctx));
          },
          [&](const E::Parameter& n) -> Status {
            // A parameter gets no type here: one that is still in the tree when it is typed ends
            // the check with this error, which names its index.
            return unexpected(PlannerError::InvalidExpression{
                fmt::format("unbound positional parameter ?{}", n.index)});
          },
      },
      e.kind.value);
}

// Types the operand first, then lets the operator decide which operand types it accepts and what
// comes out. A Null operand passes all three operators: NOT gives Boolean, while unary minus and
// bitwise not keep the type Null.
TypeChecker::Status TypeChecker::check_unary(const ast::ExprKind::UnaryOp& n, TypedExpr& out,
                                             const Ctx& ctx) const {
  const ast::Span span = out.span;
  TypedExprBox operand = MORVEL_TRY(check_boxed(*n.operand, ctx));
  // This refers into the operand's node, so the type is tested and copied into `result` before the
  // box is moved into its parent.
  const ResolvedType& t = operand->resolved_type;
  const K k = t.kind();
  ResolvedType result;
  switch (n.op) {
    case ast::UnaryOperator::Not:
      if (k != K::Boolean && k != K::Null) {
        return unexpected(PlannerError::type_mismatch("Boolean", type_name(t), span.start.line,
                                                      span.start.column));
      }
      result = ResolvedType::simple(K::Boolean);
      break;
    case ast::UnaryOperator::Minus:
      if (k != K::Integer && k != K::BigInt && k != K::Float && k != K::Double && k != K::Decimal &&
          k != K::Null) {
        return unexpected(PlannerError::InvalidOperator{"unary minus", type_name(t),
                                                        span.start.line, span.start.column});
      }
      // The type is kept as it is, with no widening: minus on an Integer stays Integer, and on a
      // Decimal it stays that same Decimal type.
      result = t;
      break;
    case ast::UnaryOperator::BitNot:
      if (k != K::Integer && k != K::BigInt && k != K::Null) {
        return unexpected(PlannerError::InvalidOperator{"bitwise not", type_name(t),
                                                        span.start.line, span.start.column});
      }
      result = t;
      break;
  }
  // The node takes its kind only after every check has passed, so a rejected operand never leaves
  // a half-filled UnaryOp in `out`.
  auto& u = out.kind.value.emplace<TypedExprKind::UnaryOp>();
  u.op = n.op;
  u.operand = std::move(operand);
  out.resolved_type = std::move(result);
  return {};
}

TypeChecker::TypedResult TypeChecker::check_truth(const ast::ExprKind::TruthPredicate& n,
                                                  ast::Span span, const Ctx& ctx) const {
  TypedExpr operand = MORVEL_TRY(check(*n.expr, ctx));
  const K k = operand.resolved_type.kind();
  if (k != K::Boolean && k != K::Null) {
    // The error points at the operand, not at the start of the predicate around it.
    return unexpected(PlannerError::type_mismatch("Boolean", type_name(operand.resolved_type),
                                                  operand.span.start.line,
                                                  operand.span.start.column));
  }
  // The wanted truth value and the negation travel in the function's name, and the operand is the
  // only argument. IS NOT TRUE becomes "__morvel_truth_true:1" and IS UNKNOWN becomes
  // "__morvel_truth_unknown:0"; whatever evaluates the call must read this same form.
  const char* base = n.value == ast::TruthValue::True    ? "__morvel_truth_true"
                     : n.value == ast::TruthValue::False ? "__morvel_truth_false"
                                                         : "__morvel_truth_unknown";
  std::vector<TypedExpr> args;
  args.push_back(std::move(operand));
  return make_internal_call(fmt::format("{}:{}", base, n.negated ? 1 : 0), std::move(args),
                            ResolvedType::simple(K::Boolean), span);
}

TypeChecker::TypedResult TypeChecker::check_distinct_from(const ast::ExprKind::IsDistinctFrom& n,
                                                          ast::Span span, const Ctx& ctx) const {
  RowOperands ops = MORVEL_TRY(
      check_row_comparison_operands(*n.left, *n.right, span.start.line, span.start.column, ctx));
  // Both sides go into one flat argument list, left fields before right fields, and their order
  // must be kept. The left vector is reused and the right fields are moved behind it. The last
  // part of the name is 1 for IS NOT DISTINCT FROM and 0 for IS DISTINCT FROM.
  std::vector<TypedExpr> args = std::move(ops.left);
  for (auto& f : ops.right) args.push_back(std::move(f));
  return make_internal_call(
      fmt::format("{}:{}:{}", "__morvel_row_distinct", ops.n, n.negated ? 1 : 0), std::move(args),
      ResolvedType::simple(K::Boolean), span);
}

}  // namespace morvel::sql
