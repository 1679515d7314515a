// Evaluation of typed expressions: literals, columns, unary operators, CASE, IN, BETWEEN,
// IS NULL, casts and the refused kinds, with the texts the user sees.
#include "sql/executor/evaluator/evaluator.h"

#include <gtest/gtest.h>

#include "sql/planner/logical_plan.h"
#include "sql/tests/evaluator/typed_builders.h"

namespace morvel::sql::eval_test {
namespace {

using Op = ast::BinaryOperator;

TypedExpr unary(ast::UnaryOperator op, TypedExpr e, ResolvedType t) {
  return make(TypedExprKind::UnaryOp{op, TypedExprBox(std::move(e))}, std::move(t));
}
// Typed as INTEGER but fails once evaluated. The tests put it where evaluation must not reach, so
// a normal result proves it was skipped, or where evaluation must reach, so the error proves it
// ran.
TypedExpr div0() { return bin(Op::Div, num("1"), num("0"), ty(K::Integer)); }
TypedExpr in_list(TypedExpr probe, std::vector<TypedExpr> items, bool negated = false) {
  return make(TypedExprKind::InList{TypedExprBox(std::move(probe)), std::move(items), negated},
              ty(K::Boolean));
}
// With an operand each branch condition is compared with it; without one each condition must
// itself be BOOLEAN. The optional parts are boxed only when given, so an absent ELSE stays empty
// in the node.
TypedExpr case_of(std::optional<TypedExpr> operand, std::vector<TypedCaseWhen> branches,
                  std::optional<TypedExpr> else_expr, ResolvedType t = ty(K::Integer)) {
  TypedExprKind::Case c;
  if (operand) c.operand = TypedExprBox(std::move(*operand));
  c.branches = std::move(branches);
  if (else_expr) c.else_expr = TypedExprBox(std::move(*else_expr));
  return make(std::move(c), std::move(t));
}

TEST(Evaluate, literals) {
  // The declared type decides how the digits are read. 2147483648 is one above the INTEGER
  // maximum, and it fails instead of widening to BIGINT.
  EXPECT_EQ(run(num("2147483648")),
            "evaluation error: type mismatch: expected Integer, got 2147483648");
  EXPECT_EQ(run(num("2147483648", K::BigInt)), "BigInt(2147483648)");
  EXPECT_EQ(run(num("-12", K::Integer)), "Integer(-12)");
  EXPECT_EQ(run(num("+7", K::BigInt)), "BigInt(7)");
  EXPECT_EQ(run(num("1.5", K::Double)), "Double(1.5)");
  EXPECT_EQ(run(num("1e3", K::Float)), "Float(1000)");
  EXPECT_EQ(run(num("-", K::Integer)), "evaluation error: type mismatch: expected Integer, got -");
  // These literals are refused for their declared type, not for their digits: the message names
  // the type, then the literal's kind and its quoted text, with inner quotes escaped.
  EXPECT_EQ(run(literal(ast::Literal::Kind::Number, "12.5", ResolvedType::decimal(10, 2))),
            "evaluation error: type mismatch: expected DECIMAL(10,2), got Number(\"12.5\")");
  EXPECT_EQ(run(literal(ast::Literal::Kind::String, "a\"b", ty(K::Date))),
            "evaluation error: type mismatch: expected DATE, got String(\"a\\\"b\")");
  EXPECT_EQ(run(null_lit(K::Integer)), "NULL");
  // Days and time stay separate parts: 2 hours become 2 * 3600 * 1000000 = 7200000000
  // microseconds, and the day isn't folded into them.
  EXPECT_EQ(run(literal(ast::Literal::Kind::Interval, "1 day 2 hours", ty(K::Interval))),
            "Interval(0 months 1 days 7200000000 microseconds)");
}

TEST(Evaluate, column_references) {
  const std::vector<SqlValue> row = {SqlValue::integer(1), SqlValue::text("x"), SqlValue::null()};
  // Column indexes start at 0, so 1 is the second value and 3 lies just past this row of three. An
  // index outside the row is an error, not NULL.
  EXPECT_EQ(run(col(1, ty(K::Text)), row), "Text(x)");
  EXPECT_EQ(run(col(3), row), "evaluation error: invalid column reference: index 3");
}

TEST(Evaluate, unary_operators) {
  // INT32_MIN has no positive counterpart in 32 bits, so negating it must report overflow. The
  // decimal is stored as -125 with scale 2, which is -1.25, and negation keeps the scale.
  const std::vector<SqlValue> row = {SqlValue::integer(INT32_MIN), SqlValue::interval({1, 0, 0}),
                                     SqlValue::float64(2.5), SqlValue::decimal(-125, 2)};
  // An ordinary number isn't taken as a truth value by NOT, and NOT of NULL stays NULL. The
  // complement of 5 is -6 in two's complement.
  const struct {
    ast::UnaryOperator op;
    TypedExpr e;
    std::string expected;
  } cases[] = {
      {ast::UnaryOperator::Not, null_lit(), "NULL"},
      {ast::UnaryOperator::Not, boolean(true), "FALSE"},
      {ast::UnaryOperator::Not, num("1"),
       "evaluation error: type mismatch: expected Boolean, got Integer"},
      {ast::UnaryOperator::Minus, col(0), "evaluation error: integer overflow"},
      {ast::UnaryOperator::Minus, col(1, ty(K::Interval)),
       "evaluation error: type mismatch: expected Numeric, got Interval"},
      {ast::UnaryOperator::Minus, col(2, ty(K::Double)), "Double(-2.5)"},
      {ast::UnaryOperator::Minus, col(3, ResolvedType::decimal(5, 2)), "Decimal(1.25)"},
      {ast::UnaryOperator::Minus, str("a"),
       "evaluation error: type mismatch: expected Numeric, got Text"},
      {ast::UnaryOperator::BitNot, num("5"), "Integer(-6)"},
      {ast::UnaryOperator::BitNot, col(2, ty(K::Double)),
       "evaluation error: type mismatch: expected Integer/BigInt, got Double"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(unary(c.op, c.e, c.e.resolved_type), row), c.expected);
  }
}

TEST(Evaluate, case_stops_at_the_first_match) {
  // CASE NULL WHEN NULL THEN 1 ELSE 2 END
  std::vector<TypedCaseWhen> b1;
  // The operand is matched by SQL equality. NULL = NULL isn't true, so this branch is passed over
  // and ELSE supplies 2.
  b1.push_back({null_lit(), num("1")});
  EXPECT_EQ(run(case_of(null_lit(), std::move(b1), num("2"))), "Integer(2)");
  // CASE WHEN 1 THEN ...: the condition must be BOOLEAN.
  std::vector<TypedCaseWhen> b2;
  // A non-zero number doesn't count as true here; the condition's kind is checked before the
  // branch can be taken.
  b2.push_back({num("1"), num("1")});
  EXPECT_EQ(run(case_of(std::nullopt, std::move(b2), std::nullopt)),
            "evaluation error: type mismatch: expected Boolean, got Integer");
  // Later branches and ELSE are never evaluated once a branch matches.
  std::vector<TypedCaseWhen> b3;
  b3.push_back({boolean(true), num("7")});
  // The second branch fails in both its condition and its result, and so does the ELSE below, so
  // reaching any of the three would replace the 7 with a division error.
  b3.push_back({bin(Op::Eq, div0(), num("1")), div0()});
  EXPECT_EQ(run(case_of(std::nullopt, std::move(b3), div0())), "Integer(7)");
  // With an operand and no match: NULL.
  std::vector<TypedCaseWhen> b4;
  b4.push_back({num("2"), num("7")});
  EXPECT_EQ(run(case_of(num("1"), std::move(b4), std::nullopt)), "NULL");
}

TEST(Evaluate, in_lists) {
  std::vector<TypedExpr> items;
  items.push_back(num("1"));
  // The probe already matches the first item, so this one must not be evaluated.
  items.push_back(div0());
  EXPECT_EQ(run(in_list(num("1"), std::move(items))), "TRUE");
  // A NULL item leaves the answer open when nothing else matches: 1 might equal it, so the result
  // is NULL and not FALSE.
  EXPECT_EQ(run(in_list(num("1"), {num("2"), null_lit()})), "NULL");
  EXPECT_EQ(run(in_list(num("1"), {num("2"), num("3")}, true)), "TRUE");
  // A NULL probe gives NULL against a list with items, but against an empty list there is nothing
  // to compare and the result is FALSE.
  EXPECT_EQ(run(in_list(null_lit(), {num("1")})), "NULL");
  EXPECT_EQ(run(in_list(null_lit(), {})), "FALSE");
  // Values that can't be compared are an error, not a mismatch that counts as unequal.
  EXPECT_EQ(run(in_list(str("a"), {num("1")})),
            "evaluation error: type mismatch: expected Comparable, got Text vs Integer");
}

TEST(Evaluate, between_evaluates_all_three) {
  const std::vector<SqlValue> row = {SqlValue::integer(5), SqlValue::integer(-1)};
  // Both bounds are combined with three-valued AND. Here 5 <= 0 is false, and that decides the
  // result despite the NULL lower bound.
  EXPECT_EQ(run(between(col(0), null_lit(), num("0")), row), "FALSE");
  // Here -1 <= 0 is true, so the unknown lower comparison remains and the result is NULL.
  EXPECT_EQ(run(between(col(1), null_lit(), num("0")), row), "NULL");
  // The bounds are inclusive: the value equals the upper one.
  EXPECT_EQ(run(between(col(0), num("1"), num("5")), row), "TRUE");
  EXPECT_EQ(run(between(col(0), num("1"), num("5"), true), row), "FALSE");
  // 5 >= 6 is already false, yet the upper bound is still evaluated and its error wins. Unlike
  // CASE and IN, BETWEEN doesn't stop early.
  EXPECT_EQ(run(between(col(0), num("6"), div0()), row), "evaluation error: division by zero");
}

TEST(Evaluate, is_null_and_vectors) {
  // A default-constructed JSON value is still a value of kind Json, so IS NULL on it is FALSE;
  // only the second column is an SQL NULL.
  const std::vector<SqlValue> row = {SqlValue::json(JsonValue()), SqlValue::null()};
  EXPECT_EQ(
      run(make(TypedExprKind::IsNull{TypedExprBox(col(0, ty(K::Json))), false}, ty(K::Boolean)),
          row),
      "FALSE");
  EXPECT_EQ(run(make(TypedExprKind::IsNull{TypedExprBox(col(1)), true}, ty(K::Boolean)), row),
            "FALSE");
  RowContext ctx{};
  auto v = evaluate_expr(make(TypedExprKind::VectorLiteral{{0.1, 2.0}}, ty(K::Vector)), ctx);
  ASSERT_TRUE(v.has_value());
  // The literal holds doubles but the value holds floats, so 0.1 is compared as 0.1f; the double
  // 0.1 isn't equal to it.
  EXPECT_EQ(v->get<SqlValueKind::Vector>(), (std::vector<float>{0.1f, 2.0f}));
}

TEST(Evaluate, casts_and_try_casts) {
  // The third argument makes it a TRY_CAST: text that can't be read as the target type yields NULL
  // instead of an error.
  EXPECT_EQ(run(cast_to(str("abc"), ty(K::Integer), true)), "NULL");
  // Only the conversion is forgiven. An error raised while evaluating the operand passes through
  // unchanged.
  EXPECT_EQ(run(cast_to(div0(), ty(K::Text), true)), "evaluation error: division by zero");
  // Overflow inside an interval isn't forgiven either: 3000000000 days exceeds the 32-bit maximum
  // of 2147483647, and the error survives the TRY_CAST.
  EXPECT_EQ(run(cast_to(str("3000000000 days"), ty(K::Interval), true)),
            "evaluation error: integer overflow");
  // The message names BigInt as the source although the input is text, because the digits are a
  // valid BIGINT that is too large for INTEGER.
  EXPECT_EQ(run(cast_to(str("3000000000"), ty(K::Integer))),
            "evaluation error: cannot cast BigInt to INTEGER: value is out of range");
}

TEST(Evaluate, clauses_and_subqueries_are_refused) {
  TypedExpr window = call("row_number", {}, ty(K::BigInt));
  // An empty window specification is enough: the presence of OVER, not its contents, makes the
  // call one for the Window operator.
  std::get<TypedExprKind::FunctionCall>(window.kind.value).over = TypedWindowBox(TypedWindowSpec{});
  EXPECT_EQ(run(window),
            "invalid operation: evaluate window function as scalar expression - window "
            "expressions must be evaluated by the Window operator");
  TypedExpr filtered = call("upper", {str("a")}, ty(K::Text));
  // The same holds for FILTER: it is refused even on a scalar function such as upper, instead of
  // being ignored.
  std::get<TypedExprKind::FunctionCall>(filtered.kind.value).filter = TypedExprBox(boolean(true));
  EXPECT_EQ(run(filtered),
            "invalid operation: evaluate aggregate clause as scalar expression - FILTER and "
            "aggregate ORDER BY must be evaluated by the Aggregate operator");
  const std::string exists = run(make(
      TypedExprKind::Exists{LogicalPlanBox(LogicalPlan{LogicalPlan::Scan{"entry", {}}}), false},
      ty(K::Boolean)));
  // rfind with position 0 tests for a prefix. The rest of the message isn't fixed here, so its
  // description of the subquery can change freely.
  EXPECT_EQ(exists.rfind("evaluation error: unsupported expression: ", 0), 0u) << exists;
}

TEST(Evaluate, predicates) {
  RowContext ctx{};
  // A predicate has no third outcome: NULL becomes false, so a WHERE condition that is unknown
  // doesn't keep the row.
  EXPECT_EQ(evaluate_predicate(null_lit(), ctx), false);
  EXPECT_EQ(evaluate_predicate(boolean(true), ctx), true);
  // A non-boolean result is reported as an error and isn't read as true or false.
  EXPECT_FALSE(evaluate_predicate(num("1"), ctx).has_value());
}

}  // namespace
}  // namespace morvel::sql::eval_test

namespace morvel::sql::eval_test {
namespace {

TEST(Evaluate, numeric_results_take_the_declared_type) {
  // coalesce(i, 2.5) is typed DOUBLE: the INTEGER it picks is converted, so result schemas hold.
  const TypedExpr e = call("coalesce", {col(0), num("2.5", K::Double)}, ty(K::Double));
  EXPECT_EQ(run(e, {I(3)}), "Double(3)");
  // With a NULL column the literal is picked, which is a DOUBLE already, so both paths end in the
  // declared type.
  EXPECT_EQ(run(e, {N()}), "Double(2.5)");
  // The first argument is an INTEGER column and the second a BIGINT one. The value 3 is picked
  // from the INTEGER side and must be widened to match the call's type.
  const TypedExpr big = call("ifnull", {col(0), col(1, ty(K::BigInt))}, ty(K::BigInt));
  EXPECT_EQ(run(big, {I(3), B(1)}), "BigInt(3)");
}

}  // namespace
}  // namespace morvel::sql::eval_test
