// Plain records of the logical plan that hold typed expressions: planned aggregate and window
// calls with their function kinds, the table-function kind, typed assignments, projections and
// the DML records (ON CONFLICT, MERGE clauses, joined sources), with their diagnostic texts
// (common/debug_writer.h). The query planner builds them; the executor reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/debug_writer.h"
#include "common/out_of_line_members.h"
#include "sql/ast/query.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

// The aggregate a call computes. Only the kinds with a parameter read one of the parameter
// members: `separator` (GroupConcat, StringAgg), `fraction` (PercentileDisc, PercentileCont,
// QuantileCont), `sample` (Variance, Stddev, Covariance).
struct AggregateFunction {
  // clang-format off
  enum class Kind : uint8_t {
    Count, Sum, Total, Avg, Min, Max, GroupConcat, StringAgg, ArrayAgg, JsonGroupArray,
    JsonGroupObject, JsonbAgg, JsonbObjectAgg, PercentileDisc, PercentileCont, QuantileCont,
    Variance, Stddev, Covariance, Corr, Median, Mode, RegrCount, RegrAvgX, RegrAvgY, RegrSxx,
    RegrSyy, RegrSxy, RegrSlope, RegrIntercept, RegrR2, AnyValue, First, Last, ArgMin, ArgMax,
    BitAnd, BitOr, BitXor, BoolAnd, BoolOr,
  };
  // clang-format on
  static constexpr size_t kKindCount = 41;

  Kind kind = Kind::Count;
  std::optional<std::string> separator;
  double fraction = 0;
  bool sample = false;
};

struct AggregateExpr {
  AggregateFunction function;
  TypedExprBox arg;  // null: COUNT(*)
  std::vector<TypedExpr> extra_args;
  bool distinct = false;
  ResolvedType result_type;
  TypedExprBox filter;  // null: no FILTER
  std::vector<SortExpr> order_by;

  AggregateExpr();
  MORVEL_DECLARE_COPY_AND_MOVE(AggregateExpr);
};

// LAG and LEAD.
struct OffsetWindowFunction {
  TypedExpr value;
  TypedExprBox offset;         // null: not given
  TypedExprBox default_value;  // null: not given (printed as `default`)
};

struct ValueWindowFunction {
  struct FirstValue {
    TypedExpr value;
  };
  struct LastValue {
    TypedExpr value;
  };
  struct NthValue {
    TypedExpr value;
    TypedExpr nth;
  };
  using Value = std::variant<FirstValue, LastValue, NthValue>;
  Value value;
};

struct WindowFunction {
  struct RowNumber {};
  struct Rank {};
  struct DenseRank {};
  struct PercentRank {};
  struct CumeDist {};
  struct Ntile {
    TypedExpr buckets;
  };
  struct Aggregate {
    AggregateExpr aggregate;
  };
  struct Value {
    ValueWindowFunction function;
  };
  struct Lag {
    OffsetWindowFunction function;
  };
  struct Lead {
    OffsetWindowFunction function;
  };
  using Kind = std::variant<RowNumber, Rank, DenseRank, PercentRank, CumeDist, Ntile, Aggregate,
                            Value, Lag, Lead>;
  Kind value;
};

struct WindowExpr {
  WindowFunction function;
  std::vector<TypedExpr> partition_by;
  std::vector<SortExpr> order_by;
  std::optional<ast::WindowFrame> frame;
  ResolvedType result_type;
};

enum class TableFunctionKind : uint8_t {
  Unnest,
  UnnestWithOrdinality,
  GenerateSeries,
  JsonEach,
  JsonTree,
  FtsSearch
};

struct TypedAssignment {
  std::string column;
  uint64_t column_index = 0;
  TypedExpr value;
};

// What a query node yields: the input's columns by name, or typed expressions.
struct ProjectedColumn {
  TypedExpr expr;
  std::optional<std::string> alias;  // AS name
};

struct Projection {
  struct All {
    std::vector<std::string> columns;
  };
  struct Columns {
    std::vector<ProjectedColumn> columns;
  };
  using Value = std::variant<All, Columns>;
  Value value;

  static Projection all(std::vector<std::string> columns) { return {All{std::move(columns)}}; }
  static Projection of(std::vector<ProjectedColumn> columns) {
    return {Columns{std::move(columns)}};
  }
  const All* as_all() const { return std::get_if<All>(&value); }
  const Columns* as_columns() const { return std::get_if<Columns>(&value); }
};

// The bounds of a recursive CTE's evaluation; the planner sets them to these values.
struct RecursiveCteLimits {
  uint64_t max_iterations = 1000;
  uint64_t max_rows = 100000;
};

// The other table of UPDATE ... FROM or DELETE ... USING.
struct JoinedDmlSource {
  std::string table;
  TypedExprBox condition;  // null: none
};

struct OnConflictActionPlan {
  struct DoNothing {};
  struct DoUpdate {
    std::vector<TypedAssignment> assignments;
    TypedExprBox selection;  // null: no WHERE
  };
  using Value = std::variant<DoNothing, DoUpdate>;
  Value value;
};

struct OnConflictPlan {
  std::vector<std::string> columns;       // the conflict target
  std::optional<std::string> constraint;  // ON CONSTRAINT name
  OnConflictActionPlan action;
};

// A WHEN clause's action; MERGE ... DELETE has no plan form (the planner refuses it).
struct MergeActionPlan {
  struct Update {
    std::vector<TypedAssignment> assignments;
  };
  struct Insert {
    std::vector<std::string> columns;
    std::vector<TypedExpr> values;
  };
  struct DoNothing {};
  using Value = std::variant<Update, Insert, DoNothing>;
  Value value;
};

struct MergeClausePlan {
  bool matched = false;    // WHEN MATCHED, else WHEN NOT MATCHED
  TypedExprBox condition;  // null: no AND condition
  MergeActionPlan action;
};

void write_debug(DebugWriter& w, const AggregateFunction& v);
void write_debug(DebugWriter& w, const AggregateExpr& v);
void write_debug(DebugWriter& w, const OffsetWindowFunction& v);
void write_debug(DebugWriter& w, const ValueWindowFunction& v);
void write_debug(DebugWriter& w, const WindowFunction& v);
void write_debug(DebugWriter& w, const WindowExpr& v);
void write_debug(DebugWriter& w, TableFunctionKind v);
void write_debug(DebugWriter& w, const TypedAssignment& v);
void write_debug(DebugWriter& w, const ProjectedColumn& v);
void write_debug(DebugWriter& w, const Projection& v);
void write_debug(DebugWriter& w, const RecursiveCteLimits& v);
void write_debug(DebugWriter& w, const JoinedDmlSource& v);
void write_debug(DebugWriter& w, const OnConflictActionPlan& v);
void write_debug(DebugWriter& w, const OnConflictPlan& v);
void write_debug(DebugWriter& w, const MergeActionPlan& v);
void write_debug(DebugWriter& w, const MergeClausePlan& v);

}  // namespace morvel::sql
