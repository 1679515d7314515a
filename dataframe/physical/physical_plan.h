// FramePhysicalPlan: the executable tree lowered from a LazyPlan, one node per logical node, and
// the eager executor that runs it depth first. Batches pass between nodes as plain lists; the
// batch-at-a-time operators keep one output batch per input batch.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dataframe/lazy/plan.h"

namespace morvel::dataframe {

struct FrameScanSource {
  struct InMemory {
    DataFrame frame;
  };
  struct Csv {
    std::string path;
    std::optional<std::vector<std::string>> projection;
    std::optional<FrameExpr> predicate;
  };
  struct Parquet {
    std::string path;
    std::optional<std::vector<std::string>> projection;
    std::optional<FrameExpr> predicate;
  };
  std::variant<InMemory, Csv, Parquet> source;
};

struct FramePhysicalPlan {
  struct Scan {
    FrameScanSource source;
  };
  struct Concat {
    std::vector<FramePhysicalPlan> inputs;
    std::optional<SchemaRef> schema;
  };
  struct Projection {
    Box<FramePhysicalPlan> input;
    std::vector<FrameExpr> exprs;
    bool with_columns = false;
  };
  struct Filter {
    Box<FramePhysicalPlan> input;
    FrameExpr predicate;
  };
  struct Aggregate {
    Box<FramePhysicalPlan> input;
    std::vector<FrameExpr> keys;
    std::vector<FrameExpr> aggs;
  };
  struct Join {
    Box<FramePhysicalPlan> left;
    Box<FramePhysicalPlan> right;
    FrameJoinKeys keys;
    FrameJoinType join_type = FrameJoinType::Inner;
  };
  struct Sort {
    Box<FramePhysicalPlan> input;
    std::vector<std::string> columns;
    std::vector<bool> descending;
  };
  struct Slice {
    Box<FramePhysicalPlan> input;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool from_end = false;
  };
  struct Unique {
    Box<FramePhysicalPlan> input;
    std::optional<std::vector<std::string>> subset;
  };
  struct FillNull {
    Box<FramePhysicalPlan> input;
    FillNullStrategy strategy;
  };
  struct DropNulls {
    Box<FramePhysicalPlan> input;
    std::optional<std::vector<std::string>> subset;
  };
  struct NullCount {
    Box<FramePhysicalPlan> input;
  };
  struct Explode {
    Box<FramePhysicalPlan> input;
    std::string column;
  };
  struct Implode {
    Box<FramePhysicalPlan> input;
  };
  using Node = std::variant<Scan, Concat, Projection, Filter, Aggregate, Join, Sort, Slice, Unique,
                            FillNull, DropNulls, NullCount, Explode, Implode>;

  Node node;

  template <class V>
  const V* as() const {
    return std::get_if<V>(&node);
  }
};

// The physical tree of `plan` (borrowed): fields copied, in-memory batches and schemas shared.
// Opens no file; fails only with an input's failure.
DfResult<FramePhysicalPlan> create_physical_plan(const LazyPlan& plan);

// Runs `plan` depth first and returns the root's batches; the first failure stops everything
// and is returned unchanged.
DfResult<Batches> execute_physical_plan(const FramePhysicalPlan& plan);

}  // namespace morvel::dataframe
