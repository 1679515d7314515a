// FrameExpr: the expression tree of the DataFrame engine. The Python builders make it, plan
// nodes hold it, the optimiser rewrites it and physical/eval turns it into one array per batch.
// Here: the model, its diagnostic text (which names unnamed output columns), its cache keys
// (which let one batch's evaluation share repeated subexpressions) and the tree walkers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "common/out_of_line_members.h"
#include "dataframe/lazy/box.h"

namespace arrow {
class DataType;
class Scalar;
class Schema;
}  // namespace arrow

namespace morvel::dataframe {

// A constant. Also the fill value of null filling.
struct FrameLiteral {
  enum class Kind : uint8_t { Null, Boolean, Int64, Float64, Utf8 };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t int64 = 0;
  double float64 = 0;
  std::string utf8;

  static FrameLiteral null() { return {}; }
  static FrameLiteral of_bool(bool v) { return {Kind::Boolean, v, 0, 0, {}}; }
  static FrameLiteral of_i64(int64_t v) { return {Kind::Int64, false, v, 0, {}}; }
  static FrameLiteral of_f64(double v) { return {Kind::Float64, false, 0, v, {}}; }
  static FrameLiteral of_utf8(std::string v) { return {Kind::Utf8, false, 0, 0, std::move(v)}; }
};

// A literal's Arrow type (the null literal: the Null type) and its value as a scalar of that
// type. Evaluation, aggregation and the streaming bounds all type literals through these.
std::shared_ptr<arrow::DataType> literal_arrow_type(const FrameLiteral& literal);
std::shared_ptr<arrow::Scalar> literal_arrow_scalar(const FrameLiteral& literal);

// Stored as one byte; the codes are fixed.
enum class FrameBinaryOperator : uint8_t {
  Add = 0,
  Sub = 1,
  Mul = 2,
  Div = 3,
  Eq = 4,
  Neq = 5,
  Gt = 6,
  Lt = 7,
  Ge = 8,
  Le = 9,
  And = 10,
  Or = 11,
};

enum class FrameUnaryOperator : uint8_t { Not = 0 };

enum class FrameAggFunc : uint8_t { Sum = 0, Mean = 1, Count = 2, Min = 3, Max = 4 };

// How concat_str treats a null input value.
struct NullBehavior {
  enum class Kind : uint8_t { Propagate, Ignore, Replace };
  Kind kind = Kind::Propagate;
  std::string replacement;  // Replace only

  static NullBehavior propagate() { return {}; }
  static NullBehavior ignore() { return {Kind::Ignore, {}}; }
  static NullBehavior replace(std::string text) { return {Kind::Replace, std::move(text)}; }
};

struct FrameStringFunction {
  struct ToLowercase {};
  struct ToUppercase {};
  struct Contains {
    std::string pattern;
  };
  struct Replace {
    std::string pattern;
    std::string replacement;
  };
  struct StripChars {
    std::optional<std::string> chars;
  };
  struct Split {
    std::string separator;
  };
  struct LenChars {};
  struct Extract {
    std::string pattern;
    uint64_t capture_group = 0;
  };
  std::variant<ToLowercase, ToUppercase, Contains, Replace, StripChars, Split, LenChars, Extract>
      fn;
};

struct FrameDatetimeFunction {
  struct Year {};
  struct Month {};
  struct Day {};
  struct Weekday {};
  struct ToString {};
  struct ConvertTimeZone {
    std::string from_offset;
    std::string to_offset;
  };
  std::variant<Year, Month, Day, Weekday, ToString, ConvertTimeZone> fn;
};

struct FrameListFunction {
  struct Len {};
  struct Contains {
    std::string value;
  };
  struct Join {
    std::string separator;
    std::optional<std::string> null_value;
  };
  std::variant<Len, Contains, Join> fn;
};

// One of three families: String, Datetime, List.
using FrameFunction = std::variant<FrameStringFunction, FrameDatetimeFunction, FrameListFunction>;

struct FrameExpr;
// Cache keys of the nodes of live expression trees, by node (FrameExpr::cache_key).
using CacheKeyMemo = std::unordered_map<const FrameExpr*, std::optional<std::string>>;

struct FrameExpr {
  struct Column {
    std::string name;
  };
  struct Literal {
    FrameLiteral value;
  };
  struct BinaryOp {
    Box<FrameExpr> left;
    FrameBinaryOperator op;
    Box<FrameExpr> right;
  };
  struct UnaryOp {
    FrameUnaryOperator op;
    Box<FrameExpr> expr;
  };
  struct Agg {
    FrameAggFunc func;
    Box<FrameExpr> expr;
  };
  struct Function {
    Box<FrameExpr> input;
    FrameFunction function;
  };
  struct ConcatStr {
    std::vector<FrameExpr> inputs;
    std::string separator;
    NullBehavior null_behavior;
  };
  struct Alias {
    Box<FrameExpr> expr;
    std::string name;
  };
  struct Wildcard {};
  // The variant number (0-8) is the declared order.
  using Node =
      std::variant<Column, Literal, BinaryOp, UnaryOp, Agg, Function, ConcatStr, Alias, Wildcard>;

  Node node;

  // From any one node, implicitly (FrameExpr{Column{...}} as for an aggregate).
  FrameExpr() = default;
  template <class V>
  requires(!std::is_same_v<std::remove_cvref_t<V>, FrameExpr> && std::is_constructible_v<Node, V&&>)
      FrameExpr(V&& v)
      : node(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  MORVEL_DECLARE_COPY_AND_MOVE(FrameExpr);

  template <class V>
  const V* as() const {
    return std::get_if<V>(&node);
  }
  template <class V>
  V* as() {
    return std::get_if<V>(&node);
  }

  // The diagnostic text: `BinaryOp { left: Column("a"), op: Add, right: Literal(Int64(1)) }`.
  std::string to_string() const;

  // The canonical key of this expression within a batch of `schema`, or nothing when it has
  // none there (an aggregation, a wildcard, a column the schema lacks, or anything above one).
  std::optional<std::string> cache_key(const arrow::Schema& schema) const;
  // The same, kept in `memo` with the keys of the subtrees it was built from: a walk over a tree
  // that asks for the key of every node computes each once (a key holds its children's keys, so
  // a deep tree's keys computed node by node cost the cube of its depth). `memo` holds keys of
  // nodes by address, so it must not outlive the tree.
  const std::optional<std::string>& cache_key(const arrow::Schema& schema,
                                              CacheKeyMemo& memo) const;

  // Adds the name of every Column node of the tree to `out` (aggregations included).
  void collect_columns(std::unordered_set<std::string>& out) const;

  // Adds one to the count of every keyed node of the tree (aliases looked through, aggregations
  // not entered).
  void count_cache_keys(const arrow::Schema& schema,
                        std::unordered_map<std::string, uint64_t>& counts) const;
  void count_cache_keys(const arrow::Schema& schema,
                        std::unordered_map<std::string, uint64_t>& counts,
                        CacheKeyMemo& memo) const;

  // Adds the keys of the outermost nodes whose count is two or more; does not descend below one.
  void collect_shared_keys(const arrow::Schema& schema,
                           const std::unordered_map<std::string, uint64_t>& counts,
                           std::unordered_set<std::string>& out) const;
  void collect_shared_keys(const arrow::Schema& schema,
                           const std::unordered_map<std::string, uint64_t>& counts,
                           std::unordered_set<std::string>& out, CacheKeyMemo& memo) const;

  // Builders. `and_` because `and` is a C++ keyword.
  static FrameExpr eq(FrameExpr left, FrameExpr right);
  static FrameExpr and_(FrameExpr left, FrameExpr right);
};

FrameExpr col(std::string name);
FrameExpr lit(FrameLiteral value);
FrameExpr binary(FrameExpr left, FrameBinaryOperator op, FrameExpr right);
FrameExpr alias(FrameExpr expr, std::string name);
FrameExpr not_(FrameExpr expr);
FrameExpr concat_str(std::vector<FrameExpr> inputs, std::string separator,
                     NullBehavior null_behavior);

// Diagnostic texts of the parts, as they appear inside an expression's text.
std::string_view to_string(FrameBinaryOperator op);
std::string_view to_string(FrameUnaryOperator op);
std::string_view to_string(FrameAggFunc func);
std::string to_string(const FrameLiteral& literal);
std::string to_string(const FrameFunction& function);
std::string to_string(const NullBehavior& behavior);

}  // namespace morvel::dataframe
