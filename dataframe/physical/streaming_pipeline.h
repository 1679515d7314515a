// Bounded plans and the pull pipeline compiled from them. The bounded planner accepts only
// plans whose every operator works batch by batch in input order (file scans, concatenation,
// projection, filter, forward slice) and turns them into nodes of a scan or concat input and
// the steps above it; everything else is refused, naming the operator and a reason, before any
// file is opened. The compiled StreamingOperator pulls one batch at a time through its steps,
// paying for every batch in the stream's budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "dataframe/physical/physical_plan.h"
#include "dataframe/physical/streaming.h"

namespace morvel::dataframe {

struct OperatorStep {
  struct Projection {
    std::vector<FrameExpr> exprs;
    bool with_columns = false;
  };
  struct Filter {
    FrameExpr predicate;
  };
  struct Slice {
    uint64_t offset = 0;  // rows still to skip
    uint64_t length = 0;  // rows still to deliver
  };
  std::variant<Projection, Filter, Slice> step;
};

struct BoundedPlan {
  struct Concat {
    std::vector<BoundedPlan> inputs;
    std::optional<SchemaRef> schema;  // the declared common schema
  };
  std::variant<FrameScanSource, Concat> input;
  std::vector<OperatorStep> steps;  // nearest to the input first
};

enum class FrameOperatorKind : uint8_t {
  DataFrameScan = 0,
  CsvScan = 1,
  ParquetScan = 2,
  ColumnarSegmentScan = 3,
  Concat = 4,
  Projection = 5,
  Filter = 6,
  Aggregate = 7,
  Join = 8,
  Sort = 9,
  Slice = 10,
  Unique = 11,
  FillNull = 12,
  DropNulls = 13,
  NullCount = 14,
  Explode = 15,
  Implode = 16,
};
std::string_view operator_kind_text(FrameOperatorKind kind);

struct StreamingRefusal {
  bool requires_materialization = false;  // else unsupported
  FrameOperatorKind op = FrameOperatorKind::DataFrameScan;
  std::string_view reason;
};

bool is_batch_evaluable(const FrameExpr& expr, bool wildcard_allowed);
// The first refusal walking from the root down, or none.
std::optional<StreamingRefusal> check_streaming_support(const FramePhysicalPlan& plan,
                                                        uint64_t byte_limit);
DfResult<BoundedPlan> plan_bounded_execution(const FramePhysicalPlan& plan,
                                             const StreamLimits& limits);

// The schema after `steps`, exactly as the projection and filter produce it.
DfResult<SchemaRef> step_output_schema(SchemaRef schema, const std::vector<OperatorStep>& steps);
// Opens and finishes every leaf to learn its schema; delivers nothing.
DfResult<SchemaRef> preflight_schema(const BoundedPlan& node, const PipelineContext& ctx);
// The pipeline of `node`; a scan's source is opened now, a concat's inputs one by one later.
DfResult<std::unique_ptr<BatchSource>> compile_batch_pipeline(BoundedPlan node,
                                                              const PipelineContext& ctx);

}  // namespace morvel::dataframe
