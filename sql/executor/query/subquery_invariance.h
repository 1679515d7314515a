// Whether a subquery gives the same rows every time one operator evaluates it, so that its first
// result can serve the operator's later rows: it reads nothing of its outer row (no column past
// its own rows, at any depth of nesting) and calls no function whose value may change from call
// to call (random values, sequences, statistics, cache clearing). The time functions count as
// stable: they read the statement's clock.
#pragma once

#include "sql/executor/query/plan_output.h"
#include "sql/planner/logical_plan.h"

namespace morvel::sql {

// Conservative: a node whose row width cannot be told (an unknown table, a kind that is not a
// query) or nesting past a depth bound answers false. Never fails.
bool subquery_is_invariant(const LogicalPlan& subquery, const QueryContext& ctx);

}  // namespace morvel::sql
