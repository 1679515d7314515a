// Lowering of LazyPlan to FramePhysicalPlan and the eager executor, with the inline Concat,
// Slice and DropNulls nodes.
#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <fmt/format.h>

#include "common/overload.h"
#include "dataframe/arrow_bridge.h"
#include "dataframe/ops/ops.h"
#include "dataframe/physical/aggregate.h"
#include "dataframe/physical/operators.h"
#include "dataframe/physical/physical_plan.h"
#include "dataframe/physical/scan.h"

namespace morvel::dataframe {
namespace {

using L = LazyPlan;
using F = FramePhysicalPlan;

// Recurses into create_physical_plan for a child node and boxes the result, so the two functions
// together walk the whole logical tree. A child's error is passed up unchanged and its parent node
// is then not built.
DfResult<Box<F>> lower_box(const Box<L>& input) {
  auto lowered = create_physical_plan(*input);
  if (!lowered) return unexpected(std::move(lowered).error());
  return Box<F>(std::move(*lowered));
}

// Rows `start .. end` of one merged batch, per the slice's offset and length.
BatchRef slice_batch(const BatchRef& merged, uint64_t offset, uint64_t length, bool from_end) {
  const uint64_t rows = static_cast<uint64_t>(merged->num_rows());
  // Slice(0, 0) gives a batch with no rows that still carries the schema, so an empty window keeps
  // its columns for the next operator.
  if (length == 0 || rows == 0) return merged->Slice(0, 0);
  uint64_t start, end;
  if (from_end) {
    // Counted from the last row: the window ends `offset` rows before the end.
    if (offset >= rows) return merged->Slice(0, 0);
    // With 10 rows, offset 2 and length 3, end is 8 and start is 5, which selects rows 5, 6 and 7.
    // With length 20 the window would begin before the first row, so start is clamped to 0 and
    // rows 0 to 7 remain. The comparison comes before the subtraction because these are unsigned
    // values that would wrap.
    end = rows - offset;
    start = end > length ? end - length : 0;
  } else {
    start = offset;
    if (start >= rows) return merged->Slice(0, 0);
    // Compares length with the rows that are left instead of computing start + length first, which
    // could wrap for a very large length. With 10 rows, offset 8 and length 5, only 2 rows are
    // left, so end becomes 10.
    end = length > rows - start ? rows : start + length;
  }
  return merged->Slice(static_cast<int64_t>(start), static_cast<int64_t>(end - start));
}

// Merges the input, builds one validity mask over the chosen columns and filters once. For a = [1,
// null, 3] and b = [null, 2, 3] the masks are T F T and F T T, their And is F F T, and just the
// last row stays.
DfResult<Batches> run_drop_nulls(Batches input,
                                 const std::optional<std::vector<std::string>>& subset) {
  BatchRef merged = MORVEL_TRY(concat_frame_batches(input));
  if (merged->num_rows() == 0) return Batches{merged};
  std::vector<size_t> columns;
  // An absent subset means that a null in any column drops the row, while a subset that is present
  // but empty is an error. The two cases must stay distinct.
  if (!subset) {
    for (int i = 0; i < merged->num_columns(); ++i) columns.push_back(static_cast<size_t>(i));
  } else if (subset->empty()) {
    return unexpected(invalid_operation("drop_nulls subset must be non-empty"));
  } else {
    columns = MORVEL_TRY(resolve_column_indices(*merged->schema(), *subset));
  }
  // A row stays when none of the chosen columns is null in it: the And of their validities.
  arrow::Datum keep;
  bool any = false;
  for (size_t c : columns) {
    const ArrayRef& col = merged->column(static_cast<int>(c));
    // A column without nulls cannot drop a row, so it adds no mask. If this holds for each chosen
    // column, any stays false and the merged batch is returned without running a filter.
    if (col->null_count() == 0) continue;
    auto valid = from_arrow(arrow::compute::IsValid(col));
    if (!valid) return unexpected(std::move(valid).error());
    // The first mask is taken as it is, because keep holds no value until then and And needs two
    // real operands. IsValid yields true or false and no nulls, so the plain And is enough here.
    if (!any) {
      keep = std::move(*valid);
      any = true;
    } else {
      auto both = from_arrow(arrow::compute::And(keep, *valid));
      if (!both) return unexpected(std::move(both).error());
      keep = std::move(*both);
    }
  }
  if (!any) return Batches{merged};
  auto filtered = from_arrow(arrow::compute::Filter(merged, keep));
  if (!filtered) return unexpected(std::move(filtered).error());
  // Filter returns the same kind of datum as it was given, so a record batch goes in and
  // record_batch() can be read from the result.
  return Batches{filtered->record_batch()};
}

}  // namespace

// Builds the physical tree from the leaves up and leaves the logical plan unchanged. The visitor
// has no catch-all branch, so a new LazyPlan node type does not compile until it gets a lowering
// here, and a new physical node likewise needs a branch in execute_physical_plan.
DfResult<FramePhysicalPlan> create_physical_plan(const LazyPlan& plan) {
  return std::visit(
      Overload{
          [](const L::DataFrameScan& s) -> DfResult<F> {
            // The in-memory, CSV and Parquet scans become one physical Scan node and differ only
            // in the source it holds, so the executor needs a single scan branch.
            return F{F::Scan{FrameScanSource{FrameScanSource::InMemory{s.frame}}}};
          },
          [](const L::CsvScan& s) -> DfResult<F> {
            // The projection and predicate stored on the scan travel inside its source, which
            // hands them to execute_scan instead of creating separate Projection and Filter nodes
            // above it.
            return F{
                F::Scan{FrameScanSource{FrameScanSource::Csv{s.path, s.projection, s.predicate}}}};
          },
          [](const L::ParquetScan& s) -> DfResult<F> {
            return F{F::Scan{
                FrameScanSource{FrameScanSource::Parquet{s.path, s.projection, s.predicate}}}};
          },
          [](const L::Concat& c) -> DfResult<F> {
            std::vector<F> inputs;
            inputs.reserve(c.inputs.size());
            // Inputs are lowered in plan order, and that order later decides the row order of the
            // result. The first input that fails ends the lowering.
            for (const LazyPlan& in : c.inputs) {
              F lowered = MORVEL_TRY(create_physical_plan(in));
              inputs.push_back(std::move(lowered));
            }
            // The schema is carried along so that the executor can compare it with the batches
            // that the inputs really produce.
            return F{F::Concat{std::move(inputs), c.schema}};
          },
          [](const L::Projection& p) -> DfResult<F> {
            Box<F> input = MORVEL_TRY(lower_box(p.input));
            return F{F::Projection{std::move(input), p.exprs, p.with_columns}};
          },
          [](const L::Filter& f) -> DfResult<F> {
            Box<F> input = MORVEL_TRY(lower_box(f.input));
            return F{F::Filter{std::move(input), f.predicate}};
          },
          [](const L::Aggregate& a) -> DfResult<F> {
            Box<F> input = MORVEL_TRY(lower_box(a.input));
            return F{F::Aggregate{std::move(input), a.keys, a.aggs}};
          },
          [](const L::Join& j) -> DfResult<F> {
            // The left side is lowered first, so when both sides are invalid the left error is the
            // one reported.
            Box<F> left = MORVEL_TRY(lower_box(j.left));
            Box<F> right = MORVEL_TRY(lower_box(j.right));
            return F{F::Join{std::move(left), std::move(right), j.keys, j.join_type}};
          },
          [](const L::Sort& s) -> DfResult<F> {
            Box<F> input = MORVEL_TRY(lower_box(s.input));
            return F{F::Sort{std::move(input), s.columns, s.descending}};
          },
          [](const L::Slice& s) -> DfResult<F> {
            Box<F> input = MORVEL_TRY(lower_box(s.input));
            return F{F::Slice{std::move(input), s.offset, s.length, s.from_end}};
          },
          [](const L::Unique& u) -> DfResult<F> {
            Box<F> input = MORVEL_TRY(lower_box(u.input));
            return F{F::Unique{std::move(input), u.subset}};
          },
          [](const L::FillNull& f) -> DfResult<F> {
            Box<F> input = MORVEL_TRY(lower_box(f.input));
            return F{F::FillNull{std::move(input), f.strategy}};
          },
          [](const L::DropNulls& d) -> DfResult<F> {
            Box<F> input = MORVEL_TRY(lower_box(d.input));
            return F{F::DropNulls{std::move(input), d.subset}};
          },
          [](const L::NullCount& n) -> DfResult<F> {
            Box<F> input = MORVEL_TRY(lower_box(n.input));
            return F{F::NullCount{std::move(input)}};
          },
          [](const L::Explode& e) -> DfResult<F> {
            Box<F> input = MORVEL_TRY(lower_box(e.input));
            return F{F::Explode{std::move(input), e.column}};
          },
          [](const L::Implode& i) -> DfResult<F> {
            Box<F> input = MORVEL_TRY(lower_box(i.input));
            return F{F::Implode{std::move(input)}};
          },
      },
      plan.node);
}

// Runs the tree depth first: each operator branch first executes its input to the end and holds
// its batches in memory, then moves them into the operator. An error at any level stops the
// operators above it from running.
DfResult<Batches> execute_physical_plan(const FramePhysicalPlan& plan) {
  // Must come before the first compute call. Child nodes are executed through this same function,
  // so the check is repeated at each level of the plan.
  MORVEL_TRY_VOID(ensure_arrow_started());
  return std::visit(
      Overload{
          [](const F::Scan& s) -> DfResult<Batches> { return execute_scan(s.source); },
          [](const F::Concat& c) -> DfResult<Batches> {
            Batches out;
            for (size_t i = 0; i < c.inputs.size(); ++i) {
              Batches part = MORVEL_TRY(execute_physical_plan(c.inputs[i]));
              for (size_t b = 0; b < part.size(); ++b) {
                // Each batch is checked before it joins the output, and one mismatch discards the
                // whole result. The message gives the input's position and the batch's position
                // within that input, both counted from 0. Without a schema in the plan no
                // comparison is made.
                if (c.schema && !schemas_equal(*c.schema, part[b]->schema()))
                  return unexpected(schema_mismatch(fmt::format(
                      "concat_schema_mismatch: input {} batch {} differs from validated schema", i,
                      b)));
                // Batches are appended in input order and not merged, so the output can hold many
                // batches, or none when the inputs yield none.
                out.push_back(std::move(part[b]));
              }
            }
            return out;
          },
          [](const F::Projection& p) -> DfResult<Batches> {
            Batches input = MORVEL_TRY(execute_physical_plan(*p.input));
            return execute_projection(std::move(input), p.exprs, p.with_columns);
          },
          [](const F::Filter& f) -> DfResult<Batches> {
            Batches input = MORVEL_TRY(execute_physical_plan(*f.input));
            return execute_filter(std::move(input), f.predicate);
          },
          [](const F::Slice& s) -> DfResult<Batches> {
            Batches input = MORVEL_TRY(execute_physical_plan(*s.input));
            // Offset and length count rows of the whole frame, not of one batch, so the batches
            // are merged first. With batches of 4 and 6 rows, offset 3 and length 2 take the last
            // row of the first and the first row of the second.
            BatchRef merged = MORVEL_TRY(concat_frame_batches(input));
            return Batches{slice_batch(merged, s.offset, s.length, s.from_end)};
          },
          [](const F::DropNulls& d) -> DfResult<Batches> {
            Batches input = MORVEL_TRY(execute_physical_plan(*d.input));
            return run_drop_nulls(std::move(input), d.subset);
          },
          [](const F::Join& j) -> DfResult<Batches> {
            // The left side runs to completion before the right side starts, so the results of
            // both are in memory when the join begins. A failure on the left means the right is
            // not executed.
            Batches left = MORVEL_TRY(execute_physical_plan(*j.left));
            Batches right = MORVEL_TRY(execute_physical_plan(*j.right));
            return ops::join(std::move(left), std::move(right), j.keys, j.join_type);
          },
          [](const F::Aggregate& a) -> DfResult<Batches> {
            Batches input = MORVEL_TRY(execute_physical_plan(*a.input));
            return execute_aggregate(std::move(input), a.keys, a.aggs);
          },
          [](const F::Sort& s) -> DfResult<Batches> {
            Batches input = MORVEL_TRY(execute_physical_plan(*s.input));
            return ops::sort(std::move(input), s.columns, s.descending);
          },
          [](const F::Unique& u) -> DfResult<Batches> {
            Batches input = MORVEL_TRY(execute_physical_plan(*u.input));
            return ops::unique(std::move(input), u.subset);
          },
          [](const F::FillNull& f) -> DfResult<Batches> {
            Batches input = MORVEL_TRY(execute_physical_plan(*f.input));
            return ops::fill_null(std::move(input), f.strategy);
          },
          [](const F::NullCount& n) -> DfResult<Batches> {
            Batches input = MORVEL_TRY(execute_physical_plan(*n.input));
            return ops::null_count(std::move(input));
          },
          [](const F::Explode& e) -> DfResult<Batches> {
            Batches input = MORVEL_TRY(execute_physical_plan(*e.input));
            return ops::explode(std::move(input), e.column);
          },
          [](const F::Implode& i) -> DfResult<Batches> {
            Batches input = MORVEL_TRY(execute_physical_plan(*i.input));
            return ops::implode(std::move(input));
          },
      },
      plan.node);
}

}  // namespace morvel::dataframe
