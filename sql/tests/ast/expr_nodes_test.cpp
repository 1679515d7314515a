// The storage of boxed nodes (expressions, FROM items, windows): released blocks are kept per
// thread up to a bound, reused for the next node of any of these types, and trees may be
// released on another thread than their maker's.
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "sql/ast/expr.h"
#include "sql/ast/query.h"

namespace morvel::sql::ast {
namespace expr_nodes_test {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainAllocator = true;
#else
constexpr bool kPlainAllocator = false;
#endif

// A left-deep chain a + a + ... of `n` boxed nodes under one root.
Box<Expr> chain(int n) {
  Box<Expr> e = make_box(Expr{ExprKind{ExprKind::ColumnRef{std::nullopt, "a"}}, {}});
  for (int i = 1; i < n; ++i) {
    ExprKind::BinaryOp op{std::move(e), BinaryOperator::Add,
                          make_box(Expr{ExprKind{ExprKind::Parameter{uint64_t(i)}}, {}})};
    e = make_box(Expr{ExprKind{std::move(op)}, {}});
  }
  return e;
}

TEST(ExprNodes, released_blocks_are_kept_up_to_a_bound_and_reused) {
  std::thread([] {
    EXPECT_EQ(kept_nodes(), 0u);
    Box<Expr> small = chain(3);  // 5 nodes
    small.reset();
    EXPECT_EQ(kept_nodes(), kPlainAllocator ? 0u : 5u);
    Box<Expr> one = make_box(Expr{});
    EXPECT_EQ(kept_nodes(), kPlainAllocator ? 0u : 4u);
    one.reset();
    // A FROM item and a window take blocks from the same store and give them back.
    Box<FromItem> table = make_box(FromItem{FromItem::Table{"t", std::nullopt, {}, {}}});
    Box<WindowSpec> window = make_box(WindowSpec{});
    EXPECT_EQ(kept_nodes(), kPlainAllocator ? 0u : 3u);
    table.reset();
    window.reset();
    EXPECT_EQ(kept_nodes(), kPlainAllocator ? 0u : 5u);
    Box<Expr> big = chain(600);  // 1199 nodes, far beyond the bound
    big.reset();
    EXPECT_EQ(kept_nodes(), kPlainAllocator ? 0u : 1024u);
  }).join();
}

// A right-deep chain 1 + (1 + ...) of literals: `n` literal nodes, n - 1 operators.
Box<Expr> right_chain(int n) {
  Box<Expr> e =
      make_box(Expr{ExprKind{ExprKind::Literal{{Literal::Kind::Number, "1", false}}}, {}});
  for (int i = 1; i < n; ++i) {
    Box<Expr> one = make_box(
        Expr{ExprKind{ExprKind::Literal{{Literal::Kind::String, std::string(40, 'x')}}}, {}});
    e = make_box(
        Expr{ExprKind{ExprKind::BinaryOp{std::move(one), BinaryOperator::Or, std::move(e)}}, {}});
  }
  return e;
}

// A left-deep join of `n` tables, each join ON a right-deep condition of 3 nodes: 2n - 1 FROM
// items and 3(n - 1) expressions.
Box<FromItem> join_chain(int n) {
  Box<FromItem> f = make_box(FromItem{FromItem::Table{"t0", "a", {"c"}, {}}});
  for (int i = 1; i < n; ++i) {
    FromItem::Join j;
    j.left = std::move(f);
    j.right = make_box(FromItem{FromItem::Table{std::string(30, 't'), std::nullopt, {}, {}}});
    j.condition = right_chain(2);
    j.using_columns = std::vector<std::string>{"id"};
    f = make_box(FromItem{std::move(j)});
  }
  return f;
}

// Every node of a tree returns its block, whichever way its kind is released.
TEST(ExprNodes, every_node_of_mixed_trees_returns_its_block) {
  std::thread([] {
    Box<Expr> right = right_chain(40);  // 79 nodes
    right.reset();
    EXPECT_EQ(kept_nodes(), kPlainAllocator ? 0u : 79u);
    Box<FromItem> joins = join_chain(10);  // 19 FROM items, 27 expressions
    EXPECT_EQ(kept_nodes(), kPlainAllocator ? 0u : 79u - 46u);
    joins.reset();
    EXPECT_EQ(kept_nodes(), kPlainAllocator ? 0u : 79u);
    // A kind released the general way holds fast-path children.
    ExprKind::Between between{right_chain(3), right_chain(2), chain(2), false};
    Box<Expr> mixed = make_box(Expr{ExprKind{std::move(between)}, {}});  // 12 nodes
    EXPECT_EQ(kept_nodes(), kPlainAllocator ? 0u : 79u - 12u);
    mixed.reset();
    EXPECT_EQ(kept_nodes(), kPlainAllocator ? 0u : 79u);
  }).join();
}

// Trees made on one thread and released on the next, all threads at once; every thread ends
// holding blocks it did not make.
TEST(ExprNodes, trees_released_on_other_threads) {
  constexpr int kThreads = 8;
  std::vector<std::vector<Box<Expr>>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < 50; ++i) made[t].push_back(chain(20 + i));
    });
  }
  for (auto& th : threads) th.join();
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      made[(t + 1) % kThreads].clear();
      Box<Expr> again = chain(100);
      EXPECT_NE(again, nullptr);
    });
  }
  for (auto& th : threads) th.join();
}

}  // namespace expr_nodes_test
}  // namespace morvel::sql::ast
