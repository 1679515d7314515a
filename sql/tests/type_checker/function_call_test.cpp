// Function calls: clause combinations, scalar functions through the catalogue, aggregates,
// window functions, frames, and the FILTER bans that look through every child.
#include <gtest/gtest.h>

#include "sql/planner/expr_walkers.h"
#include "sql/tests/type_checker/checker_fixture.h"

namespace morvel::sql::type_checker_testing {
namespace {

using Op = ast::BinaryOperator;
using B = ast::WindowFrameBound::Kind;

// Tests how the checker types function calls and which clause errors it reports. The small helpers
// take a call record, set one clause and either return the record for further clauses or wrap it
// with node(), so the wrapping helpers come last in a chain. Most tests are tables of a name, an
// expression and the expected outcome() text. The others use ok() to look inside the typed call,
// and the last one also runs the expression walkers on typed trees.
Expr with_filter(ExprKind::FunctionCall c, Expr filter) {
  c.filter = box(std::move(filter));
  return node(std::move(c));
}
// The flag selects which list receives the item: ORDER BY inside the argument list, or WITHIN
// GROUP. The checker has separate rules for the two, so a test must pick the right one.
Expr with_order(ExprKind::FunctionCall c, Expr item, bool within_group = false) {
  (within_group ? c.within_group : c.order_by).push_back(order(std::move(item)));
  return node(std::move(c));
}
// Takes and returns the plain record, so it can be nested inside star(), with_order() or over()
// before the node is built.
ExprKind::FunctionCall distinct(ExprKind::FunctionCall c) {
  c.distinct = true;
  return c;
}
ExprKind::FunctionCall star(ExprKind::FunctionCall c) {
  c.star = true;
  return c;
}
// Without arguments this is an empty OVER (), with neither ordering nor frame. The items are moved
// out of the by-value vector because expressions cannot be copied.
ast::WindowSpec window(std::vector<Expr> order_by = {},
                       std::optional<ast::WindowFrame> frame = std::nullopt) {
  ast::WindowSpec w;
  for (auto& e : order_by) w.order_by.push_back(order(std::move(e)));
  w.frame = frame;
  return w;
}
Expr over(ExprKind::FunctionCall c, ast::WindowSpec w = {}) {
  c.over = ast::make_box(std::move(w));
  return node(std::move(c));
}
// Both bounds get the offset 1, including kinds such as CurrentRow where no offset is meant.
// Frames built here thus differ only in units and bound kinds.
ast::WindowFrame frame(ast::WindowFrameUnits units, B start, B end) {
  return ast::WindowFrame{units, {start, 1}, {end, 1}};
}

// Several rows contain more than one fault, and the expected text fixes which is reported.
// PERCENTILE_CONT with OVER and no WITHIN GROUP is told about the missing WITHIN GROUP. With ORDER
// BY in its arguments and still no WITHIN GROUP, it is told about the ORDER BY instead. Reordering
// the checks in the checker changes these messages even if the same calls are refused.
TEST_F(CheckerTest, clause_combinations_report_the_first_fault) {
  const struct {
    const char* name;
    Expr e;
    const char* expected;
  } cases[] = {
      {"filter with over",
       [] {
         // Built in a lambda called on the spot, because this call needs two clauses set before it
         // is wrapped and the table wants a finished expression.
         auto c = call_of("sum", list(col("i")));
         c.filter = box(boolean(true));
         c.over = ast::make_box(ast::WindowSpec{});
         return node(std::move(c), span_at(1, 8));
       }(),
       "error[MORVEL-F001]: feature 'FILTER on a window function call' is not supported in this "
       "version. Expected in future"},
      {"filter on scalar", with_filter(call_of("UPPER", list(col("s"))), boolean(true)),
       "error[MORVEL-T007]: invalid expression: FILTER (WHERE ...) is only valid for aggregate "
       "functions, not 'upper'"},
      {"subquery in filter",
       with_filter(star(call_of("count")),
                   at(1, 30, node(ExprKind::Exists{ast::make_box(subquery_statement()), false}))),
       "error[MORVEL-F001]: feature 'subquery in aggregate FILTER' is not supported in this "
       "version. Expected in future"},
      {"percentile without within group", call("percentile_cont", list(num("0.5"))),
       "error[MORVEL-T007]: invalid expression: WITHIN GROUP (ORDER BY ...) is required for "
       "PERCENTILE_CONT"},
      {"percentile with over", over(call_of("percentile_cont", list(num("0.5")))),
       "error[MORVEL-T007]: invalid expression: WITHIN GROUP (ORDER BY ...) is required for "
       "PERCENTILE_CONT"},
      {"percentile with argument order by",
       with_order(call_of("percentile_cont", list(num("0.5"))), col("i")),
       "error[MORVEL-T007]: invalid expression: ORDER BY in the argument list is only valid for "
       "aggregate functions, not 'percentile_cont'"},
      {"within group on sum", with_order(call_of("sum", list(col("i"))), col("i"), true),
       "error[MORVEL-T007]: invalid expression: WITHIN GROUP is only valid for ordered-set "
       "aggregate functions, not 'sum'"},
      {"within group with over",
       [] {
         // mode with a WITHIN GROUP item is valid by itself, so OVER is the one thing wrong with
         // this call.
         auto c = call_of("mode");
         c.within_group.push_back(order(col("i")));
         c.over = ast::make_box(ast::WindowSpec{});
         return node(std::move(c));
       }(),
       "error[MORVEL-T007]: invalid expression: WITHIN GROUP cannot be combined with OVER"},
      {"distinct with within group",
       with_order(distinct(call_of("percentile_disc", list(num("0.5")))), col("i"), true),
       "error[MORVEL-T007]: invalid expression: DISTINCT is not supported with WITHIN GROUP"},
      {"distinct order item not an argument",
       with_order(distinct(call_of("string_agg", list(col("s"), str(",")))), col("i")),
       "error[MORVEL-T007]: invalid expression: in an aggregate with DISTINCT, ORDER BY "
       "expressions must appear in the argument list"},
      {"filter of integer type", with_filter(call_of("count", list(col("i"))), at(1, 26, num("1"))),
       "error[MORVEL-T001]: type mismatch at line 1, column 26: expected BOOLEAN FILTER "
       "predicate, found Integer"},
      {"mode with two sort items",
       [] {
         // The second sort item is the fault: a single item with no arguments is accepted, as
         // accepted_calls_keep_their_clauses shows.
         auto c = call_of("mode");
         c.within_group.push_back(order(col("i")));
         c.within_group.push_back(order(col("s")));
         return node(std::move(c));
       }(),
       "error[MORVEL-T007]: invalid expression: MODE requires no arguments and exactly one WITHIN "
       "GROUP sort expression"},
      {"aggregate in aggregate order by",
       with_order(call_of("string_agg", list(col("s"), str(","))), node(star(call_of("count")))),
       "error[MORVEL-T007]: invalid expression: aggregate functions are not allowed in aggregate "
       "ORDER BY"},
      {"aggregate in filter",
       with_filter(star(call_of("count")), bin(node(star(call_of("count"))), Op::Gt, num("1"))),
       "error[MORVEL-T007]: invalid expression: aggregate functions are not allowed in FILTER"},
      {"unknown function", call("frobnicate", list(num("1"))),
       "error[MORVEL-F001]: feature 'function 'frobnicate'' is not supported in this version. "
       "Expected in future"},
      {"distinct on scalar", node(distinct(call_of("abs", list(col("i"))))),
       "error[MORVEL-T007]: invalid expression: scalar function 'abs' does not support DISTINCT "
       "or *"},
      {"scalar arity", call("Upper", list(col("s"), col("s"))),
       "error[MORVEL-T007]: invalid expression: function 'Upper' expects 1 argument(s), got 2"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the case name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.e), c.expected) << c.name;
}

TEST_F(CheckerTest, accepted_calls_keep_their_clauses) {
  // The DISTINCT order item matches its argument even though the two differ in position.
  TypedExpr agg = ok(with_order(
      distinct(call_of("string_agg", list(at(1, 20, col("s")), str(",")))), at(1, 40, col("s"))));
  // ok() returns an empty expression on failure, so the pointer is checked with ASSERT before it
  // is used.
  const auto* agg_call = agg.as<TypedExprKind::FunctionCall>();
  ASSERT_NE(agg_call, nullptr);
  EXPECT_EQ(agg_call->order_by.size(), 1u);
  // order() sets neither direction nor null placement; the typed item has them resolved to
  // ascending with nulls last.
  EXPECT_TRUE(agg_call->order_by[0].asc);
  EXPECT_FALSE(agg_call->order_by[0].nulls_first);
  // string_agg gives Text.
  EXPECT_EQ(agg.resolved_type, ResolvedType::text());

  // A Null FILTER condition is accepted, whereas the Integer condition in the test above is
  // refused.
  EXPECT_EQ(outcome(with_filter(call_of("count", list(col("i"))), null_lit())), "BigInt");
  TypedExpr count = ok(node(star(call_of("Count"))));
  // The function is recognised in any case, but the typed call keeps the spelling that was
  // written.
  EXPECT_EQ(count.as<TypedExprKind::FunctionCall>()->name, "Count");
  EXPECT_TRUE(count.as<TypedExprKind::FunctionCall>()->star);
  // The catalogue holds "upper" in lower case, so this also covers lookup without regard to case.
  EXPECT_EQ(outcome(call("UPPER", list(col("s")))), "Text");
  // abs takes its result type from first_argument_type(), so the precision and scale of dec come
  // through unchanged.
  EXPECT_EQ(outcome(call("abs", list(col("dec")))), "Decimal { precision: 10, scale: 2 }");
  // With WITHIN GROUP the result type is that of the sort item, as mode has no argument here to
  // take it from.
  EXPECT_EQ(outcome(with_order(call_of("mode"), col("ts"), true)), "Timestamp");
  // The result type comes from the sort item ts, not from the Double fraction in the argument
  // list.
  EXPECT_EQ(outcome(with_order(call_of("percentile_disc", list(num("0.5"))), col("ts"), true)),
            "Timestamp");
}

TEST_F(CheckerTest, aggregate_result_types_and_argument_rules) {
  std::vector<Expr> sixty_three, sixty_four;
  // Fills two lists that sit on either side of the GROUPING limit: i runs from 0 to 63, so one
  // gets 63 columns, the largest accepted count, and the other 64.
  for (int i = 0; i < 64; ++i) {
    if (i < 63) sixty_three.push_back(col("i"));
    sixty_four.push_back(col("i"));
  }
  // The decimal sums show the rule for precision: ten digits are added and the total stops at 38,
  // with the scale kept. So decimal(10, 2) sums to precision 20, and decimal(30, 2) to 38 instead
  // of 40. Among the fraction rows, a minus applied to 0.5 is still read as a numeric literal, so
  // it fails on range and not as a non-literal, while a column fails as a non-literal.
  const struct {
    const char* name;
    Expr e;
    const char* expected;
  } cases[] = {
      {"sum int", call("sum", list(col("i"))), "BigInt"},
      {"sum decimal", call("sum", list(col("dec30"))), "Decimal { precision: 38, scale: 2 }"},
      {"sum decimal small", call("sum", list(col("dec"))), "Decimal { precision: 20, scale: 2 }"},
      {"sum float", call("sum", list(col("f"))), "Double"},
      {"sum null", call("sum", list(null_lit())), "Double"},
      {"avg decimal", call("avg", list(col("dec"))), "Double"},
      {"sum star", node(star(call_of("sum"))),
       "error[MORVEL-T001]: type mismatch at line 1, column 1: expected numeric argument, found "
       "COUNT(*) style"},
      {"total distinct", node(distinct(call_of("total", list(col("i"))))),
       "error[MORVEL-F001]: feature 'TOTAL(DISTINCT ...)' is not supported in this version. "
       "Expected in future"},
      {"total text", call("total", list(at(1, 7, col("s")))),
       "error[MORVEL-T001]: type mismatch at line 1, column 7: expected numeric, found Text"},
      {"max vector", call("max", list(at(1, 5, col("v")))),
       "error[MORVEL-T001]: type mismatch at line 1, column 5: expected comparable, found Vector"},
      {"count distinct star", node(distinct(star(call_of("count")))),
       "error[MORVEL-F001]: feature 'COUNT(DISTINCT *)' is not supported in this version. "
       "Expected in future"},
      {"count two", call("count", list(col("i"), col("s"))),
       "error[MORVEL-T001]: type mismatch at line 1, column 1: expected 1 argument, found 2 "
       "arguments"},
      {"string_agg one", call("string_agg", list(col("s"))),
       "error[MORVEL-T001]: type mismatch at line 1, column 1: expected 2 arguments, found 1 "
       "arguments"},
      {"group_concat one", call("group_concat", list(col("s"))), "Text"},
      {"group_concat int separator", call("group_concat", list(col("s"), at(1, 9, num("1")))),
       "error[MORVEL-T001]: type mismatch at line 1, column 9: expected Text, found Integer"},
      {"json_group_array", call("json_group_array", list(col("i"))), "Text"},
      {"jsonb_agg", call("jsonb_agg", list(col("i"))), "Json"},
      {"jsonb_object_agg", call("jsonb_object_agg", list(col("s"), col("i"))), "Json"},
      {"json_group_object int key", call("json_group_object", list(at(1, 3, num("1")), col("i"))),
       "error[MORVEL-T001]: type mismatch at line 1, column 3: expected Text, found Integer"},
      {"array_agg", call("array_agg", list(col("i"))), "Array(Integer)"},
      {"grouping 63", call("grouping", std::move(sixty_three)), "BigInt"},
      {"grouping 64", call("GROUPING_ID", std::move(sixty_four)),
       "error[MORVEL-T007]: invalid expression: GROUPING accepts at most 63 arguments"},
      {"grouping distinct", node(distinct(call_of("grouping", list(col("i"))))),
       "error[MORVEL-T007]: invalid expression: GROUPING does not support DISTINCT or *"},
      {"stddev decimal", call("stddev", list(col("dec"))),
       "error[MORVEL-T001]: type mismatch at line 1, column 1: expected numeric aggregate "
       "argument, found Decimal"},
      {"stddev distinct", node(distinct(call_of("stddev", list(col("d"))))),
       "error[MORVEL-T007]: invalid expression: STDDEV does not support DISTINCT or *"},
      {"corr one", call("corr", list(col("d"))),
       "error[MORVEL-T001]: type mismatch at line 1, column 1: expected 2 argument(s), found 1 "
       "arguments"},
      {"regr_count", call("regr_count", list(col("d"), col("i"))), "BigInt"},
      {"bool_or int", call("bool_or", list(num("1"))),
       "error[MORVEL-T001]: type mismatch at line 1, column 1: expected BOOLEAN, found Integer"},
      {"bit_and bigint", call("bit_and", list(col("bi"))), "BigInt"},
      {"bit_xor double", call("bit_xor", list(col("d"))),
       "error[MORVEL-T001]: type mismatch at line 1, column 1: expected INTEGER or BIGINT, found "
       "Double"},
      {"mode plain", call("mode", list(col("s"))), "Text"},
      {"min_by", call("min_by", list(col("ts"), col("i"))), "Timestamp"},
      {"quantile_cont bad fraction", call("quantile_cont", list(col("d"), num("2"))),
       "error[MORVEL-T007]: invalid expression: QUANTILE_CONT fraction must be between 0 and 1"},
      {"percentile fraction range",
       with_order(call_of("percentile_cont", list(num("1.5"))), col("d"), true),
       "error[MORVEL-T007]: invalid expression: PERCENTILE_CONT fraction must be between 0 and 1"},
      {"percentile fraction column",
       with_order(call_of("percentile_cont", list(col("d"))), col("d"), true),
       "error[MORVEL-T007]: invalid expression: PERCENTILE_CONT fraction must be a numeric "
       "literal"},
      {"percentile negative fraction",
       with_order(call_of("percentile_cont", list(unary(ast::UnaryOperator::Minus, num("0.5")))),
                  col("d"), true),
       "error[MORVEL-T007]: invalid expression: PERCENTILE_CONT fraction must be between 0 and 1"},
      {"percentile two arguments",
       with_order(call_of("percentile_cont", list(num("0.5"), num("0.9"))), col("d"), true),
       "error[MORVEL-T001]: type mismatch at line 1, column 1: expected 1 argument, found 2 "
       "arguments"},
  };
  // The two lists for GROUPING were moved into their rows, so the table owns every expression and
  // each is checked once.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.e), c.expected) << c.name;
}

// Covers argument rules first and frame rules after them. The offset of LAG must be an integer
// type, and its default must be compatible with the value: Text is accepted for a Timestamp value
// but not for a Blob or, with a numeric default, Decimal with Integer. Errors about one argument
// carry the position of that argument, as the placed nodes at columns 9, 14 and 20 show.
TEST_F(CheckerTest, window_functions_and_frames) {
  using U = ast::WindowFrameUnits;
  // The frame rows separate three concerns. Bound kinds must be in order, so CurrentRow to
  // Preceding is reversed, yet two Preceding bounds pass because their offsets are not compared.
  // An explicit frame needs ORDER BY and a function that accepts frames. A RANGE offset also needs
  // exactly one numeric sort expression, whereas ROWS with the same Text ordering is accepted.
  const struct {
    const char* name;
    Expr e;
    const char* expected;
  } cases[] = {
      {"lag", over(call_of("lag", list(col("s"), num("1")))), "Text"},
      {"lag double offset", over(call_of("lag", list(col("i"), at(1, 9, num("1.5"))))),
       "error[MORVEL-T001]: type mismatch at line 1, column 9: expected INTEGER offset, found "
       "Double"},
      {"lag distinct", over(distinct(call_of("lag", list(col("i"))))),
       "error[MORVEL-T007]: invalid expression: LAG() window function does not accept DISTINCT"},
      {"lead no arguments", over(call_of("lead")),
       "error[MORVEL-T007]: invalid expression: LEAD() window function expects 1 to 3 arguments"},
      {"lag decimal default", over(call_of("lag", list(col("dec"), num("1"), at(1, 14, num("0"))))),
       "error[MORVEL-T002]: invalid operator 'arithmetic' for type 'Decimal and Integer' at line "
       "1, column 14"},
      {"lag timestamp text default", over(call_of("lag", list(col("ts"), num("1"), str("x")))),
       "Timestamp"},
      {"lag blob text default", over(call_of("lag", list(col("blob"), num("1"), at(1, 20, str("x"))))),
       "error[MORVEL-T001]: type mismatch at line 1, column 20: expected Blob, found Text"},
      {"rank with argument", over(call_of("RANK", list(col("i"))), window(list(col("i")))),
       "error[MORVEL-T007]: invalid expression: RANK() window function takes no arguments"},
      {"row_number", over(call_of("row_number")), "BigInt"},
      {"ntile", over(call_of("ntile", list(num("4"))), window(list(col("i")))), "BigInt"},
      {"ntile text", over(call_of("ntile", list(at(1, 7, str("a"))))),
       "error[MORVEL-T001]: type mismatch at line 1, column 7: expected positive INTEGER NTILE "
       "argument, found Text"},
      {"ntile none", over(call_of("ntile")),
       "error[MORVEL-T007]: invalid expression: NTILE() window function takes one argument"},
      {"nth_value", over(call_of("nth_value", list(col("s"), num("2")))), "Text"},
      {"cume_dist argument", over(call_of("cume_dist", list(col("i")))),
       "error[MORVEL-T007]: invalid expression: CUME_DIST() window function takes no arguments"},
      {"sum over", over(call_of("sum", list(col("i")))), "BigInt"},
      {"scalar over", over(call_of("upper", list(col("s")))),
       "error[MORVEL-F001]: feature 'function 'upper' with OVER' is not supported in this "
       "version. Expected in future"},
      {"frame on row_number",
       over(call_of("row_number"), window(list(col("i")), frame(U::Rows, B::Preceding, B::CurrentRow))),
       "error[MORVEL-T007]: invalid expression: explicit window frames are only supported for "
       "aggregate functions and FIRST_VALUE/LAST_VALUE/NTH_VALUE, not ROW_NUMBER()"},
      {"frame without order",
       over(call_of("sum", list(col("i"))), window({}, frame(U::Rows, B::UnboundedPreceding, B::CurrentRow))),
       "error[MORVEL-T007]: invalid expression: explicit ROWS/RANGE window frames require ORDER BY "
       "for deterministic evaluation"},
      {"offsets not compared",
       over(call_of("sum", list(col("i"))), window(list(col("i")), frame(U::Rows, B::Preceding, B::Preceding))),
       "BigInt"},
      {"reversed",
       over(call_of("sum", list(col("i"))), window(list(col("i")), frame(U::Rows, B::CurrentRow, B::Preceding))),
       "error[MORVEL-T007]: invalid expression: window frame bounds are reversed"},
      {"start unbounded following",
       over(call_of("sum", list(col("i"))),
            window(list(col("i")), frame(U::Rows, B::UnboundedFollowing, B::UnboundedFollowing))),
       "error[MORVEL-T007]: invalid expression: window frame start cannot be UNBOUNDED FOLLOWING"},
      {"range two order items",
       over(call_of("sum", list(col("i"))),
            window(list(col("i"), col("d")), frame(U::Range, B::Preceding, B::CurrentRow))),
       "error[MORVEL-T007]: invalid expression: RANGE offset frames require exactly one ORDER BY "
       "expression"},
      {"range text order",
       over(call_of("sum", list(col("i"))), window(list(col("s")), frame(U::Range, B::Preceding, B::CurrentRow))),
       "error[MORVEL-T007]: invalid expression: RANGE offset ORDER BY expression must be numeric, "
       "found Text"},
      {"range vector order shows the payload",
       over(call_of("sum", list(col("i"))), window(list(col("v")), frame(U::Range, B::Preceding, B::CurrentRow))),
       "error[MORVEL-T007]: invalid expression: RANGE offset ORDER BY expression must be numeric, "
       "found Vector { dimension: 3, metric: Cosine }"},
      {"rows text order", over(call_of("sum", list(col("i"))),
                               window(list(col("s")), frame(U::Rows, B::Preceding, B::CurrentRow))),
       "BigInt"},
      {"named window",
       [] {
         // A named window is expected to be resolved before the checker sees the call. Setting
         // base on an otherwise empty window imitates a reference that was left unresolved.
         auto c = call_of("sum", list(col("i")));
         c.over = ast::make_box(ast::WindowSpec{});
         c.over->base = "w";
         return node(std::move(c));
       }(),
       "error[MORVEL-T007]: invalid expression: named window 'w' was not resolved in its query "
       "block"},
  };
  // An accepted call yields only its result type here; the typed arguments are examined in the
  // next test.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.e), c.expected) << c.name;
}

TEST_F(CheckerTest, lag_default_widens_value_and_default_to_one_type) {
  // The value i is Integer and the default 0.5 is Double, so both have to end up as Double, the
  // type that holds either one.
  TypedExpr e = ok(over(call_of("lag", list(col("i"), num("1"), num("0.5")))));
  EXPECT_EQ(e.resolved_type.kind(), ResolvedType::Kind::Double);
  const auto* call = e.as<TypedExprKind::FunctionCall>();
  ASSERT_NE(call, nullptr);
  // ASSERT, since the next lines rely on the rewritten argument: the column is wrapped in a Cast
  // node rather than having its own type changed.
  ASSERT_NE(call->args[0].as<TypedExprKind::Cast>(), nullptr);  // i cast to Double
  EXPECT_EQ(call->args[0].resolved_type.kind(), ResolvedType::Kind::Double);
  // The offset counts rows and takes no part in finding the common type, so it stays the plain
  // literal 1.
  EXPECT_NE(call->args[1].as<TypedExprKind::Literal>(), nullptr);  // the offset is not converted
  // The default is Double already, so only its type is checked and not whether a cast was added.
  EXPECT_EQ(call->args[2].resolved_type.kind(), ResolvedType::Kind::Double);
  // Rewriting the arguments must not lose the window, or the call would no longer be a window
  // call.
  ASSERT_TRUE(call->over.has_value());
}

// A window call hidden in CASE, in IN's tested side or under a quantified comparison is still
// found, so FILTER refuses it instead of handing an unplanned window call to the evaluator.
TEST_F(CheckerTest, filter_refuses_window_calls_nested_anywhere) {
  // Builds row_number() OVER () = 1, a Boolean condition with the window call one level down.
  const auto row_number_is_one = [] { return bin(over(call_of("row_number")), Op::Eq, num("1")); };
  // Both filters are Boolean: the CASE returns true and IN is a predicate. A refusal therefore
  // cannot come from the FILTER type check and must come from the search for window calls.
  std::vector<Expr> filters = list(searched_case_no_else(when(row_number_is_one(), boolean(true))),
                                   in_list(over(call_of("row_number")), list(num("1"))));
  // The loop variable is a mutable reference because each filter is moved into its call.
  for (auto& f : filters) {
    EXPECT_EQ(outcome(with_filter(star(call_of("count")), std::move(f))),
              "error[MORVEL-T007]: invalid expression: window functions are not allowed in FILTER");
  }
  // FILTER refuses subqueries first; the walkers still enter a quantified comparison's operand.
  TypedExpr quantified =
      ok(node(ExprKind::Quantified{box(over(call_of("row_number"))), Op::Eq, ast::Quantifier::Any,
                                   ast::make_box(subquery_statement())}));
  // The window call is the left operand of the quantified comparison, outside the subquery, so the
  // walker has to enter that operand to find it.
  EXPECT_TRUE(typed_expr_contains_window(quantified));
  // A window call does not count as an aggregate, so the two walkers must give different answers
  // for the same tree.
  EXPECT_FALSE(typed_expr_contains_aggregate(quantified));
  // The reverse case: sum has no OVER and sits in the THEN branch, so it is an aggregate and no
  // window call. Together with the checks above, this shows that neither walker simply reports any
  // function call it meets.
  TypedExpr in_case = ok(searched_case_no_else(when(col("flag"), call("sum", list(col("i"))))));
  EXPECT_TRUE(typed_expr_contains_aggregate(in_case));
  EXPECT_FALSE(typed_expr_contains_window(in_case));
}

}  // namespace
}  // namespace morvel::sql::type_checker_testing
