// The output of EXPLAIN and EXPLAIN ANALYZE: one TEXT column with one row, either the indented
// node lines ("QUERY PLAN") or one compact JSON document ("query_plan", schema
// "morvel.explain", version 1). The executor's dispatchers run the inner statement first under
// ANALYZE and wrap this output in their query result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sql/planner/logical_plan.h"

namespace morvel::sql {

inline constexpr std::string_view kExplainTextColumn = "QUERY PLAN";
inline constexpr std::string_view kExplainJsonColumn = "query_plan";

struct ExplainOutput {
  std::string_view column_name;  // kExplainTextColumn or kExplainJsonColumn
  std::string text;              // the one value
};

// `plan` is the Explain node's input; `json` is its format being Json. Text form: the lines of
// explain_plan_lines, then "elapsed_ns=N\n" and "rows=N\n" for the counts given. JSON form: the
// document with "analyze", the logical and physical plan trees, the single local fragment, the
// knn_pattern_detection rule ("applied" when detect_knn_pattern matches) and "metrics" (null
// members for counts not given). Never fails.
ExplainOutput explain_plan(const LogicalPlan& plan, bool analyze, bool json,
                           std::optional<uint64_t> elapsed_ns, std::optional<uint64_t> rows);

// {"node": name, "table": plan_table_name or null, "children": [...]} as compact JSON text,
// appended to `out`.
void plan_to_explain_json(const LogicalPlan& plan, std::string& out);

}  // namespace morvel::sql
