// TypedExpr: an expression whose names are resolved and whose every node knows its type. The
// type checker builds them from syntax-tree expressions; plans keep them and the evaluator runs
// them. A typed expression owns its children and copies deeply; it never points back into the
// syntax tree or the catalog.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/out_of_line_members.h"
#include "sql/ast/expr.h"
#include "sql/ast/span.h"
#include "sql/typed/plan_box.h"
#include "sql/values/resolved_type.h"

namespace morvel::sql {

struct TypedExpr;

// Owner of one child node with value semantics (copies deeply). Null stands for an absent
// optional child. Defined out of line for the node types below, which need each other.
template <class T>
class DeepBox {
 public:
  DeepBox() = default;
  explicit DeepBox(T&& value);
  explicit DeepBox(const T& value);
  explicit DeepBox(std::in_place_t);  // a default-built T
  DeepBox(const DeepBox& other);
  DeepBox& operator=(const DeepBox& other);
  DeepBox(DeepBox&&) noexcept = default;
  DeepBox& operator=(DeepBox&&) noexcept = default;
  ~DeepBox();

  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  T* get() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

using TypedExprBox = DeepBox<TypedExpr>;

// One item of an ORDER BY list (a call's own ORDER BY, WITHIN GROUP, a window, a query).
struct SortExpr;

// The typed OVER clause of a window call; the frame is the syntax tree's, unchanged.
struct TypedWindowSpec {
  std::vector<TypedExpr> partition_by;
  std::vector<SortExpr> order_by;
  std::optional<ast::WindowFrame> frame;
};

// A call's OVER clause; boxed, since most calls have none and every node is as large as the
// largest kind.
using TypedWindowBox = DeepBox<TypedWindowSpec>;

struct TypedCaseWhen;

// The 17 typed node kinds; the alternative's index in `Value` is the kind's number.
struct TypedExprKind {
  struct Literal {
    ast::Literal literal;
  };
  struct ColumnRef {
    std::string table;   // the relation the reference resolved to
    std::string column;  // as written in the reference
    uint64_t column_index = 0;
  };
  struct BinaryOp {
    TypedExprBox left;
    ast::BinaryOperator op = ast::BinaryOperator::Add;
    TypedExprBox right;
  };
  struct UnaryOp {
    ast::UnaryOperator op = ast::UnaryOperator::Not;
    TypedExprBox operand;
  };
  struct Case {
    TypedExprBox operand;  // null for a searched CASE
    std::vector<TypedCaseWhen> branches;
    TypedExprBox else_expr;  // null: no ELSE
  };
  struct FunctionCall {
    std::string name;
    std::vector<TypedExpr> args;
    bool distinct = false;
    bool star = false;
    TypedExprBox filter;  // null: no FILTER
    std::vector<SortExpr> order_by;
    TypedWindowBox over;  // null: no OVER
  };
  struct Cast {
    TypedExprBox expr;
    ResolvedType target_type;
  };
  struct TryCast {
    TypedExprBox expr;
    ResolvedType target_type;
  };
  struct Between {
    TypedExprBox expr;
    TypedExprBox low;
    TypedExprBox high;
    bool negated = false;
  };
  struct Like {
    TypedExprBox expr;
    TypedExprBox pattern;
    TypedExprBox escape;  // null: no ESCAPE
    bool negated = false;
    ast::LikeKind kind = ast::LikeKind::Like;
  };
  struct InList {
    TypedExprBox expr;
    std::vector<TypedExpr> list;
    bool negated = false;
  };
  struct IsNull {
    TypedExprBox expr;
    bool negated = false;
  };
  struct VectorLiteral {
    std::vector<double> values;
  };
  struct ScalarSubquery {
    LogicalPlanBox subquery;
  };
  struct InSubquery {
    TypedExprBox expr;
    LogicalPlanBox subquery;
    bool negated = false;
  };
  struct Exists {
    LogicalPlanBox subquery;
    bool negated = false;
  };
  struct Quantified {
    TypedExprBox expr;
    ast::BinaryOperator op = ast::BinaryOperator::Eq;
    ast::Quantifier quantifier = ast::Quantifier::Any;
    LogicalPlanBox subquery;
  };

  using Value = std::variant<Literal, ColumnRef, BinaryOp, UnaryOp, Case, FunctionCall, Cast,
                             TryCast, Between, Like, InList, IsNull, VectorLiteral, ScalarSubquery,
                             InSubquery, Exists, Quantified>;
  Value value;

  // From any one kind, implicitly (TypedExprKind{Literal{...}} as for an aggregate).
  template <class V>
  requires(!std::is_same_v<std::remove_cvref_t<V>, TypedExprKind> &&
           std::is_constructible_v<Value, V&&>) TypedExprKind(V&& v)
      : value(std::forward<V>(v)) {}

  TypedExprKind();
  MORVEL_DECLARE_COPY_AND_MOVE(TypedExprKind);
};

struct TypedExpr {
  TypedExprKind kind;
  ResolvedType resolved_type;
  ast::Span span;

  template <class K>
  const K* as() const {
    return std::get_if<K>(&kind.value);
  }
  template <class K>
  K* as() {
    return std::get_if<K>(&kind.value);
  }
};

struct TypedCaseWhen {
  TypedExpr when;
  TypedExpr then;
};

struct SortExpr {
  TypedExpr expr;
  bool asc = true;
  bool nulls_first = false;
};

// A FunctionCall node of one of the internal functions that stand for constructs without a
// typed node of their own (row comparisons, truth predicates, merged columns): no DISTINCT, no
// star, no FILTER, no ORDER BY, no OVER.
TypedExpr make_internal_call(std::string name, std::vector<TypedExpr> args, ResolvedType type,
                             ast::Span span);

}  // namespace morvel::sql

// Instantiated once, in typed_expr.cpp (as for the node's own special members).
extern template class std::vector<morvel::sql::TypedExpr>;
extern template class std::vector<morvel::sql::SortExpr>;
