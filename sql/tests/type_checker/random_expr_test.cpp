// Random expressions over table "t": every accepted result keeps the typed-expression
// invariants, survives a deep copy unchanged, and comparability is symmetric.
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "sql/planner/type_checker/operator_types.h"
#include "sql/tests/type_checker/checker_fixture.h"

namespace morvel::sql::type_checker_testing {
namespace {

using K = ResolvedType::Kind;

// Builds expression trees by recursive random choice. All draws come from the one engine member,
// so a tree depends on the seed and on the draws made before it. Operand types are not considered
// when a node is chosen, so ill-typed trees come out too and a caller must expect rejections.
class RandomExprs {
 public:
  explicit RandomExprs(uint32_t seed) : rng_(seed) {}

  Expr make(int depth) {
    const int leaf_kinds = 3;
    // At depth 0 just the three leaf cases can be drawn, which ends the recursion: make(4) nests
    // at most four inner nodes above a leaf. Otherwise the draw is 0 to 12, and 12 lands in the
    // default. A new case needs this 13 raised as well.
    const int kinds = depth <= 0 ? leaf_kinds : 13;
    switch (pick(kinds)) {
      case 0: {
        static const char* kColumns[] = {"i", "bi", "f", "d", "s", "flag", "ts", "dt", "dec", "v"};
        // The bound must equal the array length, here 10 names, or the index runs past the end or
        // leaves names undrawn.
        return col(kColumns[pick(10)]);
      }
      case 1: {
        // 2147483648 is one more than the largest signed 32-bit integer.
        static const char* kNumbers[] = {"1", "-7", "2147483648", "1.5", "12", "3"};
        return num(kNumbers[pick(6)]);
      }
      case 2: {
        switch (pick(3)) {
          case 0:
            return str("x");
          case 1:
            return null_lit();
          default:
            return boolean(pick(2) == 0);
        }
      }
      case 3:
        // Draws 0 to 18 are cast straight to the enum, so reordering its enumerators changes which
        // operators a seed produces. C++ leaves the evaluation order of the arguments open, so the
        // tree for a seed can differ between compilers.
        return bin(make(depth - 1), static_cast<ast::BinaryOperator>(pick(19)), make(depth - 1));
      case 4:
        return unary(static_cast<ast::UnaryOperator>(pick(3)), make(depth - 1));
      case 5: {
        using D = ast::DataType;
        const int target = pick(4);
        D::Value v = target == 0   ? D::Value{D::Integer{}}
                     : target == 1 ? D::Value{D::Text{}}
                     : target == 2 ? D::Value{D::Decimal{12, 3}}
                                   : D::Value{D::Bool{}};
        return cast(make(depth - 1), D{std::move(v)});
      }
      case 6:
        return node(ExprKind::IsNull{box(make(depth - 1)), pick(2) == 0});
      case 7:
        return between(make(depth - 1), make(depth - 1), make(depth - 1), pick(2) == 0);
      case 8:
        return in_list(make(depth - 1), list(make(depth - 1), make(depth - 1)), pick(2) == 0);
      case 9:
        return searched_case(make(depth - 1), when(make(depth - 1), make(depth - 1)));
      case 10:
        return truth(make(depth - 1), static_cast<ast::TruthValue>(pick(3)), pick(2) == 0);
      case 11:
        return is_distinct(make(depth - 1), make(depth - 1), pick(2) == 0);
      default:
        return like(make(depth - 1), make(depth - 1));
    }
  }

 private:
  // The distribution includes both ends, hence n - 1; n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::mt19937 rng_;
};

// Tests the node against each kind in turn and recurses into the children named in the matching
// branch. Kinds without a branch, such as column references, pass without a check.
void expect_invariants(const TypedExpr& e) {
  using T = TypedExprKind;
  if (const auto* c = e.as<T::Cast>()) {
    EXPECT_EQ(e.resolved_type, c->target_type);
    expect_invariants(*c->expr);
  } else if (const auto* c = e.as<T::TryCast>()) {
    EXPECT_EQ(e.resolved_type, c->target_type);
  } else if (const auto* b = e.as<T::Between>()) {
    EXPECT_EQ(e.resolved_type.kind(), K::Boolean);
    expect_invariants(*b->expr);
  } else if (const auto* n = e.as<T::IsNull>()) {
    EXPECT_EQ(e.resolved_type.kind(), K::Boolean);
    expect_invariants(*n->expr);
  } else if (const auto* l = e.as<T::Like>()) {
    EXPECT_EQ(e.resolved_type.kind(), K::Boolean);
    expect_invariants(*l->expr);
  } else if (const auto* in = e.as<T::InList>()) {
    EXPECT_EQ(e.resolved_type.kind(), K::Boolean);
    for (const auto& x : in->list) expect_invariants(x);
  } else if (const auto* call = e.as<T::FunctionCall>()) {
    // Calls with this name prefix must yield Boolean; for other function names the result type is
    // left open.
    if (call->name.starts_with("__morvel_")) {
      EXPECT_EQ(e.resolved_type.kind(), K::Boolean);
    }
    for (const auto& a : call->args) expect_invariants(a);
  } else if (const auto* bin = e.as<T::BinaryOp>()) {
    // Operands keep their own types: no cast is ever inserted under an operator.
    EXPECT_EQ(bin->left->as<T::Cast>() != nullptr, false);
    expect_invariants(*bin->left);
    expect_invariants(*bin->right);
  } else if (const auto* c = e.as<T::Case>()) {
    for (const auto& br : c->branches) {
      // A branch typed Null may stay as it is beside typed ones; any other branch must already
      // have the type of the whole CASE.
      EXPECT_TRUE(br.then.resolved_type == e.resolved_type ||
                  br.then.resolved_type.kind() == K::Null);
      expect_invariants(br.when);
      expect_invariants(br.then);
    }
  }
}

TEST_F(CheckerTest, random_expressions_keep_the_typed_invariants) {
  // Created once, outside the loop, so each round continues the random stream; a new generator per
  // round would repeat the same tree.
  RandomExprs gen(20261217);
  size_t accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    const Expr e = gen.make(4);
    auto r = check(e);
    // The expected code length of 11 fits codes such as MORVEL-T001: six letters, a dash and four
    // characters.
    if (!r) {
      // Every rejection is a coded error with a rendered message.
      EXPECT_EQ(r.error().code().size(), 11u);
      EXPECT_FALSE(r.error().message().empty());
      continue;
    }
    ++accepted;
    expect_invariants(*r);
    const TypedExpr copy = *r;
    // The debug text includes source positions, unlike the key, so a copy that lost its spans
    // would fail here.
    EXPECT_EQ(typed_expr_debug_text(copy), typed_expr_debug_text(*r));
  }
  // Without this floor, a checker that rejected every expression would pass, because rejections
  // skip the invariant checks.
  EXPECT_GT(accepted, 100u);
}

TEST(OperatorTypes, random_type_pairs_compare_symmetrically) {
  std::mt19937 rng(7);
  // A lambda cannot name itself, so it receives itself as an argument. The recursive calls need
  // the explicit return type.
  const auto random_type = [&](auto&& self, int depth) -> ResolvedType {
    const int k = std::uniform_int_distribution<int>(0, 17)(rng);
    const K kind = static_cast<K>(k);
    switch (kind) {
      case K::Decimal:
        return ResolvedType::decimal(static_cast<uint8_t>(rng() % 39),
                                     static_cast<uint8_t>(rng() % 10));
      case K::Array:
        // With no depth left, arrays become Integer and maps become Text, which bounds the
        // nesting. Starting from 2, array(array(Integer)) is as deep as arrays go.
        return depth > 0 ? ResolvedType::array(self(self, depth - 1)) : ResolvedType::integer();
      case K::Map:
        return depth > 0 ? ResolvedType::map(self(self, depth - 1), self(self, depth - 1))
                         : ResolvedType::text();
      case K::Struct: {
        std::vector<ResolvedType::StructField> fields;
        // At depth 0 the field list stays empty, so empty structs are compared too.
        if (depth > 0) fields.push_back({"a", self(self, depth - 1)});
        return ResolvedType::structure(std::move(fields));
      }
      case K::Vector:
        // Dimensions 0 to 2 and three metrics keep the range small enough for equal vector types
        // to turn up often.
        return ResolvedType::vector(static_cast<uint32_t>(rng() % 3),
                                    static_cast<VectorMetric>(rng() % 3));
      default:
        return ResolvedType::simple(kind);
    }
  };
  for (int i = 0; i < 20000; ++i) {
    const ResolvedType a = random_type(random_type, 2);
    const ResolvedType b = random_type(random_type, 2);
    // Compares whether a common type exists in each direction, not which type it is.
    EXPECT_EQ(common_operand_type(a, b, 1, 1).has_value(),
              common_operand_type(b, a, 1, 1).has_value())
        << resolved_type_debug_text(a) << " / " << resolved_type_debug_text(b);
  }
}

}  // namespace
}  // namespace morvel::sql::type_checker_testing
