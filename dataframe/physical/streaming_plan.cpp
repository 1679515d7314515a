// The bounded planner and LazyFrame::open_stream: optimise, lower, judge every operator from
// the root down, turn the accepted plan into scan/concat inputs with their steps, and compile it
// under a new budget.
#include <variant>

#include "common/overload.h"
#include "dataframe/arrow_bridge.h"
#include "dataframe/lazy/optimizer.h"
#include "dataframe/physical/streaming_pipeline.h"

namespace morvel::dataframe {
namespace {

using K = FrameOperatorKind;
using P = FramePhysicalPlan;

// The refusal keeps only a view of `reason`, so callers must pass text that outlives it, such as
// the literals used here.
StreamingRefusal unsupported(K op, std::string_view reason) { return {false, op, reason}; }
StreamingRefusal materialize(K op) { return {true, op, "no_bounded_algorithm"}; }

// An operator is judged before its input, so a sort above an aggregate is reported as the sort.
// Inputs of a concat are judged in order and the first refusal wins. There is no catch-all case,
// so a new node type does not compile until it is handled here.
std::optional<StreamingRefusal> check_node(const P& node) {
  return std::visit(
      Overload{
          [](const P::Scan& s) -> std::optional<StreamingRefusal> {
            const FrameScanSource& src = s.source;
            if (std::holds_alternative<FrameScanSource::InMemory>(src.source))
              return unsupported(K::DataFrameScan, "legacy_materialized_source");
            const std::optional<FrameExpr>* predicate = nullptr;
            if (auto* c = std::get_if<FrameScanSource::Csv>(&src.source)) predicate = &c->predicate;
            if (auto* q = std::get_if<FrameScanSource::Parquet>(&src.source))
              predicate = &q->predicate;
            // A predicate pushed into the scan is judged, and reported, as a filter, because
            // lowering turns it back into a filter step.
            if (*predicate && !is_batch_evaluable(**predicate, false))
              return unsupported(K::Filter, "operator_not_installed");
            return std::nullopt;
          },
          [](const P::Concat& c) -> std::optional<StreamingRefusal> {
            for (const P& in : c.inputs)
              if (auto r = check_node(in)) return r;
            return std::nullopt;
          },
          [](const P::Projection& p) -> std::optional<StreamingRefusal> {
            // A wildcard may stand as a whole projection expression but not inside another one.
            for (const FrameExpr& e : p.exprs)
              if (!is_batch_evaluable(e, true))
                return unsupported(K::Projection, "operator_not_installed");
            return check_node(*p.input);
          },
          [](const P::Filter& f) -> std::optional<StreamingRefusal> {
            if (!is_batch_evaluable(f.predicate, false))
              return unsupported(K::Filter, "operator_not_installed");
            return check_node(*f.input);
          },
          [](const P::Slice& s) -> std::optional<StreamingRefusal> {
            // Counting from the end requires knowing where the input ends, which a forward pass
            // learns only after the rows have gone by.
            if (s.from_end) return materialize(K::Slice);
            return check_node(*s.input);
          },
          [](const P::Aggregate&) -> std::optional<StreamingRefusal> {
            return materialize(K::Aggregate);
          },
          [](const P::Join&) -> std::optional<StreamingRefusal> { return materialize(K::Join); },
          [](const P::Sort&) -> std::optional<StreamingRefusal> { return materialize(K::Sort); },
          [](const P::Unique&) -> std::optional<StreamingRefusal> {
            return materialize(K::Unique);
          },
          [](const P::NullCount&) -> std::optional<StreamingRefusal> {
            return materialize(K::NullCount);
          },
          [](const P::Implode&) -> std::optional<StreamingRefusal> {
            return materialize(K::Implode);
          },
          [](const P::FillNull&) -> std::optional<StreamingRefusal> {
            return unsupported(K::FillNull, "global_state");
          },
          [](const P::DropNulls&) -> std::optional<StreamingRefusal> {
            return unsupported(K::DropNulls, "global_state");
          },
          [](const P::Explode&) -> std::optional<StreamingRefusal> {
            return unsupported(K::Explode, "global_state");
          },
      },
      node.node);
}

// Recurses to the input first and appends its own step on the way back, which yields the
// nearest-to-input order. A slice over a filter `f` over a scan holding predicate `p` gives the
// steps p, f, slice.
DfResult<std::variant<FrameScanSource, BoundedPlan::Concat>> lower_to_bounded_plan(
    const P& node, std::vector<OperatorStep>& steps, const StreamLimits& limits) {
  using Input = std::variant<FrameScanSource, BoundedPlan::Concat>;
  if (auto* s = node.as<P::Scan>()) {
    // Works on a copy, so taking the predicate out leaves the physical plan unchanged.
    FrameScanSource src = s->source;
    std::optional<FrameExpr> predicate;
    if (auto* c = std::get_if<FrameScanSource::Csv>(&src.source))
      predicate = std::exchange(c->predicate, std::nullopt);
    if (auto* q = std::get_if<FrameScanSource::Parquet>(&src.source))
      predicate = std::exchange(q->predicate, std::nullopt);
    // The predicate has left the source, so this step is what applies it. It comes first because
    // the scan is the bottom of the recursion and nothing has been appended yet.
    if (predicate) steps.push_back({OperatorStep::Filter{std::move(*predicate)}});
    return Input(std::move(src));
  }
  if (auto* c = node.as<P::Concat>()) {
    BoundedPlan::Concat out;
    // Each input gets its own plan with its own steps; `steps` collects only those above the
    // concat. The inputs are checked again on the way, under the same limits.
    for (const P& in : c->inputs)
      out.inputs.push_back(MORVEL_TRY(plan_bounded_execution(in, limits)));
    out.schema = c->schema;
    return Input(std::move(out));
  }
  if (auto* p = node.as<P::Projection>()) {
    Input in = MORVEL_TRY(lower_to_bounded_plan(*p->input, steps, limits));
    // Appending before the recursive call would put the projection ahead of the steps beneath it.
    steps.push_back({OperatorStep::Projection{p->exprs, p->with_columns}});
    return in;
  }
  if (auto* f = node.as<P::Filter>()) {
    Input in = MORVEL_TRY(lower_to_bounded_plan(*f->input, steps, limits));
    steps.push_back({OperatorStep::Filter{f->predicate}});
    return in;
  }
  if (auto* s = node.as<P::Slice>()) {
    Input in = MORVEL_TRY(lower_to_bounded_plan(*s->input, steps, limits));
    steps.push_back({OperatorStep::Slice{s->offset, s->length}});
    return in;
  }
  // Only the five node types above can be lowered; check_node refuses the others first, so a node
  // accepted there must have a branch here.
  return unexpected(invalid_operation("bounded planner met an operator the check refuses"));
}

}  // namespace

std::string_view operator_kind_text(FrameOperatorKind kind) {
  // Indexed by the enum's value, without a range check: Filter is 6 and picks the seventh entry,
  // "filter". A new kind needs its text at the same position.
  static constexpr std::string_view kTexts[] = {
      "dataframe_scan", "csv_scan",   "parquet_scan", "columnar_segment_scan",
      "concat",         "projection", "filter",       "aggregate",
      "join",           "sort",       "slice",        "unique",
      "fill_null",      "drop_nulls", "null_count",   "explode",
      "implode"};
  return kTexts[static_cast<size_t>(kind)];
}

// The wildcard permission holds only for the outermost expression, since nested calls pass false:
// a bare wildcard can be accepted, while an alias around one is refused.
bool is_batch_evaluable(const FrameExpr& expr, bool wildcard_allowed) {
  return std::visit(
      Overload{
          [](const FrameExpr::Column&) { return true; },
          [](const FrameExpr::Literal&) { return true; },
          [](const FrameExpr::BinaryOp& b) {
            return is_batch_evaluable(*b.left, false) && is_batch_evaluable(*b.right, false);
          },
          [](const FrameExpr::UnaryOp& u) { return is_batch_evaluable(*u.expr, false); },
          [](const FrameExpr::Alias& a) { return is_batch_evaluable(*a.expr, false); },
          [](const FrameExpr::ConcatStr& c) {
            // A concat_str with fewer than two inputs is refused, even if its input could be
            // evaluated.
            if (c.inputs.size() < 2) return false;
            for (const FrameExpr& in : c.inputs)
              if (!is_batch_evaluable(in, false)) return false;
            return true;
          },
          [&](const FrameExpr::Wildcard&) { return wildcard_allowed; },
          [](const FrameExpr::Agg&) { return false; },
          [](const FrameExpr::Function&) { return false; },
      },
      expr.node);
}

std::optional<StreamingRefusal> check_streaming_support(const FramePhysicalPlan& plan,
                                                        uint64_t byte_limit) {
  // A limit of 0 bytes could not pay for a batch, so it is refused before the plan is looked at.
  // The operator named is then DataFrameScan, whatever the plan contains.
  if (byte_limit == 0) return unsupported(K::DataFrameScan, "insufficient_resource_bound");
  return check_node(plan);
}

DfResult<BoundedPlan> plan_bounded_execution(const FramePhysicalPlan& plan,
                                             const StreamLimits& limits) {
  // The check comes before lowering, so lowering meets only accepted operators.
  if (auto r = check_streaming_support(plan, limits.byte_limit)) {
    std::string op(operator_kind_text(r->op));
    std::string reason(r->reason);
    if (r->requires_materialization)
      return unexpected(
          DataFrameErrorKinds::StreamingRequiresMaterialization{std::move(op), std::move(reason)});
    return unexpected(DataFrameErrorKinds::StreamingUnsupported{std::move(op), std::move(reason)});
  }
  BoundedPlan out;
  // Lowering returns the input and fills `out.steps` through the reference.
  out.input = MORVEL_TRY(lower_to_bounded_plan(plan, out.steps, limits));
  return out;
}

DfResult<DataFrameStream> LazyFrame::open_stream(LazyFrame frame, const StreamLimits& limits) {
  MORVEL_TRY_VOID(ensure_arrow_started());
  LazyPlan optimised = optimize_plan(frame.plan);
  FramePhysicalPlan physical = MORVEL_TRY(create_physical_plan(optimised));
  // Refusals come from here, where only the plan has been inspected and no source opened through
  // the pipeline.
  BoundedPlan bounded = MORVEL_TRY(plan_bounded_execution(physical, limits));
  ResourceBudget budget(limits.byte_limit, limits.batch_limit);
  PipelineContext ctx = PipelineContext::of(limits, budget);
  // Compiling opens the sources to learn their schemas, those of a concat included. Errors in
  // opening a file or matching schemas are therefore returned by this call, before a batch is
  // pulled.
  auto root = MORVEL_TRY(compile_batch_pipeline(std::move(bounded), ctx));
  return DataFrameStream::create(std::move(root), std::move(budget));
}

}  // namespace morvel::dataframe
