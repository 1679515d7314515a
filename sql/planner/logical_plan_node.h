// The contents of a LogicalPlan. Until the query planner's operator tree lands, a plan carries
// only a label naming what was planned; subquery planners and their test doubles fill it.
#pragma once

#include <string>

#include "sql/typed/plan_box.h"

namespace morvel::sql {

struct LogicalPlan {
  std::string label;
};

}  // namespace morvel::sql
