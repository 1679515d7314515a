// A prepared expression gives, row by row, exactly what evaluate_expr gives: values and errors,
// over random trees of comparisons, BETWEEN, AND, OR, NOT, IS NULL, LIKE, literals and columns of
// mixed kinds (NULLs, type mismatches and bad literals included).
#include "sql/executor/evaluator/prepared_expr.h"

#include <gtest/gtest.h>

#include <limits>

#include "sql/tests/evaluator/typed_builders.h"

namespace morvel::sql::eval_test {
namespace {

// The fixed seed gives the same stream of draws on every run, so a failing tree comes back on a
// rerun. The seed must not be zero: shifts and xors of zero stay zero, and every draw would then
// be 0.
struct Xorshift {
  uint64_t x = 0x2545F4914F6CDD1Dull;
  uint64_t operator()() {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  }
};

// Columns: 0 INTEGER, 1 DOUBLE, 2 TEXT, 3 BOOLEAN (each sometimes NULL), 4 BIGINT.
TypedExpr random_leaf(Xorshift& r) {
  // Nine equally likely leaves, drawn without regard to what the parent node wants. That is how
  // type mismatches get into the trees: a TEXT column may end up under NOT or beside a number.
  switch (r() % 9) {
    case 0:
      return col(0, ty(K::Integer));
    case 1:
      return col(1, ty(K::Double));
    case 2:
      return col(2, ty(K::Text));
    case 3:
      return col(3, ty(K::Boolean));
    case 4:
      // The cast comes before the subtraction because r() is unsigned: 0 - 3 would wrap to a huge
      // value. The range -3 to 3 covers the rows' numbers, -2 to 2, so equal operands turn up
      // often.
      return num(std::to_string(static_cast<int>(r() % 7) - 3));
    case 5:
      return str(r() % 2 ? "ab" : "b");
    case 6:
      return r() % 3 ? boolean(r() % 2) : null_lit();
    case 7:
      return r() % 4 ? col(4, ty(K::BigInt)) : col(9);  // an index past the row
    default:
      return r() % 2 ? num("99999999999") : num("2.5", K::Double);  // the first fails
  }
}

// Each level passes depth - 1 down, so the recursion ends in leaves. C++ leaves open which of a
// call's arguments is built first, so the same seed may give other trees under another compiler.
TypedExpr random_expr(Xorshift& r, int depth) {
  using Op = ast::BinaryOperator;
  if (depth == 0) return random_leaf(r);
  switch (r() % 9) {
    case 0:
    case 1: {
      static constexpr Op kOps[] = {Op::Eq, Op::Neq, Op::Lt, Op::Gt, Op::LtEq, Op::GtEq};
      return bin(kOps[r() % 6], random_expr(r, depth - 1), random_expr(r, depth - 1));
    }
    case 2:
      return bin(Op::And, random_expr(r, depth - 1), random_expr(r, depth - 1));
    case 3:
      return bin(Op::Or, random_expr(r, depth - 1), random_expr(r, depth - 1));
    case 4:
      return make(
          TypedExprKind::UnaryOp{ast::UnaryOperator::Not, TypedExprBox(random_expr(r, depth - 1))},
          ty(K::Boolean));
    case 5:
      return make(TypedExprKind::IsNull{TypedExprBox(random_expr(r, depth - 1)), r() % 2 == 0},
                  ty(K::Boolean));
    case 6: {
      // With the escape "!", "a!%" matches the literal text a%, and "a!" ends on an escape
      // character with nothing after it.
      static const char* kPatterns[] = {"a%", "%b", "_b", "a!%", "a!", "%"};
      TypedExprKind::Like l;
      l.expr = TypedExprBox(random_expr(r, depth - 1));
      l.pattern = TypedExprBox(str(kPatterns[r() % 6]));
      if (r() % 2) l.escape = TypedExprBox(str(r() % 4 ? "!" : "!!"));
      l.negated = r() % 2;
      l.kind = r() % 3 ? ast::LikeKind::Like : ast::LikeKind::ILike;
      return make(std::move(l), ty(K::Boolean));
    }
    case 7: {
      const bool negated = r() % 3 == 0;
      return between(random_expr(r, depth - 1), random_expr(r, depth - 1),
                     random_expr(r, depth - 1), negated);
    }
    default:
      return bin(Op::Add, random_expr(r, depth - 1), random_expr(r, depth - 1), ty(K::Integer));
  }
}

std::vector<SqlValue> random_row(Xorshift& r) {
  // The value is drawn before the NULL draw, since arguments are evaluated before the call; a row
  // therefore takes ten draws whatever comes out. About one value in five is NULL, the BIGINT
  // column included.
  const auto maybe = [&r](SqlValue v) { return r() % 5 == 0 ? SqlValue::null() : v; };
  return {maybe(I(static_cast<int32_t>(r() % 5) - 2)), maybe(D(static_cast<double>(r() % 5) - 2)),
          maybe(T(r() % 2 ? "ab" : "B")), maybe(Bo(r() % 2)),
          maybe(B(static_cast<int64_t>(r() % 3)))};
}

// Folds value and error into one string, so that a single ASSERT_EQ covers both. The shown text
// includes the kind, so Integer(1) and BigInt(1) count as different.
std::string outcome(const Result<SqlValue, ExecutorError>& r) {
  return r ? show(*r) : r.error().message();
}

TEST(PreparedExpr, agrees_with_evaluate_expr) {
  Xorshift r;
  for (int i = 0; i < 4000; ++i) {
    const TypedExpr e = random_expr(r, 1 + static_cast<int>(r() % 3));
    // Prepared once and used for four rows, so anything wrongly kept from one row to the next
    // would show up as a difference.
    const PreparedExpr prepared(e);
    for (int j = 0; j < 4; ++j) {
      const std::vector<SqlValue> row = random_row(r);
      const RowContext ctx{row, 0};
      ASSERT_EQ(outcome(prepared.evaluate(ctx)), outcome(evaluate_expr(e, ctx)))
          << typed_expr_key(e);
      const auto p = prepared.evaluate_predicate(ctx);
      const auto q = evaluate_predicate(e, ctx);
      ASSERT_EQ(p.has_value(), q.has_value()) << typed_expr_key(e);
      if (p) {
        ASSERT_EQ(*p, *q);
      } else {
        ASSERT_EQ(p.error().message(), q.error().message());
      }
    }
  }
}

// The scans' inline comparison answers exactly as the general path for every pair of number
// kinds, NULL, NaN, ±0, infinities, the 2^53 edge and DECIMAL, and leaves to it what it cannot
// tell (it must be taken for the plain number pairs, or the table tests nothing).
TEST(PreparedExpr, quick_comparison_agrees_with_general_path) {
  using Op = ast::BinaryOperator;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 2^53 + 1 = 9007199254740993 has no exact double and rounds to 2^53. Two BIGINTs compared
  // through double would thus count e53 and e53 + 1 as equal.
  const int64_t e53 = int64_t{1} << 53;
  // The BETWEEN part below picks entries by position: 2 is INTEGER 1, 15 is 0.5, 18 is NaN, 27 is
  // DECIMAL 1.0. New values belong at the end, or those indexes must move too. Dec(10, 1) and
  // Dec(100, 2) are 1.0 and 1.00, equal numbers at different scales.
  const std::vector<SqlValue> values = {N(),
                                        I(0),
                                        I(1),
                                        I(-1),
                                        I(INT32_MAX),
                                        I(INT32_MIN),
                                        B(0),
                                        B(1),
                                        B(e53),
                                        B(e53 + 1),
                                        B(-e53 - 1),
                                        B(INT64_MAX),
                                        B(INT64_MIN),
                                        D(0.0),
                                        D(-0.0),
                                        D(0.5),
                                        D(1.0),
                                        D(-1.0),
                                        D(nan),
                                        D(inf),
                                        D(-inf),
                                        D(9007199254740992.0),
                                        D(9007199254740994.0),
                                        D(9223372036854775808.0),
                                        F(1.0F),
                                        F(0.5F),
                                        F(-0.0F),
                                        Dec(10, 1),
                                        Dec(100, 2),
                                        Dec(5, 1),
                                        T("1")};
  static constexpr Op kOps[] = {Op::Eq, Op::Neq, Op::Lt, Op::Gt, Op::LtEq, Op::GtEq};
  // Keeps (TRUE only) or the error's text.
  const auto general = [](const TypedExpr& e, const std::vector<SqlValue>& row) -> std::string {
    auto v = evaluate_expr(e, RowContext{row, 0});
    if (!v) return v.error().message();
    // FALSE, NULL and a non-Boolean value all give "0": only TRUE keeps a row.
    return v->kind() == SqlValueKind::Boolean && v->get<SqlValueKind::Boolean>() ? "1" : "0";
  };
  const auto check = [&](const TypedExpr& e, const std::vector<SqlValue>& row, bool plain) {
    const PreparedExpr prepared(e);
    // quick_keeps returns 1 or 0 for keep or drop, and -1 when it cannot tell. If the general path
    // fails, want is an error text, which neither digit equals, so any quick answer is wrong
    // there.
    const int quick = prepared.quick_keeps(row);
    const std::string want = general(e, row);
    auto keeps = prepared.evaluate_keeps(RowContext{row, 0});
    ASSERT_EQ(keeps ? (*keeps ? "1" : "0") : keeps.error().message(), want) << typed_expr_key(e);
    if (plain) {
      ASSERT_NE(quick, -1) << typed_expr_key(e) << " " << show(row[0]) << show(row[1]);
    }
    if (quick != -1) {
      ASSERT_EQ(std::to_string(quick), want) << typed_expr_key(e);
    }
  };
  const auto plain_number = [](const SqlValue& v) {
    // NaN is unequal to itself, so this comparison marks it as not plain.
    if (v.kind() == SqlValueKind::Double)
      return v.get<SqlValueKind::Double>() == v.get<SqlValueKind::Double>();
    return v.kind() == SqlValueKind::Integer || v.kind() == SqlValueKind::BigInt ||
           v.kind() == SqlValueKind::Float;
  };
  for (Op op : kOps) {
    // Two columns.
    for (const SqlValue& a : values) {
      for (const SqlValue& b : values) {
        const bool ints = (a.kind() == SqlValueKind::Integer || a.kind() == SqlValueKind::BigInt) &&
                          (b.kind() == SqlValueKind::Integer || b.kind() == SqlValueKind::BigInt);
        // A NULL on either side makes the pair plain even beside TEXT or DECIMAL: the comparison
        // cannot be TRUE, so the quick path must answer 0.
        const bool plain =
            a.is_null() || b.is_null() || ints || (plain_number(a) && plain_number(b));
        check(bin(op, col(0), col(1)), {a, b}, plain);
      }
    }
    // A column against constants of each kind, on either side; one past the row.
    const std::vector<TypedExpr> constants = [] {
      std::vector<TypedExpr> c;
      c.push_back(num("1"));
      c.push_back(num("9007199254740993", K::BigInt));
      c.push_back(num("0.5", K::Double));
      c.push_back(num("-0.0", K::Double));
      c.push_back(null_lit());
      c.push_back(num("1.0", K::Decimal));
      c.push_back(num("99999999999"));  // fails
      return c;
    }();
    for (const TypedExpr& k : constants) {
      for (const SqlValue& a : values) {
        // plain is false here: the quick path may decline, but an answer it does give must be
        // right.
        check(bin(op, col(0), k), {a}, false);
        // With the constant on the left the operator has to turn round: 1 < col means col > 1.
        check(bin(op, k, col(0)), {a}, false);
      }
      check(bin(op, col(3), k), {I(1)}, false);
    }
  }
  // BETWEEN and AND chains of such comparisons: every comparison counts, so the quick answer is
  // taken only when each one is plain, and a NULL bound drops the row as the general path does.
  const std::vector<TypedExpr> bounds = [] {
    std::vector<TypedExpr> c;
    c.push_back(num("-1"));
    c.push_back(num("1"));
    c.push_back(num("0.5", K::Double));
    c.push_back(num("9007199254740993", K::BigInt));
    c.push_back(null_lit());
    c.push_back(num("1.0", K::Decimal));
    c.push_back(num("99999999999"));  // fails
    return c;
  }();
  // The first five bounds are plain, NULL among them; the DECIMAL and the failing literal are not.
  // Reordering the list above means changing this limit.
  const auto plain_bound = [](size_t i) { return i < 5; };
  for (size_t lo = 0; lo < bounds.size(); ++lo) {
    for (size_t hi = 0; hi < bounds.size(); ++hi) {
      for (const SqlValue& a : values) {
        const bool plain = plain_bound(lo) && plain_bound(hi) && (a.is_null() || plain_number(a));
        check(between(col(0), bounds[lo], bounds[hi]), {a}, plain);
        check(between(col(0), bounds[lo], bounds[hi], true), {a}, false);
        check(between(col(1), bounds[lo], bounds[hi]), {a}, false);  // past the row
        for (const SqlValue& b : {values[2], values[15], values[18], values[27]}) {
          const bool both = plain && (b.is_null() || plain_number(b));
          // Three comparisons, one with a column as upper bound. With lo -1, hi 0.5, a 0.5 and b
          // 1: 1 > 0.5 holds and 0.5 lies in -1 to 1, so the row is kept.
          check(bin(Op::And, bin(Op::Gt, col(1), bounds[hi]), between(col(0), bounds[lo], col(1))),
                {a, b}, both);
        }
      }
    }
  }
}

}  // namespace
}  // namespace morvel::sql::eval_test
