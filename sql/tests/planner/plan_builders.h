// Small builders of typed expressions and plan nodes for the plan tests: the query planner
// builds these shapes from SQL; here they are written out to test the plan's own operations.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sql/planner/logical_plan.h"

namespace morvel::sql::plan_testing {

using P = LogicalPlan;
using TK = TypedExprKind;

// Defined in plan_builders.cpp (test support), compiled once.
ast::Span at(uint64_t line, uint64_t column);

TypedExpr typed(TK::Value kind, ResolvedType type, ast::Span span = at(1, 1));

TypedExpr col(std::string table, std::string column, uint64_t index = 0);
TypedExpr text_lit(std::string text);
TypedExpr num(std::string digits);
TypedExpr vec(std::vector<double> values);
TypedExpr call(std::string name, std::vector<TypedExpr> args);
TypedExpr eq(TypedExpr l, TypedExpr r);
TypedExpr scalar_subquery(LogicalPlan plan);

LogicalPlanBox box(LogicalPlan p);

LogicalPlan scan(std::string table, std::vector<std::string> columns = {});
// A scan that yields the given expressions.
LogicalPlan scan_of(std::string table, std::vector<ProjectedColumn> columns);
LogicalPlan filter(LogicalPlan input, TypedExpr predicate);
LogicalPlan project(LogicalPlan input, std::vector<ProjectedColumn> columns);
LogicalPlan sort(LogicalPlan input, TypedExpr key, bool asc);
LogicalPlan limit(LogicalPlan input, std::optional<uint64_t> n,
                  std::optional<uint64_t> offset = std::nullopt);
LogicalPlan values(std::vector<std::vector<TypedExpr>> rows);
LogicalPlan union_of(LogicalPlan l, LogicalPlan r);

ProjectedColumn item(TypedExpr e, std::optional<std::string> alias = std::nullopt);

}  // namespace morvel::sql::plan_testing
