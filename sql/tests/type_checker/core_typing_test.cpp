// Literals, unary operators, casts, predicates typed at the entry, operator typing, decimal
// arithmetic and bitwise folding.
#include <gtest/gtest.h>

#include <string_view>

#include "sql/planner/type_checker/operator_types.h"
#include "sql/tests/type_checker/checker_fixture.h"

namespace morvel::sql::type_checker_testing {
namespace {

using K = ResolvedType::Kind;
using Op = ast::BinaryOperator;

// Checks expression typing at two levels. The fixture tests build a tree, run the whole checker
// and compare either the outcome() text or the typed node that ok() returns. The OperatorTypes
// tests call the operator typing functions directly with types and a position, so they need no
// tree or scope. Expected errors are complete messages, so wording, code and position are all
// fixed by these tables.
TEST_F(CheckerTest, number_literal_types_follow_their_text) {
  const struct {
    const char* text;
    const char* type;
  } cases[] = {
      {"1", "Integer"},         {"2147483647", "Integer"}, {"-2147483648", "Integer"},
      {"2147483648", "BigInt"}, {"-2147483649", "BigInt"}, {"007", "Integer"},
      {"+7", "Integer"},        {".5", "Double"},          {"1E3", "Double"},
      {"1e3", "Double"},        {"1.0", "Double"},         {"12345678901234567890123", "BigInt"},
      {"", "BigInt"},           {"-", "BigInt"},           {"99999999999999999999", "BigInt"}};
  // The literal's type follows its text: a point or exponent gives Double, a whole number within
  // 32 signed bits gives Integer, and other text gives BigInt. So 2147483647 is Integer and
  // 2147483648 is BigInt, while digits beyond 64 bits, a lone "-" and empty text are typed BigInt
  // without an error.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(num(c.text)), c.type) << c.text;
  }
  // Leading zeros do not change the type, and the typed node must not normalise them away.
  const TypedExpr e = ok(num("007"));
  ASSERT_NE(e.as<TypedExprKind::Literal>(), nullptr);
  EXPECT_EQ(e.as<TypedExprKind::Literal>()->literal.text, "007");  // text kept as written
  EXPECT_EQ(outcome(str("x")), "Text");
  EXPECT_EQ(outcome(boolean(true)), "Boolean");
  EXPECT_EQ(outcome(null_lit()), "Null");
  EXPECT_EQ(outcome(interval("1 day")), "Interval");
}

TEST_F(CheckerTest, unary_operators_and_their_errors) {
  using U = ast::UnaryOperator;
  // NOT gives Boolean even for a Null operand, while minus and bitwise not pass Null through as
  // the result type.
  EXPECT_EQ(outcome(unary(U::Not, null_lit())), "Boolean");
  EXPECT_EQ(outcome(unary(U::Minus, null_lit())), "Null");
  EXPECT_EQ(outcome(unary(U::BitNot, null_lit())), "Null");
  EXPECT_EQ(outcome(unary(U::Minus, num("1.5"))), "Double");
  // Negation keeps the column's precision and scale.
  EXPECT_EQ(outcome(unary(U::Minus, col("dec"))), "Decimal { precision: 10, scale: 2 }");
  // Only the NOT node is placed at 2:3; its operand stays at the default 1:1. The message
  // therefore shows that this error takes the operator's position.
  EXPECT_EQ(outcome(at(2, 3, unary(U::Not, num("1")))),
            "error[MORVEL-T001]: type mismatch at line 2, column 3: expected Boolean, found "
            "Integer");
  EXPECT_EQ(
      outcome(unary(U::Minus, str("a"))),
      "error[MORVEL-T002]: invalid operator 'unary minus' for type 'Text' at line 1, column 1");
  EXPECT_EQ(
      outcome(unary(U::BitNot, num("1.5"))),
      "error[MORVEL-T002]: invalid operator 'bitwise not' for type 'Double' at line 1, column "
      "1");
}

TEST_F(CheckerTest, casts_are_typed_by_their_target_without_checking_the_operand) {
  // The text "x" is no number, yet the cast is accepted: typing looks at the target type and
  // leaves the value alone.
  const TypedExpr e = ok(cast(str("x"), ast::DataType{ast::DataType::Int{}}));
  EXPECT_EQ(e.resolved_type, ResolvedType::integer());
  ASSERT_NE(e.as<TypedExprKind::Cast>(), nullptr);
  EXPECT_EQ(e.as<TypedExprKind::Cast>()->target_type, ResolvedType::integer());

  // The metric is left unset here, and the resolved type below shows that Cosine fills the gap.
  ast::DataType vec{ast::DataType::Vector{4, std::nullopt}};
  EXPECT_EQ(outcome(node(ExprKind::TryCast{box(num("1")), std::move(vec)})),
            "Vector { dimension: 4, metric: Cosine }");
}

TEST_F(CheckerTest, entry_rewrites_truth_predicates_and_distinct_from) {
  // The predicate becomes an internal function call whose name carries the negation: negated is
  // true here, hence the ":1" suffix. Code that reads these names depends on their exact form.
  TypedExpr t = ok(truth(col("flag"), ast::TruthValue::True, true));
  const auto* call = t.as<TypedExprKind::FunctionCall>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->name, "__morvel_truth_true:1");
  EXPECT_EQ(call->args.size(), 1u);
  EXPECT_EQ(t.resolved_type.kind(), K::Boolean);
  // A Null operand is accepted where a Boolean is wanted.
  EXPECT_EQ(
      ok(truth(null_lit(), ast::TruthValue::False, true)).as<TypedExprKind::FunctionCall>()->name,
      "__morvel_truth_false:1");
  // Here the operand, not the predicate, is placed at 4:9, and the error points at the operand.
  EXPECT_EQ(outcome(truth(at(4, 9, num("5")), ast::TruthValue::Unknown, false)),
            "error[MORVEL-T001]: type mismatch at line 4, column 9: expected Boolean, found "
            "Integer");

  // Two rows are flattened into one argument list, left row first: i, s, bi, "x". The name holds
  // the row width and the negation, so width 2 and negated give ":2:1".
  TypedExpr d = ok(is_distinct(row(col("i"), col("s")), row(col("bi"), str("x")), true));
  call = d.as<TypedExprKind::FunctionCall>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->name, "__morvel_row_distinct:2:1");
  ASSERT_EQ(call->args.size(), 4u);
  // Index 2 is the first item of the right row, because the left row fills indexes 0 and 1.
  EXPECT_EQ(call->args[2].as<TypedExprKind::ColumnRef>()->column, "bi");
  // Operands that are not rows count as rows of width 1, and negated false gives the final 0.
  // Integer and Double may be compared this way.
  EXPECT_EQ(ok(is_distinct(col("i"), col("d"), false)).as<TypedExprKind::FunctionCall>()->name,
            "__morvel_row_distinct:1:0");
}

TEST_F(CheckerTest, rows_parameters_vectors_and_is_null_at_the_entry) {
  EXPECT_EQ(outcome(at(1, 8, row(num("1"), num("2")))),
            "error[MORVEL-F001]: feature 'standalone row constructor' is not supported in this "
            "version. Expected in v0.8.8 predicate context");
  // The message of this error does not print a position, so line and column are read from the
  // error object.
  auto r = check(at(1, 8, row(num("1"), num("2"))));
  EXPECT_EQ(r.error().line(), 1u);
  EXPECT_EQ(r.error().column(), 8u);
  EXPECT_EQ(outcome(node(ExprKind::Parameter{3})),
            "error[MORVEL-T007]: invalid expression: unbound positional parameter ?3");
  // The dimension is the number of elements, and the metric is Cosine.
  EXPECT_EQ(outcome(node(ExprKind::VectorLiteral{{1, 2, 3}})),
            "Vector { dimension: 3, metric: Cosine }");
  // An empty vector literal is typed with dimension 0 instead of being refused.
  EXPECT_EQ(outcome(node(ExprKind::VectorLiteral{})), "Vector { dimension: 0, metric: Cosine }");
  // IS NULL takes a Blob operand and still gives Boolean.
  EXPECT_EQ(outcome(node(ExprKind::IsNull{box(col("blob")), true})), "Boolean");
}

// The rows pin rules that are easy to break. Arithmetic with Null gives Null, but comparison, AND
// and concatenation keep their own result type. Float with Integer widens to Double, while Float
// with Float stays Float. Date minus Interval is valid and the reverse is not. For AND with
// Integer and Text the error names Integer, so the left operand is reported first. Vectors compare
// across metrics but not across dimensions.
TEST(OperatorTypes, result_types_by_operator_group) {
  // Operand types in type_text()'s form: plain data, so that the table costs no code per case.
  static constexpr struct {
    Op op;
    std::string_view l, r;
    std::string_view expected;  // type name or the rendered error
  } cases[] = {
      {Op::Add, "Null", "Integer", "Null"},
      {Op::Mod, "Null", "Integer", "Null"},
      {Op::ShiftLeft, "Null", "Integer", "Null"},
      {Op::Eq, "Null", "Text", "Boolean"},
      {Op::And, "Null", "Null", "Boolean"},
      {Op::StringConcat, "Null", "Null", "Text"},
      {Op::Div, "Integer", "Integer", "Integer"},
      {Op::Add, "Float", "Integer", "Double"},
      {Op::Mul, "Float", "Float", "Float"},
      {Op::Add, "BigInt", "Double", "Double"},
      {Op::Add, "Integer", "BigInt", "BigInt"},
      {Op::Mod, "Integer", "BigInt", "BigInt"},
      {Op::BitXor, "BigInt", "Integer", "BigInt"},
      {Op::Lt, "decimal(10, 2)", "Double", "Boolean"},
      {Op::Sub, "Date", "Date", "Interval"},
      {Op::Add, "Interval", "Date", "Date"},
      {Op::Add, "Date", "Interval", "Date"},
      {Op::Sub, "Date", "Interval", "Date"},
      {Op::Sub, "Timestamp", "Timestamp", "Interval"},
      {Op::Sub, "Interval", "Interval", "Interval"},
      {Op::Add, "Date", "Null", "Null"},
      {Op::Sub, "Interval", "Date",
       "error[MORVEL-T002]: invalid operator 'arithmetic' for type 'Interval and Date' at line "
       "3, column 4"},
      {Op::Add, "Timestamp", "Timestamp",
       "error[MORVEL-T002]: invalid operator 'arithmetic' for type 'Timestamp and Timestamp' at "
       "line 3, column 4"},
      {Op::Mul, "Interval", "Integer",
       "error[MORVEL-T002]: invalid operator 'arithmetic' for type 'Interval and Integer' at line "
       "3, column 4"},
      {Op::Add, "Integer", "Date",
       "error[MORVEL-T002]: invalid operator 'arithmetic' for type 'Integer and Date' at line 3, "
       "column 4"},
      {Op::Add, "decimal(10, 2)", "Double",
       "error[MORVEL-T002]: invalid operator 'arithmetic' for type 'Decimal and Double' at line "
       "3, column 4"},
      {Op::Mod, "decimal(10, 2)", "Integer",
       "error[MORVEL-T002]: invalid operator 'modulo' for type 'Decimal and Integer' at line 3, "
       "column 4"},
      {Op::BitAnd, "Double", "Integer",
       "error[MORVEL-T002]: invalid operator 'bitwise' for type 'Double and Integer' at line 3, "
       "column 4"},
      {Op::And, "Boolean", "Integer",
       "error[MORVEL-T001]: type mismatch at line 3, column 4: expected Boolean, found Integer"},
      {Op::And, "Integer", "Text",
       "error[MORVEL-T001]: type mismatch at line 3, column 4: expected Boolean, found Integer"},
      {Op::StringConcat, "Text", "Integer",
       "error[MORVEL-T001]: type mismatch at line 3, column 4: expected Text, found Integer"},
      {Op::Eq, "Text", "Integer",
       "error[MORVEL-T001]: type mismatch at line 3, column 4: expected Text, found Integer"},
      {Op::Eq, "vector(3, Cosine)", "vector(3, L2)", "Boolean"},
      {Op::Eq, "vector(3, Cosine)", "vector(4, Cosine)",
       "error[MORVEL-T001]: type mismatch at line 3, column 4: expected Vector, found Vector"},
      {Op::Eq, "array(Integer)", "array(BigInt)",
       "error[MORVEL-T001]: type mismatch at line 3, column 4: expected Array, found Array"},
  };
  for (const auto& c : cases) {
    // The position 3:4 is passed in directly, since no tree exists here, and has to come back in
    // each rendered error of the table.
    auto r = binary_operator_result_type(c.op, type_text(c.l), type_text(c.r), 3, 4);
    const std::string got = r ? std::string(r->type_name()) : r.error().message();
    EXPECT_EQ(got, c.expected) << binary_operator_name(c.op) << " " << c.l << " " << c.r;
  }
}

// The expected values follow from digit counts. For Add, decimal(10, 2) and decimal(5, 4) need 8
// whole digits, 4 decimals and 1 carry digit, giving (13, 4). Integer counts as 10 digits, so Mul
// gives 10 + 5 + 1 = 16. BigInt counts as 19, so Sub gives 19 + 2 + 1 = 22. Results stop at
// precision 38, and the excess comes off the scale: dividing (30, 10) by (20, 5) would need (56,
// 31), 18 digits too many, which leaves (38, 13).
TEST(OperatorTypes, decimal_arithmetic_precision_and_scale) {
  static constexpr struct {
    Op op;
    std::string_view l, r, expected;
  } cases[] = {
      {Op::Add, "decimal(10, 2)", "decimal(5, 4)", "decimal(13, 4)"},
      {Op::Mul, "Integer", "decimal(5, 2)", "decimal(16, 2)"},
      {Op::Div, "BigInt", "decimal(5, 2)", "decimal(27, 6)"},
      {Op::Div, "decimal(30, 10)", "decimal(20, 5)", "decimal(38, 13)"},
      {Op::Mul, "decimal(38, 10)", "decimal(38, 10)", "decimal(38, 0)"},
      {Op::Sub, "decimal(5, 2)", "BigInt", "decimal(22, 2)"},
      // A stored scale above its precision is computed in a wide type, not wrapped.
      {Op::Add, "decimal(5, 6)", "decimal(5, 6)", "decimal(6, 6)"},
  };
  for (const auto& c : cases) {
    auto r = binary_operator_result_type(c.op, type_text(c.l), type_text(c.r), 1, 1);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Both sides go through the same debug text, which prints precision and scale, so a difference
    // in either one shows in the failure output.
    EXPECT_EQ(resolved_type_debug_text(*r), resolved_type_debug_text(type_text(c.expected)))
        << binary_operator_name(c.op);
  }
}

TEST(OperatorTypes, common_operand_type_is_symmetric_on_a_type_grid) {
  const auto T = [](K k) { return ResolvedType::simple(k); };
  std::vector<ResolvedType> types;
  for (int k = 0; k <= static_cast<int>(K::Null); ++k) {
    const K kind = static_cast<K>(k);
    // These kinds need parameters that simple() is not given, so they are left out of the loop and
    // added by hand below.
    if (kind == K::Decimal || kind == K::Array || kind == K::Map || kind == K::Struct ||
        kind == K::Vector)
      continue;
    types.push_back(T(kind));
  }
  types.push_back(ResolvedType::decimal(10, 2));
  types.push_back(ResolvedType::decimal(38, 0));
  types.push_back(ResolvedType::array(T(K::Integer)));
  types.push_back(ResolvedType::array(T(K::Text)));
  types.push_back(ResolvedType::map(T(K::Text), T(K::Integer)));
  types.push_back(ResolvedType::structure({{"a", T(K::Integer)}}));
  // Differs from the structure before it only in the case of the field name, so the grid also
  // covers that pair in both orders.
  types.push_back(ResolvedType::structure({{"A", T(K::Integer)}}));
  // The three vectors give one pair that differs in metric alone and one that differs in dimension
  // alone.
  types.push_back(ResolvedType::vector(3, VectorMetric::L2));
  types.push_back(ResolvedType::vector(3, VectorMetric::Inner));
  types.push_back(ResolvedType::vector(4, VectorMetric::L2));
  for (const auto& a : types) {
    for (const auto& b : types) {
      // Only acceptance is compared. The errors themselves may differ by order, since they name
      // one type as expected and the other as found.
      EXPECT_EQ(common_operand_type(a, b, 1, 1).has_value(),
                common_operand_type(b, a, 1, 1).has_value())
          << resolved_type_debug_text(a) << " / " << resolved_type_debug_text(b);
    }
  }
}

TEST_F(CheckerTest, bitwise_literals_fold_only_when_the_result_fits) {
  // 12 is 1100 and 10 is 1010 in binary, so the folded literal is 1000, which is 8. The literal
  // holds text, hence the string comparison.
  TypedExpr e = ok(bin(num("12"), Op::BitAnd, num("10")));
  ASSERT_NE(e.as<TypedExprKind::Literal>(), nullptr);
  EXPECT_EQ(e.as<TypedExprKind::Literal>()->literal.text, "8");
  EXPECT_EQ(e.resolved_type, ResolvedType::integer());

  EXPECT_EQ(ok(bin(num("1"), Op::ShiftLeft, num("4"))).as<TypedExprKind::Literal>()->literal.text,
            "16");
  // The right shift keeps the sign: -8 moved by one bit is -4.
  EXPECT_EQ(ok(bin(num("-8"), Op::ShiftRight, num("1"))).as<TypedExprKind::Literal>()->literal.text,
            "-4");
  // All bits of -1 are set, so XOR with 5 flips the bits of 5 and gives -6.
  EXPECT_EQ(ok(bin(num("-1"), Op::BitXor, num("5"))).as<TypedExprKind::Literal>()->literal.text,
            "-6");
  // The left operand is already BigInt, so a result beyond 32 bits still fits and is folded.
  EXPECT_EQ(ok(bin(num("3000000000"), Op::ShiftLeft, num("1")))
                .as<TypedExprKind::Literal>()
                ->literal.text,
            "6000000000");
  // Stays a BinaryOp: does not fit 32 bits, count too large or negative, not a literal.
  std::vector<Expr> kept =
      list(bin(num("1"), Op::ShiftLeft, num("31")), bin(num("1"), Op::ShiftRight, num("32")),
           bin(num("1"), Op::ShiftLeft, num("-1")),
           bin(num("9223372036854775807"), Op::ShiftLeft, num("1")),
           bin(col("i"), Op::BitAnd, num("1")));
  for (const Expr& not_folded : kept) {
    TypedExpr t = ok(not_folded);
    EXPECT_NE(t.as<TypedExprKind::BinaryOp>(), nullptr) << typed_expr_key(t);
  }
  // 1 shifted by 31 is 2147483648, one above the largest Integer. The expression is neither folded
  // nor widened: it keeps the type Integer.
  EXPECT_EQ(ok(bin(num("1"), Op::ShiftLeft, num("31"))).resolved_type, ResolvedType::integer());
}

TEST_F(CheckerTest, like_checks_each_operand_at_its_own_position) {
  EXPECT_EQ(outcome(like(null_lit(), str("a%"))), "Boolean");
  // The placed operand is the pattern here and the tested value in the next check; each error must
  // carry the position of the operand at fault.
  EXPECT_EQ(outcome(like(col("s"), at(2, 7, num("1")))),
            "error[MORVEL-T001]: type mismatch at line 2, column 7: expected Text, found Integer");
  EXPECT_EQ(outcome(like(at(1, 5, col("i")), str("a"))),
            "error[MORVEL-T001]: type mismatch at line 1, column 5: expected Text, found Integer");
}

}  // namespace
}  // namespace morvel::sql::type_checker_testing
