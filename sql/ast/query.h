// Queries of the syntax tree: SELECT and VALUES bodies, the QueryBody that stands wherever a
// query is a child (set-operation operands, derived tables, CTEs, INSERT and COPY sources),
// FROM items and joins, select items, GROUP BY items, WITH clauses and named windows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sql/ast/box.h"
#include "sql/ast/expr.h"
#include "sql/ast/span.h"

namespace morvel::sql::ast {

enum class SetOperator : uint8_t { Union, Intersect, Except };
enum class JoinType : uint8_t { Inner, Left, Right, Full, Cross };

// The variants of SelectItem, used by their names SelectItem::...; they live outside it so that
// their member defaults are usable inside it.
namespace select_item {

struct Wildcard {
  Span span;
};
struct QualifiedWildcard {
  std::string table;
  Span span;
};
struct Expr {
  ast::Expr expr;
  std::optional<std::string> alias;
  Span span;
};

}  // namespace select_item

struct SelectItem {
  using Wildcard = select_item::Wildcard;
  using QualifiedWildcard = select_item::QualifiedWildcard;
  using Expr = select_item::Expr;
  using Value = std::variant<Wildcard, QualifiedWildcard, Expr>;
  Value value;
};

// The variants of GroupByItem, used by their names GroupByItem::...; they live outside it so that
// their member defaults are usable inside it.
namespace group_by_item {

struct Expr {
  ast::Expr expr;
};
struct Rollup {
  std::vector<ast::Expr> exprs;
};
struct Cube {
  std::vector<ast::Expr> exprs;
};
struct GroupingSets {
  std::vector<std::vector<ast::Expr>> sets;
};

}  // namespace group_by_item

class GroupByExpressions;

struct GroupByItem {
  using Expr = group_by_item::Expr;
  using Rollup = group_by_item::Rollup;
  using Cube = group_by_item::Cube;
  using GroupingSets = group_by_item::GroupingSets;
  using Value = std::variant<Expr, Rollup, Cube, GroupingSets>;
  Value value;

  // The item's expressions in source order, borrowed from it (the sets of GROUPING SETS one
  // after another, an empty set adding nothing); the range must not outlive the item.
  GroupByExpressions expressions() const;
};

// The lazy range of GroupByItem::expressions: one expression per step, no copies.
class GroupByExpressions {
 public:
  struct Sentinel {};
  class Iterator {
   public:
    const ast::Expr& operator*() const { return current_[index_]; }
    const ast::Expr* operator->() const { return &current_[index_]; }
    Iterator& operator++() {
      ++index_;
      settle();
      return *this;
    }
    bool operator==(Sentinel) const { return index_ == current_.size(); }

   private:
    friend class GroupByExpressions;
    void settle() {
      while (index_ == current_.size() && !rest_.empty()) {
        current_ = rest_.front();
        rest_ = rest_.subspan(1);
        index_ = 0;
      }
    }
    std::span<const ast::Expr> current_;
    std::span<const std::vector<ast::Expr>> rest_;
    size_t index_ = 0;
  };

  explicit GroupByExpressions(const GroupByItem& item) {
    if (const auto* e = std::get_if<GroupByItem::Expr>(&item.value)) {
      first_.current_ = std::span<const ast::Expr>(&e->expr, 1);
    } else if (const auto* r = std::get_if<GroupByItem::Rollup>(&item.value)) {
      first_.current_ = r->exprs;
    } else if (const auto* c = std::get_if<GroupByItem::Cube>(&item.value)) {
      first_.current_ = c->exprs;
    } else {
      first_.rest_ = std::get<GroupByItem::GroupingSets>(item.value).sets;
    }
    first_.settle();
  }
  Iterator begin() const { return first_; }
  Sentinel end() const { return {}; }

 private:
  Iterator first_;
};

inline GroupByExpressions GroupByItem::expressions() const { return GroupByExpressions(*this); }

struct NamedWindow {
  std::string name;
  WindowSpec spec;
  Span span;
};

// One UNION / INTERSECT / EXCEPT step of a query body's chain.
struct SetOperation {
  SetOperator op = SetOperator::Union;  // wire name "operator"
  bool all = false;
  Box<QueryBody> right;  // never null once decoded
  Span span;
};

struct CommonTableExpr {
  std::string name;
  std::vector<std::string> columns;
  Box<QueryBody> query;  // never null once decoded
  Span span;
};

struct WithClause {
  bool recursive = false;
  std::vector<CommonTableExpr> ctes;
  Span span;
};

// The variants of FromItem, used by their names FromItem::...; they live outside it so that
// their member defaults are usable inside it.
namespace from_item {

struct Table {
  std::string name;
  std::optional<std::string> alias;
  std::vector<std::string> columns;
  Span span;
};
struct Join {
  Box<FromItem> left;   // never null once decoded
  Box<FromItem> right;  // never null once decoded
  JoinType join_type = JoinType::Inner;
  Box<Expr> condition;                                    // ON; null: none
  std::optional<std::vector<std::string>> using_columns;  // wire name "using"
  bool natural = false;
  Span span;
};
struct Derived {
  Box<QueryBody> subquery;  // never null once decoded
  std::optional<std::string> alias;
  std::vector<std::string> columns;
  bool lateral = false;
  Span span;
};
struct Function {
  std::string name;
  std::vector<Expr> args;
  std::optional<std::string> alias;
  std::vector<std::string> columns;
  bool lateral = false;
  bool with_ordinality = false;
  Span span;
};

}  // namespace from_item

struct FromItem {
  using Table = from_item::Table;
  using Join = from_item::Join;
  using Derived = from_item::Derived;
  using Function = from_item::Function;
  using Value = std::variant<Table, Join, Derived, Function>;
  Value value;

  static void* operator new(std::size_t size) { return allocate_node(size); }
  static void operator delete(void* p) noexcept { release_node(p); }
};

// The rarely present clauses are boxed (null: absent): a query body is as large as its largest
// variant and stands inline in statements, set operations and subqueries.
struct Select {
  Box<WithClause> with;
  bool distinct = false;
  std::vector<Expr> distinct_on;
  std::vector<SelectItem> projection;
  std::vector<FromItem> from;
  Box<Expr> selection;                               // WHERE
  std::optional<std::vector<GroupByItem>> group_by;  // none differs from an empty list
  Box<Expr> having;
  std::vector<NamedWindow> windows;
  Box<Expr> qualify;
  std::vector<SetOperation> set_operations;
  std::vector<OrderByExpr> order_by;
  Box<Expr> limit;
  Box<Expr> offset;
  bool limit_with_ties = false;
  Span span;
};

struct Values {
  Box<WithClause> with;
  std::vector<std::vector<Expr>> rows;
  std::vector<SetOperation> set_operations;
  std::vector<OrderByExpr> order_by;
  Box<Expr> limit;
  Box<Expr> offset;
  bool limit_with_ties = false;
  Span span;
};

struct QueryBody {
  using Value = std::variant<Select, Values>;
  Value value;
};

}  // namespace morvel::sql::ast
