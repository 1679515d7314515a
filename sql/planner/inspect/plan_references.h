// Walks over a finished plan for statement routing and EXPLAIN: every table a statement reads,
// writes or alters with the role it plays (subqueries included), the route diagnostic of DROP
// INDEX, whose plan names no table, and the indented node lines of EXPLAIN's text form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sql/planner/logical_plan.h"

namespace morvel::sql {

// What a statement does with a table.
enum class TableRole : uint8_t {
  Read = 1,         // read by the statement itself (top-level scans, MERGE's source, a joined
                    // UPDATE ... FROM / DELETE ... USING table)
  Written = 2,      // target of INSERT, UPDATE, DELETE, MERGE; the table of COPY
  Defined = 3,      // the table of CREATE/DROP TABLE, CREATE/DROP VIEW, ALTER TABLE, TRUNCATE
  Indexed = 4,      // the table of CREATE INDEX
  SubqueryRead = 5  // read inside a subquery
};

struct TableReference {
  std::string table;
  uint8_t statement_class = 0;  // the router's class, carried to written or altered tables
  uint8_t role = 0;             // a TableRole
  friend bool operator==(const TableReference&, const TableReference&) = default;
};

inline constexpr std::string_view kRouteNoTableCode = "MORVEL-PLAN-ROUTE-001";
inline constexpr std::string_view kRouteDropIndexCode = "MORVEL-PLAN-ROUTE-003";

struct RouteDiagnostic {
  std::string message;
  std::string_view code;  // one of the two codes above
  bool flag = false;      // set for MORVEL-PLAN-ROUTE-003
  friend bool operator==(const RouteDiagnostic&, const RouteDiagnostic&) = default;
};

// The router's diagnostic for a statement whose walk found no table (flag clear).
RouteDiagnostic no_table_route_diagnostic();

// Appends unless an entry with the same table bytes, class and role is already listed.
void add_table_reference(std::vector<TableReference>& references, std::string_view table,
                         uint8_t statement_class, uint8_t role);

// Appends every table the plan reads, writes or alters, in first-seen order, and one
// MORVEL-PLAN-ROUTE-003 diagnostic per DROP INDEX node. `read_role` is the role of scans at
// this level (1 from the router); subqueries inside any expression of the plan, its DML parts
// (assignments, RETURNING, ON CONFLICT, joined sources), aggregate FILTER and ORDER BY, window
// calls and WITH TIES keys are walked with role 5 and class 0. Scans of "__literal__" add
// nothing. Never fails.
void collect_plan_references(const LogicalPlan& plan, uint8_t statement_class, uint8_t read_role,
                             std::vector<RouteDiagnostic>& diagnostics,
                             std::vector<TableReference>& references);
// The subquery tables of one typed expression (role 5, class 0).
void collect_expression_references(const TypedExpr& expr, std::vector<RouteDiagnostic>& diagnostics,
                                   std::vector<TableReference>& references);

// EXPLAIN's text lines of the plan: per node, depth first, two spaces per level of `depth`, the
// variant name, " table=<name>" when plan_table_name gives one, a line feed.
void explain_plan_lines(const LogicalPlan& plan, uint64_t depth, std::string& out);

}  // namespace morvel::sql
