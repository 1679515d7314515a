// Resolved-type equality and names, written types resolved, the diagnostic text and identity key
// of typed expressions, and deep copies.
#include <gtest/gtest.h>

#include "sql/planner/data_type_resolution.h"
#include "sql/planner/typed_expr_build.h"
#include "sql/typed/typed_expr_text.h"

namespace morvel::sql {
namespace {

using K = ResolvedType::Kind;

// Two types are equal when their kind and their whole payload agree, at every level of nesting.
// Each inequality below changes one detail, so a failure points at the part that was not compared.
TEST(ResolvedTypeEq, compares_payloads_structurally) {
  const auto T = [](K k) { return ResolvedType::simple(k); };
  EXPECT_EQ(ResolvedType::decimal(10, 2), ResolvedType::decimal(10, 2));
  EXPECT_NE(ResolvedType::decimal(10, 2), ResolvedType::decimal(10, 3));
  EXPECT_NE(ResolvedType::decimal(10, 2), ResolvedType::decimal(12, 2));
  EXPECT_NE(ResolvedType::vector(3, VectorMetric::Cosine),
            ResolvedType::vector(3, VectorMetric::L2));
  EXPECT_NE(ResolvedType::vector(3, VectorMetric::Cosine),
            ResolvedType::vector(4, VectorMetric::Cosine));
  EXPECT_NE(ResolvedType::array(T(K::Integer)), ResolvedType::array(T(K::BigInt)));
  EXPECT_NE(ResolvedType::map(T(K::Text), T(K::Integer)),
            ResolvedType::map(T(K::Text), T(K::BigInt)));
  const auto ab = ResolvedType::structure({{"a", T(K::Integer)}, {"b", T(K::Text)}});
  // Both structs are built separately, so equality must look at the contents and not at shared
  // storage. Field order counts, and so does the letter case of field names.
  EXPECT_EQ(ab, ResolvedType::structure({{"a", T(K::Integer)}, {"b", T(K::Text)}}));
  EXPECT_NE(ab, ResolvedType::structure({{"b", T(K::Text)}, {"a", T(K::Integer)}}));
  EXPECT_NE(ab, ResolvedType::structure({{"A", T(K::Integer)}, {"b", T(K::Text)}}));
  EXPECT_EQ(ResolvedType::structure({}), ResolvedType::structure({}));
  // As a type, Null equals itself, unlike NULL values in SQL comparisons.
  EXPECT_EQ(T(K::Null), T(K::Null));
  EXPECT_NE(T(K::Null), T(K::Integer));
  EXPECT_NE(T(K::Integer), T(K::BigInt));
  // type_name() gives the bare kind without the payload, so it cannot tell two decimals apart; the
  // debug text can.
  EXPECT_EQ(ResolvedType::decimal(38, 10).type_name(), "Decimal");
  EXPECT_EQ(ResolvedType::array(ResolvedType::structure({})).type_name(), "Array");
  EXPECT_EQ(ResolvedType::vector(1536, VectorMetric::Inner).type_name(), "Vector");
}

TEST(ResolvedTypeText, shows_payloads_only_for_payload_kinds) {
  const auto T = [](K k) { return ResolvedType::simple(k); };
  EXPECT_EQ(resolved_type_debug_text(T(K::Text)), "Text");
  EXPECT_EQ(resolved_type_debug_text(ResolvedType::array(ResolvedType::decimal(5, 1))),
            "Array(Decimal { precision: 5, scale: 1 })");
  EXPECT_EQ(resolved_type_debug_text(ResolvedType::map(T(K::Text), T(K::Json))),
            "Map { key: Text, value: Json }");
  // Field names are printed as quoted strings, so a quote inside a name must come out escaped.
  EXPECT_EQ(resolved_type_debug_text(ResolvedType::structure({{"a\"b", T(K::Date)}})),
            "Struct([(\"a\\\"b\", Date)])");
  EXPECT_EQ(resolved_type_debug_text(ResolvedType::vector(8, VectorMetric::L2)),
            "Vector { dimension: 8, metric: L2 }");
}

TEST(ResolveDataType, synonyms_collapse_and_nested_types_resolve) {
  using D = ast::DataType;
  // Takes the written type by value so that it can be moved into the wrapper, then compares the
  // resolved type through its debug text.
  const auto check = [](D::Value written, const char* expected) {
    EXPECT_EQ(resolved_type_debug_text(resolve_data_type(D{std::move(written)})), expected);
  };
  check(D::Int{}, "Integer");
  // Serial types resolve to the plain integer type that holds them. The small one also becomes
  // Integer, and the big one BigInt.
  check(D::SmallSerial{}, "Integer");
  check(D::Serial{}, "Integer");
  check(D::BigSerial{}, "BigInt");
  check(D::Bool{}, "Boolean");
  check(D::Float{}, "Float");
  check(D::Double{}, "Double");
  check(D::Blob{}, "Blob");
  check(D::Json{}, "Json");
  check(D::Interval{}, "Interval");
  check(D::Decimal{12, 4}, "Decimal { precision: 12, scale: 4 }");
  // A vector written without a metric resolves to Cosine.
  check(D::Vector{3, std::nullopt}, "Vector { dimension: 3, metric: Cosine }");
  check(D::Vector{3, ast::VectorMetric::Inner}, "Vector { dimension: 3, metric: Inner }");
  // The Int inside the array inside the map must come out as Integer, which shows that resolution
  // reaches every nested type.
  D map{
      D::Map{ast::make_box(D{D::Text{}}), ast::make_box(D{D::Array{ast::make_box(D{D::Int{}})}})}};
  EXPECT_EQ(resolved_type_debug_text(resolve_data_type(map)),
            "Map { key: Text, value: Array(Integer) }");
  D::Struct s;
  s.fields.push_back(ast::StructField{"x", D{D::Bool{}}});
  EXPECT_EQ(resolved_type_debug_text(resolve_data_type(D{std::move(s)})),
            "Struct([(\"x\", Boolean)])");
}

// The line number affects nothing but the span, so two calls can make literals that differ in
// position alone.
TypedExpr literal(std::string text, ResolvedType t, uint64_t line) {
  ast::Literal l{ast::Literal::Kind::Number, std::move(text), false};
  return TypedExpr{
      TypedExprKind{TypedExprKind::Literal{std::move(l)}}, std::move(t), {{line, 1}, {line, 2}}};
}

TEST(TypedExprKey, ignores_positions_but_not_content) {
  // a and b have different spans on the cast and on the literal inside it, and are otherwise the
  // same.
  TypedExpr a = box_typed_expr(literal("1", ResolvedType::integer(), 1), ResolvedType::big_int(),
                               {{1, 1}, {1, 9}});
  TypedExpr b = box_typed_expr(literal("1", ResolvedType::integer(), 7), ResolvedType::big_int(),
                               {{7, 3}, {7, 9}});
  EXPECT_EQ(typed_expr_key(a), typed_expr_key(b));
  EXPECT_NE(typed_expr_debug_text(a), typed_expr_debug_text(b));
  // The key prints the outer node's kind without its own type or span, and nested spans appear as
  // an underscore. That is why moving an expression to another line leaves its key unchanged.
  EXPECT_EQ(typed_expr_key(a),
            "Cast { expr: TypedExpr { kind: Literal(Number(\"1\")), resolved_type: Integer, "
            "span: _ }, target_type: BigInt }");
  // The operand and target are the same as in a, but a failing cast and a failing try-cast behave
  // differently, so their keys must not be equal.
  TypedExpr c =
      make_try_cast_expr(literal("1", ResolvedType::integer(), 1), ResolvedType::big_int(), {});
  EXPECT_NE(typed_expr_key(a), typed_expr_key(c));
  // Literals are compared by their written text, so 01 and 1 differ although the number is the
  // same.
  EXPECT_NE(typed_expr_key(literal("01", ResolvedType::integer(), 1)),
            typed_expr_key(literal("1", ResolvedType::integer(), 1)));
}

TEST(TypedExprCopy, is_deep_and_coercion_wraps_only_when_needed) {
  TypedExpr original = make_internal_call(
      "f", {literal("1", ResolvedType::integer(), 1), literal("2", ResolvedType::integer(), 2)},
      ResolvedType::simple(K::Boolean), {});
  TypedExpr copy = original;
  // Writes through the copy and then reads the original: if they shared an argument, the original
  // would show 9 too.
  copy.as<TypedExprKind::FunctionCall>()->args[0].as<TypedExprKind::Literal>()->literal.text = "9";
  EXPECT_EQ(original.as<TypedExprKind::FunctionCall>()
                ->args[0]
                .as<TypedExprKind::Literal>()
                ->literal.text,
            "1");
  EXPECT_FALSE(copy.as<TypedExprKind::FunctionCall>()->over);

  // The OVER clause and nested types are owned by the copy as well.
  TypedExprKind::FunctionCall call;
  call.name = "row_number";
  TypedWindowSpec spec;
  spec.partition_by.push_back(literal("1", ResolvedType::integer(), 1));
  // The spec is moved into the box, so it has to be filled before this line.
  call.over = TypedWindowBox(std::move(spec));
  const ResolvedType nested =
      ResolvedType::array(ResolvedType::structure({{"a", ResolvedType::decimal(10, 2)}}));
  const TypedExpr windowed{TypedExprKind{std::move(call)}, nested, {}};
  TypedExpr windowed_copy = windowed;
  auto& copied_key = windowed_copy.as<TypedExprKind::FunctionCall>()->over->partition_by[0];
  copied_key.as<TypedExprKind::Literal>()->literal.text = "9";
  EXPECT_EQ(windowed.as<TypedExprKind::FunctionCall>()
                ->over->partition_by[0]
                .as<TypedExprKind::Literal>()
                ->literal.text,
            "1");
  ResolvedType assigned = ResolvedType::integer();
  // The target starts as a plain Integer, so the assignment has to replace one kind of type with
  // another. The source is then overwritten, and the comparison with nested holds because assigned
  // owns its payload.
  assigned = windowed_copy.resolved_type;
  windowed_copy = TypedExpr{};
  EXPECT_EQ(assigned, nested);
  // Follows the type inwards: the array's element is a struct, whose first field is decimal(10,
  // 2), so the scale is 2.
  EXPECT_EQ(
      assigned.array_payload()->element->struct_payload()->fields[0].type.decimal_payload()->scale,
      2);
  // A Decimal made with simple() has the kind but no payload, so the accessor returns null. Test
  // the pointer, not the kind, before reading a precision or scale.
  EXPECT_EQ(ResolvedType::simple(K::Decimal).decimal_payload(), nullptr);

  TypedExpr same = literal("1", ResolvedType::integer(), 1);
  // Equal types need no cast, so the literal stays the top node.
  coerce_to_type(same, ResolvedType::integer());
  EXPECT_NE(same.as<TypedExprKind::Literal>(), nullptr);
  TypedExpr null_typed = literal("1", ResolvedType::null(), 1);
  // An expression typed Null is left unwrapped too, although its type differs from the target.
  coerce_to_type(null_typed, ResolvedType::integer());
  EXPECT_NE(null_typed.as<TypedExprKind::Literal>(), nullptr);
  TypedExpr widened = literal("1", ResolvedType::integer(), 4);
  coerce_to_type(widened, ResolvedType::simple(K::Double));
  ASSERT_NE(widened.as<TypedExprKind::Cast>(), nullptr);
  EXPECT_EQ(widened.resolved_type.kind(), K::Double);
  EXPECT_EQ(widened.span.start.line, 4u);
}

}  // namespace
}  // namespace morvel::sql
