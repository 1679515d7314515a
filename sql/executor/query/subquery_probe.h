// A correlated subquery that filters one table's scan by `inner column = outer column`: rather
// than scanning and decoding the table again for every evaluation, the operator reads it once,
// hashes the rows on the inner column and hands each run only the rows whose key matches the
// evaluated row's value, in scan order. It applies only where that gives the same rows and the
// same errors as the scan: every other condition of the filter is one that cannot fail, no index
// serves the filter already, and the table fits a byte bound. Like a kept invariant subquery,
// the rows are read once per operator run.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "common/result.h"
#include "sql/errors/executor_error.h"
#include "sql/executor/mod/execution_result.h"
#include "sql/executor/query/plan_output.h"
#include "sql/planner/logical_plan.h"
#include "sql/values/sql_value.h"

namespace morvel::sql {

// Tests turn the road off to compare with the scan; on by default.
void set_correlated_probes_enabled(bool enabled);

class CorrelatedProbe {
 public:
  // None when `subquery` has not that shape or the table is too large; `row` is the evaluated
  // row (its values, then its own outer row's). Fails only where reading the table fails.
  static Result<std::unique_ptr<CorrelatedProbe>, ExecutorError> build(
      const LogicalPlan& subquery, const QueryContext& ctx, std::span<const SqlValue> row);
  ~CorrelatedProbe();

  // The subquery's rows with `row` as its outer row.
  Result<ResultSet, ExecutorError> run(const QueryContext& ctx, std::span<const SqlValue> row);

  struct State;

 private:
  explicit CorrelatedProbe(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

}  // namespace morvel::sql
