#!/usr/bin/env bash
# Checks that includes point down the data's path. Areas, lowest first: parser (stand-alone:
# includes nothing of the tree), common, core, sql, embedded, dataframe, catalog_client, python;
# inside sql/ the folders in the order sql/CMakeLists.txt explains. A source may include its own folder and
# anything below it, never above. Tests, fuzz targets, benchmarks and tools may reach any level.
# python/ converts and calls: besides itself it includes only embedded/, common/,
# catalog_client/ and the public DataFrame headers (dataframe/*.h, lazy/expr.h, lazy/plan.h,
# physical/streaming.h, v08_scan/v08_segment_scan.h), and of embedded/ neither database_state.h
# nor owned_session/transaction_state.h: the database handle's and the transaction's state stay
# incomplete types there, reached only through their methods.
# Prints each offending include and fails when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

git ls-files -z -- '*.h' '*.cpp' '*.hpp' '*.cc' \
  | xargs -0 grep -H -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' \
  | awk '
  BEGIN {
    n = split("common core sql embedded dataframe catalog_client python", a, " ")
    for (i = 1; i <= n; i++) area[a[i]] = i
    n = split("errors values ast parse typed catalog fts functions storage planner executor", s, " ")
    for (i = 1; i <= n; i++) folder[s[i]] = i
    n = split("python embedded common catalog_client", p, " ")
    for (i = 1; i <= n; i++) python_may[p[i]] = 1
    n = split("dataframe/lazy/expr.h dataframe/lazy/plan.h dataframe/physical/streaming.h dataframe/v08_scan/v08_segment_scan.h", d, " ")
    for (i = 1; i <= n; i++) dataframe_public[d[i]] = 1
    bad = 0
  }
  {
    file = $0; sub(/:.*/, "", file)
    if (file ~ /\/(tests|fuzz|tools)\// || file ~ /^(bench|demo|probe)\//) next
    inc = $0; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
    split(file, f, "/"); split(inc, g, "/")
    if (f[1] == "parser") {
      if (g[1] != "parser" && g[2] != "") { print file ": includes \"" inc "\" (the parser library includes nothing of the tree)"; bad = 1 }
      next
    }
    if (!(g[1] in area) || !(f[1] in area)) next
    if (area[g[1]] > area[f[1]]) { print file ": includes \"" inc "\" (" g[1] " is above " f[1] ")"; bad = 1; next }
    if (f[1] == "python" && inc == "embedded/database_state.h") {
      print file ": includes \"" inc "\" (python/ uses the database handle through its methods)"
      bad = 1; next
    }
    if (f[1] == "python" && inc == "embedded/owned_session/transaction_state.h") {
      print file ": includes \"" inc "\" (python/ uses the transaction through its methods)"
      bad = 1; next
    }
    if (f[1] == "python" && !(g[1] in python_may) &&
        !(inc in dataframe_public) && inc !~ /^dataframe\/[^\/]*\.h$/) {
      print file ": includes \"" inc "\" (python/ includes only embedded/, common/, catalog_client/ and the public DataFrame headers)"
      bad = 1; next
    }
    if (f[1] == "sql" && g[1] == "sql") {
      if (!(f[2] in folder)) { print file ": sql/" f[2] " is not in the folder order"; bad = 1; next }
      if (!(g[2] in folder)) { print file ": includes \"" inc "\" (sql/" g[2] " is not in the folder order)"; bad = 1; next }
      if (folder[g[2]] > folder[f[2]]) { print file ": includes \"" inc "\" (sql/" g[2] " is above sql/" f[2] ")"; bad = 1 }
    }
  }
  END { exit bad }' || {
  echo "check_includes: includes above their own folder (order in scripts/check_includes.sh)" >&2
  exit 1
}
echo "check_includes: every include points down the data's path"
