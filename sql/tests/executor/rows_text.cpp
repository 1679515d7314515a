// The operator tests' rows as text, compiled once.
#include "sql/tests/executor/rows_text.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "sql/executor/query/aggregate/batch_aggregate.h"
#include "sql/executor/query/query_plan.h"

namespace morvel::sql::exec_testing {

std::string rows_text(const Result<std::vector<Row>, ExecutorError>& rows) {
  // The message carries no line end, unlike the rows.
  if (!rows) return rows.error().message();
  std::string s;
  for (const Row& row : *rows) {
    s += std::to_string(row.row_id) + ":";
    for (const SqlValue& v : row.values) {
      s += " ";
      DebugWriter w(s);
      write_debug(w, v);
    }
    s += "\n";
  }
  return s;
}

std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Each line gets its end back below, so a message without one gains it. Lines sort as text:
  // "10:" comes before "2:".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The switches go off one after the other, so the third run has both off. The query is run anew
// each time and must give the same rows on repetition for the three answers to be comparable.
ThreeRoads run_three_roads(const std::function<std::string()>& run) {
  ThreeRoads out;
  out.batched = sorted_lines(run());
  set_batch_aggregation_enabled(false);
  out.rows = sorted_lines(run());
  set_query_shortcuts_enabled(false);
  out.collected = sorted_lines(run());
  set_batch_aggregation_enabled(true);
  set_query_shortcuts_enabled(true);
  return out;
}

}  // namespace morvel::sql::exec_testing
