// Two shortcuts the executor takes before it builds operators: a query whose whole answer is
// one call of a diagnostic function (io_stats, memory_stats, clear_cache), and one whose whole
// answer is one nextval or currval call on a named sequence. Both are recognised only where the
// call yields exactly one row: over the one-row "__literal__" relation or a one-row VALUES,
// through EXPLAIN, ORDER BY and a LIMIT that keeps the row, never through a WHERE (it may drop
// the row) or FROM a table (one call per row). A dispatcher handles EXPLAIN before it looks for
// shortcuts, so a plain EXPLAIN never advances a sequence.
#pragma once

#include <optional>
#include <string_view>

#include "sql/planner/logical_plan.h"

namespace morvel::sql {

// Views into the plan; valid while it lives.
struct DiagnosticCall {
  std::string_view function;
  std::optional<std::string_view> alias;
};

struct SequenceCall {
  std::string_view function;              // as written (nextval, NEXTVAL, currval ...)
  std::string_view sequence;              // the text literal argument
  std::optional<std::string_view> alias;  // none for the VALUES form
};

// SELECT io_stats() / memory_stats() / clear_cache() (exact lower-case name, no argument) as the
// only column, with its alias. Never fails.
std::optional<DiagnosticCall> plan_diagnostic_function(const LogicalPlan& plan);

// SELECT nextval('s') [AS v] or VALUES (nextval('s')); also currval; the name ASCII
// case-insensitive, the one argument a text literal. Never fails.
std::optional<SequenceCall> sequence_call_of_plan(const LogicalPlan& plan);

}  // namespace morvel::sql
