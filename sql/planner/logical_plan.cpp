#include "sql/planner/logical_plan_node.h"
#include "sql/typed/plan_box.h"

namespace morvel::sql {

LogicalPlanBox::LogicalPlanBox(LogicalPlan plan)
    : p_(std::make_unique<LogicalPlan>(std::move(plan))) {}
LogicalPlanBox::LogicalPlanBox(const LogicalPlanBox& other)
    : p_(std::make_unique<LogicalPlan>(*other.p_)) {}
LogicalPlanBox& LogicalPlanBox::operator=(const LogicalPlanBox& other) {
  if (this != &other) p_ = std::make_unique<LogicalPlan>(*other.p_);
  return *this;
}
LogicalPlanBox::LogicalPlanBox(LogicalPlanBox&&) noexcept = default;
LogicalPlanBox& LogicalPlanBox::operator=(LogicalPlanBox&&) noexcept = default;
LogicalPlanBox::~LogicalPlanBox() = default;

std::string logical_plan_debug_text(const LogicalPlan& plan) {
  return "LogicalPlan(" + plan.label + ")";
}

}  // namespace morvel::sql
