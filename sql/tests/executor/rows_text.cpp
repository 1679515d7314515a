// The operator tests' rows as text, compiled once.
#include "sql/tests/executor/rows_text.h"

#include <string>
#include <vector>

namespace morvel::sql::exec_testing {

std::string rows_text(const Result<std::vector<Row>, ExecutorError>& rows) {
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

}  // namespace morvel::sql::exec_testing
