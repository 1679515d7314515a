// Diagnostic texts of typed expressions, resolved types and the planned aggregate and window
// records; the identity key.
#include "sql/typed/typed_expr_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/testing/debug_text_check.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/plan_records.h"

namespace morvel::sql {
namespace typed_expr_text_test {

using K = ResolvedType::Kind;
using TK = TypedExprKind;

// Gives a span one column wide on a single line: at(1, 8) starts at column 8 and ends at column 9.
// Varying only these arguments puts the same expression at a different place.
ast::Span at(uint64_t line, uint64_t column) { return {{line, column}, {line, column + 1}}; }

TypedExpr node(TK::Value kind, ResolvedType type, ast::Span span) {
  TypedExpr e;
  e.kind.value = std::move(kind);
  e.resolved_type = std::move(type);
  e.span = span;
  return e;
}

// The digits stay text, so "1" and "1.0" make different literals even before their types are
// compared. The type is passed in, not worked out from the digits.
TypedExpr number(std::string text, ResolvedType type, ast::Span span) {
  return node(TK::Literal{ast::Literal{ast::Literal::Kind::Number, std::move(text), false}},
              std::move(type), span);
}

TypedExpr text_literal(std::string text, ast::Span span) {
  return node(TK::Literal{ast::Literal{ast::Literal::Kind::String, std::move(text), false}},
              ResolvedType::text(), span);
}

TypedExpr column(std::string name, uint64_t index, ast::Span span) {
  return node(TK::ColumnRef{"t", std::move(name), index}, ResolvedType::integer(), span);
}

// Moves both operands into boxes, so the sum owns its whole subtree. The result type is the
// caller's choice and is not derived from the operand types.
TypedExpr plus(TypedExpr l, TypedExpr r, ResolvedType type, ast::Span span) {
  return node(TK::BinaryOp{TypedExprBox(std::move(l)), ast::BinaryOperator::Add,
                           TypedExprBox(std::move(r))},
              std::move(type), span);
}

LogicalPlanBox plan(std::string label) {
  return LogicalPlanBox(LogicalPlan{LogicalPlan::Scan{std::move(label), {}}});
}

// Exact strings pin the member names, their order and the punctuation. debug_text covers the whole
// expression with its type and span, while typed_expr_key starts at the kind and shows neither the
// root's type nor the root's span.
TEST(TypedExprText, golden_texts) {
  EXPECT_EQ(debug_text(column("a", 0, at(1, 8))),
            "TypedExpr { kind: ColumnRef { table: \"t\", column: \"a\", column_index: 0 }, "
            "resolved_type: Integer, span: Span { start: Location { line: 1, column: 8 }, end: "
            "Location { line: 1, column: 9 } } }");
  EXPECT_EQ(resolved_type_debug_text(ResolvedType::structure({{"a", ResolvedType::integer()}})),
            "Struct([(\"a\", Integer)])");
  EXPECT_EQ(resolved_type_debug_text(ResolvedType::vector(3, VectorMetric::Cosine)),
            "Vector { dimension: 3, metric: Cosine }");
  EXPECT_EQ(resolved_type_debug_text(
                ResolvedType::map(ResolvedType::text(), ResolvedType::simple(K::BigInt))),
            "Map { key: Text, value: BigInt }");
  TypedExpr v = node(TK::VectorLiteral{{1.0, 2.5}}, ResolvedType::vector(2, VectorMetric::L2), {});
  EXPECT_EQ(typed_expr_key(v), "VectorLiteral([1.0, 2.5])");
  // A star call without arguments: empty boxes print as None and empty lists as [], so an absent
  // filter still takes its place in the key.
  TypedExpr call =
      node(TK::FunctionCall{"f", {}, false, true, {}, {}, {}}, ResolvedType::simple(K::BigInt), {});
  EXPECT_EQ(typed_expr_key(call),
            "FunctionCall { name: \"f\", args: [], distinct: false, star: true, filter: None, "
            "order_by: [], over: None }");
}

TEST(TypedExprKey, equal_for_one_expression_at_two_places) {
  const TypedExpr first =
      plus(column("a", 0, at(1, 8)), number("1", ResolvedType::integer(), at(1, 12)),
           ResolvedType::integer(), at(1, 8));
  const TypedExpr second =
      plus(column("a", 0, at(3, 20)), number("1", ResolvedType::integer(), at(3, 24)),
           ResolvedType::integer(), at(3, 20));
  EXPECT_EQ(typed_expr_key(first), typed_expr_key(second));
  EXPECT_NE(typed_expr_kind_debug_text(first), typed_expr_kind_debug_text(second));
  // Operand types stay in the key and only the spans become "_".
  EXPECT_EQ(typed_expr_key(first),
            "BinaryOp { left: TypedExpr { kind: ColumnRef { table: \"t\", column: \"a\", "
            "column_index: 0 }, resolved_type: Integer, span: _ }, op: Add, right: TypedExpr { "
            "kind: Literal(Number(\"1\")), resolved_type: Integer, span: _ } }");
  // The key with its placeholders is the kind text with every span record replaced.
  const TypedExpr decimal =
      plus(column("a", 0, at(1, 8)), number("1.0", ResolvedType::decimal(2, 1), at(1, 12)),
           ResolvedType::decimal(11, 1), at(1, 8));
  // The right operand differs in its digits, "1.0" against "1", and in its type, so adding the
  // same numeric value to the same column still gives another key.
  EXPECT_NE(typed_expr_key(first), typed_expr_key(decimal));
  // Neither a column reference nor a literal holds a nested expression.
  const TypedExpr a = column("a", 0, at(1, 8));
  EXPECT_EQ(typed_expr_key(a), typed_expr_kind_debug_text(a));
  const TypedExpr one = number("1", ResolvedType::integer(), at(2, 2));
  EXPECT_EQ(typed_expr_key(one), "Literal(Number(\"1\"))");
}

// Two text literals that differ only in the span text they contain stay apart: the key writes
// spans as placeholders itself instead of searching its output for span texts.
TEST(TypedExprKey, literal_holding_a_span_text_is_not_rewritten) {
  const std::string span1 =
      "span: Span { start: Location { line: 1, column: 2 }, end: Location { line: 1, column: 3 } "
      "}";
  const std::string span9 =
      "span: Span { start: Location { line: 9, column: 2 }, end: Location { line: 9, column: 3 } "
      "}";
  // Puts the literal one level down, so that the key has real operand spans to replace next to
  // text that only looks like one.
  const auto wrap = [](std::string text) {
    return plus(text_literal(std::move(text), at(1, 1)), text_literal("x", at(1, 5)),
                ResolvedType::text(), at(1, 1));
  };
  const TypedExpr a = wrap(span1);
  const TypedExpr b = wrap(span9);
  EXPECT_NE(typed_expr_key(a), typed_expr_key(b));
  EXPECT_NE(typed_expr_key(a).find("line: 1, column: 2"), std::string::npos);
  EXPECT_NE(typed_expr_key(text_literal(span1, {})), typed_expr_key(text_literal(span9, {})));
}

AggregateFunction function_of(AggregateFunction::Kind kind) {
  AggregateFunction f;
  f.kind = kind;
  return f;
}

// The Double result type is fixed whatever the function is, which is why Count prints result_type:
// Double below.
AggregateExpr aggregate(AggregateFunction f) {
  AggregateExpr a;
  a.function = std::move(f);
  a.result_type = ResolvedType::simple(K::Double);
  return a;
}

TEST(PlanRecordText, aggregate_and_window_functions) {
  using AK = AggregateFunction::Kind;
  // PercentileCont prints its fraction and leaves out the separator and the sample flag, although
  // the record carries all of them.
  EXPECT_EQ(debug_text(AggregateFunction{AK::PercentileCont, std::nullopt, 0.5, false}),
            "PercentileCont { fraction: 0.5 }");
  EXPECT_EQ(debug_text(AggregateFunction{AK::Variance, std::nullopt, 0, true}),
            "Variance { sample: true }");
  EXPECT_EQ(debug_text(AggregateFunction{AK::StringAgg, std::string(","), 0, false}),
            "StringAgg { separator: Some(\",\") }");
  EXPECT_EQ(debug_text(AggregateFunction{AK::GroupConcat, std::nullopt, 0, false}),
            "GroupConcat { separator: None }");
  EXPECT_EQ(debug_text(function_of(AK::BoolOr)), "BoolOr");
  EXPECT_EQ(debug_text(aggregate(function_of(AK::Count))),
            "AggregateExpr { function: Count, arg: None, extra_args: [], distinct: false, "
            "result_type: Double, filter: None, order_by: [] }");
  EXPECT_EQ(debug_text(WindowFunction{WindowFunction::RowNumber{}}), "RowNumber");
  EXPECT_EQ(debug_text(TableFunctionKind::UnnestWithOrdinality), "UnnestWithOrdinality");
  // Lag with neither offset nor default, so that both empty boxes print as None. The partition and
  // order lists are empty too, which leaves the frame as the only filled part of the window.
  WindowExpr w{
      WindowFunction{WindowFunction::Lag{OffsetWindowFunction{column("a", 0, {}), {}, {}}}},
      {},
      {},
      ast::WindowFrame{ast::WindowFrameUnits::Rows,
                       {ast::WindowFrameBound::Kind::Preceding, 3},
                       {ast::WindowFrameBound::Kind::CurrentRow, 0}},
      ResolvedType::integer()};
  // The last argument, true, makes the writer print "_" for spans, the same placeholder the
  // identity key shows.
  EXPECT_EQ(
      write_debug_string([&](DebugWriter& out) { write_debug(out, w); }, DebugForm::Compact, true),
      "WindowExpr { function: Lag(OffsetWindowFunction { value: TypedExpr { kind: ColumnRef "
      "{ table: \"t\", column: \"a\", column_index: 0 }, resolved_type: Integer, span: _ }, "
      "offset: None, default: None }), partition_by: [], order_by: [], frame: "
      "Some(WindowFrame { units: Rows, start_bound: Preceding(3), end_bound: CurrentRow }), "
      "result_type: Integer }");
}

// One value of every variant of every type here, through both forms.
TEST(TypedExprText, every_variant_alternate_form_carries_the_compact_names_and_leaves) {
  // Values of unrelated types become one list of writers, so a single loop at the end can check
  // them all in both forms.
  std::vector<std::function<void(DebugWriter&)>> values;
  // The lambda must own its value, because the writers run after the locals of the loops below are
  // gone. std::function also needs a copyable target, so a value added here has to be copyable.
  const auto add = [&](auto v) {
    values.push_back([v = std::move(v)](DebugWriter& w) { write_debug(w, v); });
  };
  // Resolved types.
  for (int k = 0; k <= static_cast<int>(K::Null); ++k) {
    // The loop relies on the kinds being numbered without gaps from 0 and on Null being the last.
    // A kind placed after Null would not be visited.
    const auto kind = static_cast<K>(k);
    switch (kind) {
      case K::Decimal:
        add(ResolvedType::decimal(10, 2));
        break;
      case K::Array:
        add(ResolvedType::array(ResolvedType::integer()));
        break;
      case K::Map:
        add(ResolvedType::map(ResolvedType::text(), ResolvedType::array(ResolvedType::text())));
        break;
      case K::Struct:
        // The newline puts a character that needs escaping into a field name. The empty struct
        // that follows is a case of its own, as it has no field to lay out.
        add(ResolvedType::structure(
            {{"a", ResolvedType::integer()}, {"b\n", ResolvedType::text()}}));
        add(ResolvedType::structure({}));
        break;
      case K::Vector:
        add(ResolvedType::vector(3, VectorMetric::Inner));
        break;
      default:
        add(ResolvedType::simple(kind));
    }
  }
  // Typed expressions, every kind.
  const auto a = [] { return column("a", 1, at(1, 1)); };
  const auto box = [&] { return TypedExprBox(a()); };
  const auto sort = [&] { return SortExpr{a(), false, true}; };
  TypedWindowSpec spec{{a()}, {sort()}, ast::WindowFrame{}};
  const ResolvedType b = ResolvedType::simple(K::Boolean);
  // Optional boxes are left empty in some samples, as in Case and Like, and filled in others, as
  // in FunctionCall, so both states go through the comparison.
  const std::vector<TK::Value> kinds = {
      TK::Literal{ast::Literal{ast::Literal::Kind::Interval, "1 day", false}},
      TK::ColumnRef{"t", "a", 1},
      TK::BinaryOp{box(), ast::BinaryOperator::ShiftLeft, box()},
      TK::UnaryOp{ast::UnaryOperator::BitNot, box()},
      TK::Case{box(), {TypedCaseWhen{a(), a()}}, TypedExprBox()},
      TK::FunctionCall{"sum", {a()}, true, false, box(), {sort()}, TypedWindowBox(spec)},
      TK::Cast{box(), ResolvedType::decimal(3, 1)},
      TK::TryCast{box(), ResolvedType::array(ResolvedType::text())},
      TK::Between{box(), box(), box(), true},
      TK::Like{box(), box(), TypedExprBox(), false, ast::LikeKind::SimilarTo},
      TK::InList{box(), {a(), a()}, false},
      TK::IsNull{box(), true},
      TK::VectorLiteral{{0.1, -0.0, 1e-5}},
      TK::ScalarSubquery{plan("sub")},
      TK::InSubquery{box(), plan("sub"), false},
      TK::Exists{plan("sub"), true},
      TK::Quantified{box(), ast::BinaryOperator::Gt, ast::Quantifier::All, plan("sub")},
  };
  // A new alternative without a sample above stops the test here. Only the counts are compared, so
  // keep exactly one entry per alternative.
  ASSERT_EQ(kinds.size(), std::variant_size_v<TK::Value>);
  for (const auto& k : kinds) add(node(k, b, at(2, 3)));
  // Planned aggregate and window calls.
  for (size_t k = 0; k < AggregateFunction::kKindCount; ++k) {
    // Separator, fraction and sample are set for all kinds, so whichever of them a kind prints has
    // a value.
    AggregateExpr e = aggregate(
        AggregateFunction{static_cast<AggregateFunction::Kind>(k), std::string("|"), 0.25, true});
    e.arg = box();
    e.extra_args = {a()};
    e.filter = box();
    e.order_by = {sort()};
    add(e);
  }
  const std::vector<WindowFunction::Kind> windows = {
      WindowFunction::RowNumber{},
      WindowFunction::Rank{},
      WindowFunction::DenseRank{},
      WindowFunction::PercentRank{},
      WindowFunction::CumeDist{},
      WindowFunction::Ntile{a()},
      WindowFunction::Aggregate{aggregate(function_of(AggregateFunction::Kind::Sum))},
      WindowFunction::Value{ValueWindowFunction{ValueWindowFunction::FirstValue{a()}}},
      WindowFunction::Value{ValueWindowFunction{ValueWindowFunction::LastValue{a()}}},
      WindowFunction::Value{ValueWindowFunction{ValueWindowFunction::NthValue{a(), a()}}},
      WindowFunction::Lag{OffsetWindowFunction{a(), box(), box()}},
      WindowFunction::Lead{OffsetWindowFunction{a(), {}, {}}},
  };
  for (const auto& f : windows) add(WindowExpr{WindowFunction{f}, {a()}, {sort()}, spec.frame, b});
  // FtsSearch has to stay the last enumerator, for the same reason as Null above.
  for (int k = 0; k <= static_cast<int>(TableFunctionKind::FtsSearch); ++k) {
    add(static_cast<TableFunctionKind>(k));
  }
  add(TypedAssignment{"c", 2, a()});
  // One writer produces both forms. Comparing tokens ignores layout, so a name or leaf that
  // appears in just one form fails, while the second check looks at the layout alone and reports a
  // problem as non-empty text.
  for (const auto& write : values) {
    const std::string compact = write_debug_string(write);
    const std::string alternate = write_debug_string(write, DebugForm::Alternate);
    EXPECT_EQ(testing::debug_text_tokens(compact), testing::debug_text_tokens(alternate))
        << compact;
    EXPECT_EQ(testing::alternate_layout_problem(alternate), "") << alternate;
  }
}

}  // namespace typed_expr_text_test
}  // namespace morvel::sql
