// The eager road: LazyFrame::collect and the frame operations that run through it.
#include "dataframe/arrow_bridge.h"
#include "dataframe/lazy/optimizer.h"
#include "dataframe/lazy/plan.h"
#include "dataframe/physical/physical_plan.h"

namespace morvel::dataframe {

// Each step feeds the next and the first failure ends the run, so a failed Arrow start is reported
// before any planning is done.
DfResult<DataFrame> LazyFrame::collect(LazyFrame frame) {
  MORVEL_TRY_VOID(ensure_arrow_started());
  LazyPlan optimised = optimize_plan(frame.plan);
  FramePhysicalPlan physical = MORVEL_TRY(create_physical_plan(optimised));
  Batches batches = MORVEL_TRY(execute_physical_plan(physical));
  return DataFrame::from_batches(std::move(batches));
}

DfResult<DataFrame> DataFrame::concat(std::vector<DataFrame> frames) {
  std::vector<LazyPlan> inputs;
  inputs.reserve(frames.size());
  // The frames become scans in the order given, which is the order the concat plan receives them
  // in.
  for (DataFrame& f : frames) inputs.push_back(scan_frame(std::move(f)));
  LazyFrame lazy = MORVEL_TRY(LazyFrame::concat(std::move(inputs)));
  return LazyFrame::collect(std::move(lazy));
}

DfResult<DataFrame> DataFrame::with_columns(std::vector<FrameExpr> exprs) const {
  // The namespace is spelled out because the plain name would find this member function instead of
  // the free one.
  return LazyFrame::collect(
      LazyFrame{dataframe::with_columns(scan_frame(*this), std::move(exprs))});
}

}  // namespace morvel::dataframe
