// Expr: every expression of the syntax tree (select items, WHERE and HAVING conditions, sort
// keys, function arguments, defaults, CHECK conditions, operands), with the small value types
// that expressions carry: literals, operator names, sort keys and window definitions.
// Decoded from the parser's reply by sql/ast/decode.h; every node owns its children.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sql/ast/box.h"
#include "sql/ast/data_type.h"
#include "sql/ast/span.h"

namespace morvel::sql::ast {

// A constant as written. Number and Interval keep the parser's text unconverted.
struct Literal {
  enum class Kind : uint8_t { Number, String, Boolean, Null, Interval };
  Kind kind = Kind::Null;
  std::string text;      // Number, String, Interval
  bool boolean = false;  // Boolean
};

enum class BinaryOperator : uint8_t {
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Eq,
  Neq,
  Lt,
  Gt,
  LtEq,
  GtEq,
  And,
  Or,
  StringConcat,
  BitAnd,
  BitOr,
  BitXor,
  ShiftLeft,
  ShiftRight
};
enum class UnaryOperator : uint8_t { Not, Minus, BitNot };
enum class LikeKind : uint8_t { Like, ILike, Glob, SimilarTo };
enum class TruthValue : uint8_t { True, False, Unknown };
enum class Quantifier : uint8_t { Any, All };

struct Expr;

// One sort key: ORDER BY of queries, windows and function calls, and WITHIN GROUP.
struct OrderByExpr;

enum class WindowFrameUnits : uint8_t { Rows, Range };

// A frame bound; `offset` is meaningful for Preceding and Following only.
struct WindowFrameBound {
  enum class Kind : uint8_t {
    UnboundedPreceding,
    Preceding,
    CurrentRow,
    Following,
    UnboundedFollowing
  };
  Kind kind = Kind::CurrentRow;
  uint64_t offset = 0;
};

struct WindowFrame {
  WindowFrameUnits units = WindowFrameUnits::Rows;
  WindowFrameBound start_bound;
  WindowFrameBound end_bound;
};

// The OVER clause of a function call, or the definition of a named window.
struct WindowSpec {
  std::optional<std::string> base;
  std::vector<Expr> partition_by;
  std::vector<OrderByExpr> order_by;
  std::optional<WindowFrame> frame;

  static void* operator new(std::size_t size) { return allocate_node(size); }
  static void operator delete(void* p) noexcept { release_node(p); }
};

struct CaseWhen;

// The records of the 21 expression forms, named ExprKind::Literal ... ExprKind::Parameter.
// Children are boxed; an optional child is a null Box when absent.
namespace expr_kind {

struct Literal {
  ast::Literal literal;
};
struct ColumnRef {
  std::optional<std::string> table;
  std::string column;
};
struct BinaryOp {
  Box<Expr> left;
  BinaryOperator op = BinaryOperator::Add;
  Box<Expr> right;
};
struct UnaryOp {
  UnaryOperator op = UnaryOperator::Not;
  Box<Expr> operand;
};
struct Case {
  Box<Expr> operand;  // null: no operand between CASE and WHEN
  std::vector<CaseWhen> branches;
  Box<Expr> else_expr;  // null: no ELSE
};
struct FunctionCall {
  std::string name;
  std::vector<Expr> args;
  bool distinct = false;
  bool star = false;
  std::vector<OrderByExpr> order_by;
  std::vector<OrderByExpr> within_group;
  Box<Expr> filter;  // null: no FILTER
  // null: no OVER; boxed, since most calls have none and every node is as large as its
  // largest kind.
  Box<WindowSpec> over;
};
// CAST and TRY_CAST carry the same record.
struct Cast {
  Box<Expr> expr;
  DataType target_type;
};
struct TryCast {
  Box<Expr> expr;
  DataType target_type;
};
struct Between {
  Box<Expr> expr;
  Box<Expr> low;
  Box<Expr> high;
  bool negated = false;
};
struct Like {
  Box<Expr> expr;
  Box<Expr> pattern;
  Box<Expr> escape;  // null: no ESCAPE
  bool negated = false;
  LikeKind kind = LikeKind::Like;
};
struct InList {
  Box<Expr> expr;
  std::vector<Expr> list;
  bool negated = false;
};
struct IsNull {
  Box<Expr> expr;
  bool negated = false;
};
struct Row {
  std::vector<Expr> items;
};
struct TruthPredicate {
  Box<Expr> expr;
  TruthValue value = TruthValue::True;
  bool negated = false;
};
struct IsDistinctFrom {
  Box<Expr> left;
  Box<Expr> right;
  bool negated = false;
};
struct VectorLiteral {
  std::vector<double> values;
};
// Subqueries hold a whole statement; any statement kind is accepted here.
struct ScalarSubquery {
  Box<Statement> subquery;
};
struct InSubquery {
  Box<Expr> expr;
  Box<Statement> subquery;
  bool negated = false;
};
struct Exists {
  Box<Statement> subquery;
  bool negated = false;
};
struct Quantified {
  Box<Expr> expr;
  BinaryOperator op = BinaryOperator::Eq;
  Quantifier quantifier = Quantifier::Any;
  Box<Statement> subquery;
};
struct Parameter {
  uint64_t index = 0;  // as written: $3 is 3
};

}  // namespace expr_kind

// The 21 expression forms; the alternative's index in `Value` is its wire position.
struct ExprKind {
  using Literal = expr_kind::Literal;
  using ColumnRef = expr_kind::ColumnRef;
  using BinaryOp = expr_kind::BinaryOp;
  using UnaryOp = expr_kind::UnaryOp;
  using Case = expr_kind::Case;
  using FunctionCall = expr_kind::FunctionCall;
  using Cast = expr_kind::Cast;
  using TryCast = expr_kind::TryCast;
  using Between = expr_kind::Between;
  using Like = expr_kind::Like;
  using InList = expr_kind::InList;
  using IsNull = expr_kind::IsNull;
  using Row = expr_kind::Row;
  using TruthPredicate = expr_kind::TruthPredicate;
  using IsDistinctFrom = expr_kind::IsDistinctFrom;
  using VectorLiteral = expr_kind::VectorLiteral;
  using ScalarSubquery = expr_kind::ScalarSubquery;
  using InSubquery = expr_kind::InSubquery;
  using Exists = expr_kind::Exists;
  using Quantified = expr_kind::Quantified;
  using Parameter = expr_kind::Parameter;
  using Value =
      std::variant<Literal, ColumnRef, BinaryOp, UnaryOp, Case, FunctionCall, Cast, TryCast,
                   Between, Like, InList, IsNull, Row, TruthPredicate, IsDistinctFrom,
                   VectorLiteral, ScalarSubquery, InSubquery, Exists, Quantified, Parameter>;
  Value value;
};

struct Expr {
  ExprKind kind;
  Span span;

  static void* operator new(std::size_t size) { return allocate_node(size); }
  static void operator delete(void* p) noexcept { release_node(p); }
};

struct CaseWhen {
  Expr when;
  Expr then;
};

struct OrderByExpr {
  Expr expr;
  std::optional<bool> asc;          // true ASC, false DESC, none when not written
  std::optional<bool> nulls_first;  // true NULLS FIRST, false NULLS LAST
  Span span;
};

}  // namespace morvel::sql::ast
