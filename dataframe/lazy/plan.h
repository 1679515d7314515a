// LazyPlan: the logical plan a LazyFrame holds, a tree of sixteen node kinds each owning its
// inputs. Plans are plain values: copying one copies every expression, name and path and shares
// the batches of in-memory scans. physical/ lowers a plan and runs it; lazy/optimizer rewrites it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/out_of_line_members.h"
#include "dataframe/frame.h"
#include "dataframe/lazy/box.h"
#include "dataframe/lazy/expr.h"

namespace morvel::dataframe {

// One byte; the values are fixed.
enum class FrameJoinType : uint8_t { Inner = 0, Left = 1, Right = 2, Full = 3, Semi = 4, Anti = 5 };

// The key columns of a join: one list looked up on both sides, or a left and a right list.
struct FrameJoinKeys {
  struct On {
    std::vector<std::string> columns;
  };
  struct LeftRight {
    std::vector<std::string> left;
    std::vector<std::string> right;
  };
  std::variant<On, LeftRight> keys;
};

// What fill_null fills with: a literal, or one of seven methods (one-byte codes 0-6).
struct FillNullStrategy {
  enum class Method : uint8_t { Forward = 0, Backward, Min, Max, Mean, Zero, One };
  std::variant<FrameLiteral, Method> how;
};

struct LazyPlan {
  struct DataFrameScan {
    DataFrame frame;
  };
  struct CsvScan {
    std::string path;
    std::optional<std::vector<std::string>> projection;
    std::optional<FrameExpr> predicate;
  };
  struct ParquetScan {
    std::string path;
    std::optional<std::vector<std::string>> projection;
    std::optional<FrameExpr> predicate;
  };
  struct Concat {
    std::vector<LazyPlan> inputs;
    std::optional<SchemaRef> schema;  // the validated common schema, when every input's was known
  };
  struct Projection {
    Box<LazyPlan> input;
    std::vector<FrameExpr> exprs;
    bool with_columns = false;
  };
  struct Filter {
    Box<LazyPlan> input;
    FrameExpr predicate;
  };
  struct Aggregate {
    Box<LazyPlan> input;
    std::vector<FrameExpr> keys;
    std::vector<FrameExpr> aggs;
  };
  struct Join {
    Box<LazyPlan> left;
    Box<LazyPlan> right;
    FrameJoinKeys keys;
    FrameJoinType join_type = FrameJoinType::Inner;
  };
  struct Sort {
    Box<LazyPlan> input;
    std::vector<std::string> columns;
    std::vector<bool> descending;
  };
  struct Slice {
    Box<LazyPlan> input;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool from_end = false;
  };
  struct Unique {
    Box<LazyPlan> input;
    std::optional<std::vector<std::string>> subset;
  };
  struct FillNull {
    Box<LazyPlan> input;
    FillNullStrategy strategy;
  };
  struct DropNulls {
    Box<LazyPlan> input;
    std::optional<std::vector<std::string>> subset;
  };
  struct NullCount {
    Box<LazyPlan> input;
  };
  struct Explode {
    Box<LazyPlan> input;
    std::string column;
  };
  struct Implode {
    Box<LazyPlan> input;
  };
  // The variant number (0-15) is the declared order.
  using Node =
      std::variant<DataFrameScan, CsvScan, ParquetScan, Concat, Projection, Filter, Aggregate, Join,
                   Sort, Slice, Unique, FillNull, DropNulls, NullCount, Explode, Implode>;

  Node node;

  // From any one node, implicitly (LazyPlan{Filter{...}} as for an aggregate).
  LazyPlan() = default;
  template <class V>
  requires(!std::is_same_v<std::remove_cvref_t<V>, LazyPlan> && std::is_constructible_v<Node, V&&>)
      LazyPlan(V&& v)
      : node(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  MORVEL_DECLARE_COPY_AND_MOVE(LazyPlan);

  template <class V>
  const V* as() const {
    return std::get_if<V>(&node);
  }
  template <class V>
  V* as() {
    return std::get_if<V>(&node);
  }

  // "dataframe_scan", "csv_scan", ... "implode": the operator kind text of diagnostics.
  std::string_view kind_text() const;

  // The schema known without running the plan (in-memory scans, concats that stored one, and the
  // nodes that keep their input's columns); none otherwise.
  std::optional<SchemaRef> known_schema() const;

  // Moves `input` into a new Filter node over it with `predicate`.
  static LazyPlan filter(LazyPlan input, FrameExpr predicate);
};

struct StreamLimits;
class DataFrameStream;

// A LazyFrame owns one root plan.
struct LazyFrame {
  LazyPlan plan;

  // A Concat over `inputs` in order. Fewer than two: InvalidOperation "concat requires at least
  // two inputs"; differing known schemas: SchemaMismatch naming the first differing input.
  static DfResult<LazyFrame> concat(std::vector<LazyPlan> inputs);

  // Optimises a copy, lowers and executes it and wraps the batches as a DataFrame. Defined with
  // the executor (physical/collect.cpp).
  static DfResult<DataFrame> collect(LazyFrame frame);

  // A bounded stream of the plan, or the refusal naming the operator that cannot stream.
  // Defined with the streaming pipeline (physical/streaming_plan.cpp).
  static DfResult<DataFrameStream> open_stream(LazyFrame frame, const StreamLimits& limits);
};

// Node builders.
LazyPlan scan_frame(DataFrame frame);
LazyPlan scan_csv(std::string path);
LazyPlan scan_parquet(std::string path);
LazyPlan select(LazyPlan input, std::vector<FrameExpr> exprs);
LazyPlan with_columns(LazyPlan input, std::vector<FrameExpr> exprs);
LazyPlan slice(LazyPlan input, uint64_t offset, uint64_t length, bool from_end);
LazyPlan drop_nulls(LazyPlan input, std::optional<std::vector<std::string>> subset);

}  // namespace morvel::dataframe
