// CASE result types and casts, BETWEEN and IN lists, and the row-value rewrites.
#include <gtest/gtest.h>

#include "sql/tests/type_checker/checker_fixture.h"

namespace morvel::sql::type_checker_testing {
namespace {

using Op = ast::BinaryOperator;

// Gives the call node inside e, by reference, so the result is valid only while e lives; a
// temporary may be passed if the result is used within the same full expression. A gtest ASSERT
// can't be used here because it returns from a void function only, so a mismatch records a failure
// and carries on.
const TypedExprKind::FunctionCall& as_call(const TypedExpr& e) {
  const auto* c = e.as<TypedExprKind::FunctionCall>();
  EXPECT_NE(c, nullptr) << typed_expr_key(e);
  // Static, so the returned reference stays valid: after a mismatch the caller compares against an
  // empty name and argument list instead of dereferencing null.
  static const TypedExprKind::FunctionCall kEmpty;
  return c ? *c : kEmpty;
}

// A row comparison is expected to turn into a call whose name carries the operator and the row
// width, with the fields of both sides flattened into one argument list: two rows of two fields
// give width 2 and 4 arguments.
TEST_F(CheckerTest, row_comparisons_become_internal_calls) {
  TypedExpr eq = ok(bin(row(col("i"), col("s")), Op::Eq, row(num("1"), str("x"))));
  EXPECT_EQ(as_call(eq).name, "__morvel_row_eq:2");
  EXPECT_EQ(as_call(eq).args.size(), 4u);
  EXPECT_EQ(eq.resolved_type.kind(), ResolvedType::Kind::Boolean);
  // A one-field row may face a plain scalar, since both have width 1.
  EXPECT_EQ(as_call(ok(bin(row(col("i")), Op::GtEq, col("bi")))).name, "__morvel_row_gteq:1");

  // The operator is tested before any operand is typed (nope would fail C003).
  EXPECT_EQ(outcome(at(2, 1, bin(row(col("nope"), col("i")), Op::Add, row(num("1"), num("2"))))),
            "error[MORVEL-T002]: invalid operator 'Add' for type 'Row' at line 2, column 1");
  // The message counts the right side first: 2 fields there against 3 on the left. The position is
  // that of the comparison itself.
  EXPECT_EQ(
      outcome(at(1, 4, bin(row(col("i"), col("bi"), col("d")), Op::Lt, row(num("1"), num("2"))))),
      "error[MORVEL-T013]: row value has 2 fields but its comparison operand has 3 at line "
      "1, column 4");
  // A plain scalar counts as one field, so it can't be compared with a row of two.
  EXPECT_EQ(outcome(bin(col("i"), Op::Eq, row(num("1"), num("2")))),
            "error[MORVEL-T013]: row value has 2 fields but its comparison operand has 1 at line "
            "1, column 1");
  // Fields are checked pair by pair: i against 1 passes, then s against 2 fails with the types of
  // that pair alone.
  EXPECT_EQ(outcome(bin(row(col("i"), col("s")), Op::Eq, row(num("1"), num("2")))),
            "error[MORVEL-T001]: type mismatch at line 1, column 1: expected Text, found Integer");
}

TEST_F(CheckerTest, in_lists_scalar_and_row_forms) {
  TypedExpr rows = ok(in_list(row(col("i"), col("bi")),
                              list(row(num("1"), num("2")), row(num("3"), num("4"))), true));
  // The suffix is the row width, then 1 for the negated form asked for by the last argument.
  EXPECT_EQ(as_call(rows).name, "__morvel_row_in:2:1");
  // Two fields on the left plus two rows of two make 6. This has to be an ASSERT because the next
  // check indexes args[5], the last field of the last row.
  ASSERT_EQ(as_call(rows).args.size(), 6u);
  EXPECT_EQ(as_call(rows).args[5].as<TypedExprKind::Literal>()->literal.text, "4");

  // A width error in a list is reported at the offending item (5, 6), with the item's own width
  // named first.
  EXPECT_EQ(
      outcome(in_list(row(col("i"), col("bi")), list(row(num("1"), num("2")), at(5, 6, num("3"))))),
      "error[MORVEL-T013]: row value has 1 fields but its comparison operand has 2 at line "
      "5, column 6");
  EXPECT_EQ(outcome(in_list(col("i"), list(at(1, 12, row(num("1"), num("2")))))),
            "error[MORVEL-T013]: row value has 2 fields but its comparison operand has 1 at line "
            "1, column 12");

  TypedExpr scalar = ok(in_list(col("i"), list(num("1"), num("2")), true));
  const auto* in = scalar.as<TypedExprKind::InList>();
  ASSERT_NE(in, nullptr);
  EXPECT_TRUE(in->negated);
  EXPECT_EQ(in->list.size(), 2u);
  EXPECT_EQ(outcome(in_list(col("i"), list(num("1"), at(3, 14, str("a"))))),
            "error[MORVEL-T001]: type mismatch at line 3, column 14: expected Integer, found Text");
}

// Operand, low and high bounds are flattened into one call as well, 3 rows of 2 fields giving 6
// arguments; the final 0 in its name marks the form without NOT.
TEST_F(CheckerTest, between_scalar_and_row_forms) {
  TypedExpr rows =
      ok(between(row(col("i"), col("s")), row(num("1"), str("a")), row(num("3"), str("b"))));
  EXPECT_EQ(as_call(rows).name, "__morvel_row_between:2:0");
  EXPECT_EQ(as_call(rows).args.size(), 6u);
  // The low bound alone has the wrong width here; the high bound matches the operand's 2 fields.
  EXPECT_EQ(outcome(between(row(col("i"), col("bi")), row(num("1"), num("2"), num("3")),
                            row(num("4"), num("5")))),
            "error[MORVEL-T013]: row value has 3 fields but its comparison operand has 2 at line "
            "1, column 1");
  // Unlike an IN item, a mismatched bound is reported at the BETWEEN (7, 2), not at its own
  // position (7, 20).
  EXPECT_EQ(outcome(at(7, 2, between(col("i"), num("1"), at(7, 20, str("z"))))),
            "error[MORVEL-T001]: type mismatch at line 7, column 2: expected Integer, found Text");
  TypedExpr scalar = ok(between(col("i"), num("1"), col("d"), true));
  ASSERT_NE(scalar.as<TypedExprKind::Between>(), nullptr);
  // No operand is cast.
  EXPECT_NE(scalar.as<TypedExprKind::Between>()->high->as<TypedExprKind::ColumnRef>(), nullptr);
}

// In these helpers the ELSE value comes first and the branches follow, yet the THEN types are
// expected to set the type an ELSE must fit: a Text THEN with an Integer ELSE fails at the ELSE,
// column 30.
TEST_F(CheckerTest, case_result_types_unify_and_then_branches_are_cast) {
  const struct {
    const char* name;
    Expr e;
    // Either the name of the result type or the whole error text, since outcome yields one or the
    // other.
    const char* expected;
  } cases[] = {
      {"int then bigint", searched_case(col("bi"), when(col("flag"), col("i"))), "BigInt"},
      {"int then double", searched_case(col("d"), when(col("flag"), col("i"))), "Double"},
      {"float float", searched_case(col("f"), when(col("flag"), col("f"))), "Float"},
      {"null then text", searched_case(col("s"), when(col("flag"), null_lit())), "Text"},
      {"all null", searched_case(null_lit(), when(null_lit(), null_lit())), "Null"},
      {"text then int", searched_case(at(1, 30, num("1")), when(col("flag"), col("s"))),
       "error[MORVEL-T001]: type mismatch at line 1, column 30: expected Text, found Integer"},
      {"decimal then int", searched_case(at(1, 30, num("1")), when(col("flag"), col("dec"))),
       "error[MORVEL-T002]: invalid operator 'arithmetic' for type 'Decimal and Integer' at line "
       "1, column 30"},
      {"decimal then other decimal",
       searched_case(at(1, 30, col("dec30")), when(col("flag"), col("dec"))),
       "error[MORVEL-T002]: invalid operator 'arithmetic' for type 'Decimal and Decimal' at line "
       "1, column 30"},
      {"integer when", searched_case_no_else(when(at(1, 11, col("i")), num("1"))),
       "error[MORVEL-T001]: type mismatch at line 1, column 11: expected Boolean, found Integer"},
      {"no branch", searched_case_no_else(),
       "error[MORVEL-T007]: invalid expression: CASE expression requires at least one WHEN branch"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.e), c.expected) << c.name;

  // The Integer THEN is cast to Double, the Double ELSE and a NULL THEN stay as they are.
  TypedExpr e =
      ok(searched_case(col("d"), when(col("flag"), col("i")), when(boolean(false), null_lit())));
  const auto* c = e.as<TypedExprKind::Case>();
  ASSERT_NE(c, nullptr);
  // Stops the test on a missing cast, although the next line reads only the type: Double on an
  // uncast node would not show that a conversion was inserted.
  ASSERT_NE(c->branches[0].then.as<TypedExprKind::Cast>(), nullptr);
  EXPECT_EQ(c->branches[0].then.resolved_type.kind(), ResolvedType::Kind::Double);
  EXPECT_NE(c->branches[1].then.as<TypedExprKind::Literal>(), nullptr);
  EXPECT_NE(c->else_expr->as<TypedExprKind::ColumnRef>(), nullptr);

  // Simple CASE: the operand and each WHEN must be comparable; an empty CASE fails before typing.
  ExprKind::Case simple;
  // Built by hand with an operand, so WHEN holds a value to compare with i rather than a Boolean
  // condition. The error is placed at that value (2, 2).
  simple.operand = box(col("i"));
  simple.branches.push_back(when(at(2, 2, str("x")), num("1")));
  EXPECT_EQ(outcome(node(std::move(simple))),
            "error[MORVEL-T001]: type mismatch at line 2, column 2: expected Integer, found Text");
  ExprKind::Case empty;
  // The unknown column is deliberate: if the operand were typed first, its lookup error would
  // replace T007. A valid column here would no longer test that order.
  empty.operand = box(col("nope"));
  EXPECT_EQ(outcome(node(std::move(empty))),
            "error[MORVEL-T007]: invalid expression: CASE expression requires at least one WHEN "
            "branch");
}

}  // namespace
}  // namespace morvel::sql::type_checker_testing
