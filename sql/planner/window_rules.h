// Shape rules of window-function calls and of explicit window frames, shared by the type
// checker's window typing and the planner's window planning.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sql/ast/expr.h"
#include "sql/errors/planner_error.h"
#include "sql/typed/typed_expr.h"

namespace morvel::sql {

// Ranking and positional calls (NTILE, FIRST_VALUE, NTH_VALUE, CUME_DIST, ...): no DISTINCT, no
// star, exactly `required` (0, 1 or 2) arguments; T007 naming NAME() otherwise.
Result<void, PlannerError> check_ranking_window_call(std::string_view name, uint64_t count,
                                                     uint64_t required, bool distinct, bool star);

// LAG and LEAD: no DISTINCT, no star, 1 to 3 arguments; T007 naming NAME() otherwise.
Result<void, PlannerError> check_value_window_call(std::string_view name, uint64_t count,
                                                   bool distinct, bool star);

// An Integer, BigInt or Null argument; T001 "positive INTEGER NAME argument" at the argument.
Result<void, PlannerError> check_window_integer_argument(std::string_view name,
                                                         const TypedExpr& arg);

// The rules of an explicit ROWS or RANGE frame over the typed window order items.
Result<void, PlannerError> check_window_frame(std::string_view lower_name,
                                              const ast::WindowFrame& frame,
                                              const std::vector<SortExpr>& order_by);

}  // namespace morvel::sql
